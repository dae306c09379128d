"""The in-process table of tokens: the backend of a SessionTokenCache without Redis."""

from __future__ import annotations

import hashlib
import heapq
import itertools
import math
import os
import threading
import time
import weakref
from collections import OrderedDict
from typing import Any

from trevix.auth import _fork
from trevix.auth._cache import metrics
from trevix.auth._cache.flight import Flights
from trevix.auth._cache.lifetime import Lifetime, iso
from trevix.auth._cache.refresh_ahead import (
    DONE,
    FAILED,
    REFRESH_WORKERS,
    REFUSED,
    SKIPPED,
    RefreshAhead,
)
from trevix.auth._cache.refused import REFUSED_TTL, Refusals, refusal

__all__ = ["MemoryTokens"]

# Session ids are kept only as keyed digests. The key is made per process (and again in a
# forked child), so a digest seen in a memory dump cannot be matched against a guessed id.
_DIGEST_SIZE = 20

_Key = tuple[bytes, str]


class _Entry:
    """A kept token: its JWT, the end of its lifetime as epoch seconds (the order of the expiry
    heap) and as the ISO text of a token record, and when a hit asks for its refresh."""

    __slots__ = ("jwt", "expires", "expires_at", "refresh_at")

    def __init__(self, jwt: str, expires: float, expires_at: str) -> None:
        self.jwt = jwt
        self.expires = expires
        self.expires_at = expires_at
        self.refresh_at = math.inf


_live: weakref.WeakSet[MemoryTokens] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for tokens in list(_live):
        tokens._reset_after_fork()


_fork.reset_in_child(_after_fork_in_child)


class MemoryTokens:
    """At most `max_entries` tokens of one process: tokens no longer valid go first, then the
    least recently used. `_lookup`, `_store` and `_evict` keep the table; `get_token` is the
    one place where a call joins or leads the flight of its key."""

    def __init__(
        self,
        refused_ttl: float = REFUSED_TTL,
        refresh_ahead: float = 0.0,
        refresh_workers: int = REFRESH_WORKERS,
    ) -> None:
        self._lifetime: Lifetime | None = None
        self._max_entries = 10_000
        self._refusals = Refusals(refused_ttl)
        self._refresher = RefreshAhead(refresh_ahead, refresh_workers)
        self._reset_after_fork()
        _live.add(self)

    def _reset_after_fork(self) -> None:
        # Only the forking thread lives on: its lock may have been held by another thread,
        # and neither the tokens nor the digest key belong to the new process.
        self._lock = threading.Lock()
        self._secret = os.urandom(32)
        self._entries: OrderedDict[_Key, _Entry] = OrderedDict()
        # (expiry, sequence, key, entry): the entry that goes stale first is on top. Entries
        # replaced or removed since stay in the heap until they surface.
        self._expiries: list[tuple[float, int, _Key, _Entry]] = []
        self._sequence = itertools.count()
        self._flights = Flights(self._lock)
        self._refusals.reset()

    def _attach(self, manager: Any, max_entries: int) -> None:
        self._lifetime = Lifetime(manager)
        self._max_entries = max_entries

    @property
    def _manager(self) -> Any:
        return self._lifetime.manager if self._lifetime is not None else None

    @_manager.setter
    def _manager(self, manager: Any) -> None:
        self._lifetime = Lifetime(manager)

    def __len__(self) -> int:
        return len(self._entries)

    def _key(self, session_id: str, alias: str) -> _Key:
        digest = hashlib.blake2b(
            session_id.encode("utf-8", "surrogatepass"), key=self._secret, digest_size=_DIGEST_SIZE
        ).digest()
        return digest, alias

    # the table --------------------------------------------------------------------------

    def _valid(self, entry: _Entry) -> bool:
        return self._lifetime is not None and self._lifetime.valid_at(entry.jwt, entry.expires_at)

    def _entry(self, jwt: str) -> _Entry | None:
        """What to keep of a fetched JWT, or None when it is not to be kept."""
        assert self._lifetime is not None
        expires = self._lifetime.end(jwt)
        expires_at = None if expires is None else iso(expires)
        if expires is None or expires_at is None:
            return None
        entry = _Entry(jwt, expires, expires_at)
        if self._refresher.enabled:
            entry.refresh_at = self._refresher.window_start(time.time(), self._valid_until(entry))
        return entry

    def _valid_until(self, entry: _Entry) -> float:
        assert self._lifetime is not None
        return entry.expires - self._lifetime.threshold()

    def _lookup(self, key: _Key) -> str | None:
        """The kept JWT of `key` while it is valid; drops it once it is not. The manager's rule
        runs outside the lock."""
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                metrics.miss("memory")
                return None
            self._entries.move_to_end(key)
        if self._valid(entry):
            metrics.hit("memory")
            return entry.jwt
        with self._lock:
            if self._entries.get(key) is entry:
                del self._entries[key]
        metrics.miss("memory")
        return None

    def _store(self, key: _Key, entry: _Entry) -> None:
        # The caller holds the lock.
        self._entries[key] = entry
        self._entries.move_to_end(key)
        heapq.heappush(self._expiries, (entry.expires, next(self._sequence), key, entry))
        if len(self._entries) > self._max_entries:
            self._evict()
        if len(self._expiries) > 2 * len(self._entries) + 64:
            self._expiries = [
                item for item in self._expiries if self._entries.get(item[2]) is item[3]
            ]
            heapq.heapify(self._expiries)

    def _evict(self) -> None:
        # The caller holds the lock.
        heap = self._expiries
        while heap and len(self._entries) > self._max_entries:
            _, _, key, entry = heap[0]
            if self._entries.get(key) is not entry:
                heapq.heappop(heap)  # replaced or removed since
            elif not self._valid(entry):
                heapq.heappop(heap)
                del self._entries[key]
            else:
                break
        while len(self._entries) > self._max_entries:
            self._entries.popitem(last=False)

    # the backend ------------------------------------------------------------------------

    def cached(self, session_id: str, alias: str) -> str | None:
        return self._lookup(self._key(session_id, alias))

    def _hit(self, key: _Key, session_id: str, alias: str, jwt: str) -> None:
        """A hit on `jwt`: ask for its refresh once it is due."""
        entry = self._entries.get(key)
        if entry is not None and entry.jwt is jwt and entry.refresh_at <= time.time():
            self._refresher.due(
                key, self._valid_until(entry), lambda: self._refresh(key, session_id, alias)
            )

    def get_token(self, session_id: str, alias: str) -> str:
        """The kept JWT, or the answer of the one exchange in flight for it: joined when there
        is one, else led by this thread."""
        key = self._key(session_id, alias)
        while True:
            jwt = self._lookup(key)
            if jwt is not None:
                if self._refresher.ratio:
                    self._hit(key, session_id, alias, jwt)
                return jwt
            # Kept since the lookup: judge that one.
            joined = self._flights.join(key, answered=lambda: key in self._entries)
            if joined is None:
                continue
            flight, leading = joined
            if leading:
                return self._flights.lead(
                    key,
                    flight,
                    lambda: self._exchange(key, session_id, alias),
                    lambda jwt: self._keeper(key, jwt),
                )
            jwt = self._flights.wait(flight)
            if jwt is not None:
                return jwt
            # Abandoned: its leader was interrupted, which concerns that thread alone. Ask
            # again, and lead the next exchange unless another waiter already does.

    def _exchange(self, key: _Key, session_id: str, alias: str) -> str:
        def fetch() -> str:
            jwt: str = self._manager.get_token_by_session(session_id, alias)
            return jwt

        return self._refusals.exchange(
            key, alias, lambda: metrics.exchanged(fetch), held=metrics.refusal_remembered
        )

    def _refresh(self, key: _Key, session_id: str, alias: str) -> str:
        """One refresh ahead of `key`'s kept token, as the table's own flight; what it brings
        is kept only if it outlives the kept token."""
        with self._lock:
            old = self._entries.get(key)
        if old is None or old.refresh_at > time.time():
            return SKIPPED  # dropped, or refreshed since
        joined = self._flights.join(key)
        assert joined is not None
        flight, leading = joined
        if not leading:
            return SKIPPED  # a caller's exchange is on its way
        try:
            jwt = self._exchange(key, session_id, alias)
        except Exception as exc:
            flight.error = exc
            outcome = REFUSED if refusal(exc) is not None else FAILED
            self._flights.land(key, flight)
            return outcome
        flight.jwt, flight.answered = jwt, True
        entry = self._entry(jwt)
        if entry is None or entry.expires <= old.expires:
            old.refresh_at = math.inf  # nothing that lives longer: keep the old one, once
            self._flights.land(key, flight)
        else:
            self._flights.land(key, flight, lambda _: lambda: self._store(key, entry))
        return DONE

    def _keeper(self, key: _Key, jwt: str) -> Any:
        entry = self._entry(jwt)
        return None if entry is None else (lambda: self._store(key, entry))

    def forget(self, session_id: str) -> None:
        digest = self._key(session_id, "")[0]
        self._flights.detach(lambda key: key[0] == digest)
        self._refusals.drop(lambda key: key[0] == digest)
        self._refresher.cancel(lambda key: key[0] == digest)
        with self._lock:
            for key in [k for k in self._entries if k[0] == digest]:
                del self._entries[key]

    def clear(self) -> None:
        self._flights.detach()
        self._refusals.drop()
        self._refresher.cancel()
        with self._lock:
            self._entries.clear()
            self._expiries.clear()
