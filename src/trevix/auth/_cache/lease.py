"""The first level: copies of tokens read from Redis, answered from this process's memory
while it holds a lease in Redis that every logout waits out.

A replica renews its lease every `ttl / 3`: one script adds it to the table of leases
(`{prefix}leases`, scored by Redis's clock) and tells the number of the last logout
announced. The replica's own lease ends `ttl` after it *sent* the renewal, by its own
monotonic clock, so it always ends before the table's entry does; and it is extended only
once the replica has handled every logout announced before the renewal reached Redis.

A logout (`forget`, `clear`) raises its generation first, then announces itself on the
channel `{prefix}logout` with the next number and reads the table: every replica holding a
lease drops its copies and acknowledges on its own channel `{prefix}ack:<id>`; the logout
returns once each has, or once each lease it waits for has run out (at most `ttl`): a
replica that is stuck, cut off or killed delays a logout by `ttl` at most, and stops
answering from memory by then itself. A replica that may have missed an announcement (its
subscription was made anew, numbers skipped or went back, the epoch changed) drops every
copy before its lease is extended again.

Copies are keyed by a digest under a key of this process (a memory dump matches no guessed
session id) and the system's digest. A copy read before a logout reached this process is never
kept: each read takes a ticket, which a later drop of its session (or of all) refuses.
"""

from __future__ import annotations

import hashlib
import logging
import math
import os
import secrets
import threading
import time
from collections.abc import Callable
from typing import Any

from trevix.auth._cache.lease_table import ANNOUNCE, RENEW
from trevix.auth._cache.schema import number

__all__ = ["FirstLevel"]

log = logging.getLogger("trevix.auth.shared_cache")

_LOCAL_DIGEST = 16
_MAX_DROPPED = 4096  # sessions remembered as dropped since the reads in flight began
_MAX_ACKS = 1024
_REREAD_GAP = 0.05  # the least time between two renewals, however often the epoch is forgotten
# The scripts read Redis's clock to the millisecond, rounded down, so a lease's end in the
# table may be up to this much before the end the replica keeps by its own clock (from the
# moment it sent the renewal): a logout waits that much longer than the table says.
_CLOCK_STEP_MS = 1


def _lease_ms(ttl: float) -> int:
    """A lease's length in the table: whole milliseconds, rounded up, so that it never ends
    there before it does in the replica's own memory."""
    return max(1, math.ceil(ttl * 1000))


class _Copy:
    __slots__ = ("jwt", "expires_at", "session")

    def __init__(self, jwt: str, expires_at: str, session: str) -> None:
        self.jwt = jwt
        self.expires_at = expires_at
        self.session = session


class FirstLevel:
    """The copies of one backend and the lease they are served under. `valid(jwt,
    expires_at)` is the manager's own rule; `errors` are what the client raises when Redis
    fails."""

    def __init__(
        self,
        client: Any,
        prefix: str,
        ttl: float,  # 0: no lease, nothing answered from memory; logouts still announced
        run_key: str,
        epoch_key: str,
        valid: Callable[[str, str], bool],
        errors: tuple[type[BaseException], ...],
    ) -> None:
        self.client = client
        self.ttl = ttl
        self.serving = ttl > 0
        self.valid = valid
        self.max_entries = 10_000
        self._errors = errors
        self._prefix = prefix
        self.channel = f"{prefix}logout"
        self._keys = [f"{prefix}leases", f"{prefix}leases:since", f"{prefix}seq", run_key]
        self._epoch_key = epoch_key
        self._renew = client.register_script(RENEW)
        self._announce = client.register_script(ANNOUNCE)
        self.reset()

    def reset(self) -> None:
        """A fresh state: also in a forked child, whose lease and threads are the parent's."""
        self.id = secrets.token_hex(8)
        self.ack_channel = f"{self._prefix}ack:{self.id}"
        self._secret = os.urandom(32)
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)  # announcements seen, acks arrived
        self._until = 0.0  # monotonic end of the lease; nothing is answered past it
        self._copies: dict[tuple[bytes, str], _Copy] = {}
        self._by_session: dict[str, set[tuple[bytes, str]]] = {}
        self._version = 0
        self._cleared_at = 0
        self._dropped: dict[str, int] = {}
        self._seen: int | None = None  # every announcement up to this one was handled
        self._epoch: str | None = None
        # The epoch as the last renewal read it, while no clear() came since and no primary
        # process was met that this replica had not met before: a cluster's reads take it
        # instead of reading the epoch's own slot each time.
        self._epoch_now: int | None = None
        self._epoch_marks = 0  # raised whenever the remembered epoch may be out of date
        # Set when the remembered epoch is forgotten: the lease is renewed at once to read it
        # again, instead of every hit reading it beside the token until the next renewal.
        self._reread = threading.Event()
        self._acks: dict[int, set[str]] = {}
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._closed = False
        self.hits = 0

    def __len__(self) -> int:
        return len(self._copies)

    # the hit -------------------------------------------------------------------------------

    def local_key(self, session_id: str, system: str) -> tuple[bytes, str]:
        digest = hashlib.blake2b(
            session_id.encode("utf-8", "surrogatepass"), key=self._secret, digest_size=_LOCAL_DIGEST
        ).digest()
        return digest, system

    def lookup(self, key: tuple[bytes, str]) -> str | None:
        """The copy of `key` while the lease holds and the manager calls it valid."""
        if time.monotonic() >= self._until:
            return None
        copy = self._copies.get(key)
        if copy is None:
            return None
        if not self.valid(copy.jwt, copy.expires_at):
            with self._lock:
                if self._copies.get(key) is copy:
                    self._forget_copy(key, copy)
            return None
        self.hits += 1
        return copy.jwt

    # keeping -------------------------------------------------------------------------------

    def ticket(self) -> int:
        """Taken before a read of Redis whose answer may be kept."""
        self.start()
        return self._version

    def keep(
        self,
        key: tuple[bytes, str],
        session: str,
        epoch: int,
        jwt: str,
        expires_at: str,
        ticket: int,
    ) -> None:
        """Keep a copy read from Redis under `epoch`, unless its session was dropped since
        `ticket` was taken."""
        with self._lock:
            if self._cleared_at > ticket or self._dropped.get(session, -1) > ticket:
                return
            if self._epoch is not None and str(epoch) != self._epoch:
                return  # another epoch than the lease's: the next renewal sorts it out
            old = self._copies.get(key)
            if old is not None:
                self._forget_copy(key, old)
            while len(self._copies) >= self.max_entries:
                first = next(iter(self._copies))
                self._forget_copy(first, self._copies[first])
            self._copies[key] = _Copy(jwt, expires_at, session)
            self._by_session.setdefault(session, set()).add(key)

    def _forget_copy(self, key: tuple[bytes, str], copy: _Copy) -> None:
        # The caller holds the lock.
        del self._copies[key]
        keys = self._by_session.get(copy.session)
        if keys is not None:
            keys.discard(key)
            if not keys:
                del self._by_session[copy.session]

    # dropping ------------------------------------------------------------------------------

    def drop(self, session: str | None) -> None:
        """Drop the copies of one session (every copy with None); reads in flight keep
        nothing of it."""
        with self._lock:
            self._drop(session)

    def _drop(self, session: str | None) -> None:
        # The caller holds the lock.
        self._version += 1
        if session is None or len(self._dropped) >= _MAX_DROPPED:
            self._cleared_at = self._version
            self._forget_epoch()
            self._dropped.clear()
            if session is None:
                self._copies.clear()
                self._by_session.clear()
                return
        self._dropped[session] = self._version
        for key in self._by_session.pop(session, ()):
            self._copies.pop(key, None)

    # the remembered epoch ------------------------------------------------------------------

    def remembered_epoch(self) -> int | None:
        """The epoch Redis holds, as far as every clear() announced so far is concerned:
        known only while the lease holds (a clear() waits for this replica only then)."""
        epoch = self._epoch_now
        if epoch is None or time.monotonic() >= self._until:
            return None
        return epoch

    def forget_epoch(self) -> None:
        """The epoch may have changed without an announcement (a Redis process not seen
        before was found): read it from Redis until the next renewal."""
        with self._lock:
            self._forget_epoch()

    def _forget_epoch(self) -> None:
        # The caller holds the lock.
        self._epoch_now = None
        self._epoch_marks += 1
        self._reread.set()

    # announcing a logout -------------------------------------------------------------------

    def announce(self, session: str | None, wait: bool = True) -> None:
        """Tell every replica holding a lease to drop the copies of `session` (every copy
        with None), after the logout was written to Redis; return (with `wait`) once each
        acknowledged or its lease has run out, `ttl` at most. Raises what the client raises:
        the logout is then to be delivered again, announced with it."""
        with self._lock:
            self._drop(session)
        if wait:
            self._subscribe()
        what = ("f", session) if session is not None else ("c", "-")
        reply = self._announce(
            keys=[*self._keys, self._epoch_key],
            args=[
                self.id,
                _lease_ms(self.ttl) if self.serving else 0,
                self.channel,
                what[0],
                what[1],
            ],
        )
        received = time.monotonic()
        if not wait:
            return
        seq, young = int(reply[0]), int(reply[1])
        holders: dict[str, float] = {}
        for i in range(2, len(reply) - 1, 2):
            name = reply[i].decode() if isinstance(reply[i], bytes) else str(reply[i])
            holders[name] = received + max(int(reply[i + 1]) + _CLOCK_STEP_MS, 0) / 1000
        # Leases the table may not know of (it was started anew): waited out in full.
        at_least = received + max(young + _CLOCK_STEP_MS, 0) / 1000
        with self._changed:
            while True:
                acked = self._acks.get(seq, set())
                now = time.monotonic()
                ends = [end for name, end in holders.items() if name not in acked and now < end]
                until = max([at_least, *ends])
                if now >= until:
                    break
                self._changed.wait(until - now)
            self._acks.pop(seq, None)

    def _subscribe(self) -> None:
        """Start the threads and wait (a little) for the subscription that hears the
        acknowledgements; without it they arrive too late, and the logout waits longer."""
        self.start()
        with self._changed:
            self._changed.wait_for(lambda: self._seen is not None, timeout=1.0)

    # the threads ---------------------------------------------------------------------------

    def start(self) -> None:
        if self._threads or self._closed:
            return
        with self._lock:
            if self._threads or self._closed:
                return
            self._threads = [
                threading.Thread(target=self._listen, name="trevix-cache-logout", daemon=True)
            ]
            if self.serving:
                self._threads.append(
                    threading.Thread(target=self._hold, name="trevix-cache-lease", daemon=True)
                )
            threads = list(self._threads)
        for thread in threads:
            thread.start()

    def close(self) -> None:
        """Stop answering from memory, give the lease back and end the threads."""
        with self._lock:
            self._closed = True
            self._until = 0.0
            self._drop(None)
            threads, self._threads = self._threads, []
        self._stop.set()
        self._reread.set()
        for thread in threads:
            thread.join(self.ttl + 5)
        if threads:
            try:
                self.client.zrem(self._keys[0], self.id)
            except self._errors:
                pass  # it runs out by itself

    def _listen(self) -> None:
        """Handle the announcements of every replica and the acknowledgements of this one's."""
        while not self._stop.is_set():
            pubsub = None
            try:
                pubsub = self.client.pubsub(ignore_subscribe_messages=True)
                pubsub.subscribe(self.channel, self.ack_channel)
                # Announcements made before the subscription may have been missed: start
                # afresh from the number Redis holds now.
                seq = self.client.get(self._keys[2])
                with self._changed:
                    self._drop(None)
                    self._seen = int(seq) if seq is not None and seq.isdigit() else 0
                    self._changed.notify_all()
                while not self._stop.is_set():
                    message = pubsub.get_message(timeout=0.5)
                    if message is not None and message.get("type") == "message":
                        self._message(message["channel"], message["data"])
            except self._errors:
                with self._lock:
                    self._seen = None
                self._stop.wait(min(self.ttl / 3, 1.0))
            finally:
                with self._lock:
                    self._seen = None  # no lease is extended until subscribed again
                if pubsub is not None:
                    try:
                        pubsub.close()
                    except self._errors:
                        pass

    def _message(self, channel: Any, data: Any) -> None:
        channel = channel.decode("utf-8", "replace") if isinstance(channel, bytes) else channel
        text = data.decode("utf-8", "replace") if isinstance(data, bytes) else str(data)
        parts = text.split(" ")
        if channel == self.ack_channel:
            if len(parts) == 2 and parts[0].isdigit():
                with self._changed:
                    if len(self._acks) >= _MAX_ACKS:
                        self._acks.pop(min(self._acks))
                    self._acks.setdefault(int(parts[0]), set()).add(parts[1])
                    self._changed.notify_all()
            return
        if len(parts) != 4 or not parts[0].isdigit() or parts[1] not in ("f", "c"):
            return  # not an announcement of ours
        seq, what, sender, session = int(parts[0]), parts[1], parts[2], parts[3]
        with self._changed:
            if self._seen is not None and seq > self._seen + 1:
                self._drop(None)  # numbers skipped: something was missed
            else:
                self._drop(session if what == "f" else None)
            if self._seen is not None:
                self._seen = max(self._seen, seq)
            self._changed.notify_all()
        if sender != self.id:
            try:
                self.client.publish(f"{self._prefix}ack:{sender}", f"{seq} {self.id}")
            except self._errors:
                pass  # the logout waits out this replica's lease instead

    def _hold(self) -> None:
        """Renew the lease every ttl / 3 while subscribed, and soon after the remembered
        epoch was forgotten."""
        pause = 0.0
        sent = -_REREAD_GAP
        while True:
            if self._reread.wait(pause):  # woken early: a clear() heard of, a new primary
                self._stop.wait(max(sent + _REREAD_GAP - time.monotonic(), 0.0))
            if self._stop.is_set():
                return
            self._reread.clear()  # a forgetting from now on is seen by `marks` below
            pause = self.ttl / 3
            with self._lock:
                subscribed = self._seen is not None
            if not subscribed:
                pause = min(pause, 0.05)
                continue
            with self._lock:
                marks = self._epoch_marks
            sent = time.monotonic()
            try:
                raw_seq, raw_epoch = self._renew(
                    keys=[*self._keys, self._epoch_key], args=[self.id, _lease_ms(self.ttl)]
                )
                seq = int(raw_seq)
                epoch = raw_epoch.decode() if isinstance(raw_epoch, bytes) else str(raw_epoch)
            except self._errors:
                continue  # the lease runs out by itself
            with self._changed:
                fresh = self._epoch_marks == marks  # nothing since the renewal was sent
                if epoch != self._epoch:
                    self._drop(None)  # cleared, or another Redis process: nothing is kept
                    self._epoch = epoch
                marks = self._epoch_marks
                if self._seen is None:
                    continue
                if seq < self._seen:
                    self._drop(None)  # the numbers went back: Redis lost writes
                    self._seen = seq
                self._changed.wait_for(
                    lambda: self._seen is None or self._seen >= seq, timeout=self.ttl / 6
                )
                if self._seen is None:
                    continue
                if self._seen < seq:
                    self._drop(None)  # announcements that did not arrive in time
                    self._seen = seq
                if not self._closed:
                    self._until = max(self._until, sent + self.ttl)
                    if fresh and self._epoch_marks == marks:
                        self._epoch_now = number(raw_epoch)
                        self._reread.clear()  # only this renewal's own dropping set it
                    else:
                        pause = min(pause, 0.05)  # soon again, to remember the epoch
