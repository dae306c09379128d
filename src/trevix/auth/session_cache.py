"""Per-user JWTs for servers that serve many users: one exchange per (session, system) while
the token stays valid."""

from __future__ import annotations

import base64
import hashlib
import heapq
import itertools
import json
import math
import os
import sys
import threading
import time
import weakref
from collections import OrderedDict
from datetime import datetime, timezone
from types import ModuleType
from typing import TYPE_CHECKING, Protocol

from trevix.auth import _fork
from trevix.auth._shared import raise_own

if TYPE_CHECKING:
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.shared_cache import RedisTokens

__all__ = ["SessionTokenCache"]

# Session ids are kept only as keyed digests. The key is made per process (and again in a
# forked child), so a digest seen in a memory dump cannot be matched against a guessed id.
_DIGEST_SIZE = 20


def jwt_expiry(jwt: object) -> float | None:
    """The `exp` claim of a compact JWT as epoch seconds (the signature is not checked), or
    None when the token is not a JWT or has no usable `exp`."""
    if type(jwt) is not str:
        return None
    parts = jwt.split(".")
    if len(parts) != 3:
        return None
    try:
        claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
        exp = claims["exp"]
        if type(exp) not in (int, float):
            return None
        value = float(exp)
    except (ValueError, TypeError, KeyError, OverflowError):
        return None
    return value if math.isfinite(value) else None


# The last instant a datetime can hold: a later end of lifetime is cut to it.
_LATEST = datetime.max.replace(tzinfo=timezone.utc).timestamp()


class _Entry:
    """A kept token: its JWT, the end of its lifetime as epoch seconds (the order of the expiry
    heap) and as the ISO text of a token record (what the manager's own rule reads)."""

    __slots__ = ("jwt", "expires", "expires_at")

    def __init__(self, jwt: str, expires: float, expires_at: str) -> None:
        self.jwt = jwt
        self.expires = expires
        self.expires_at = expires_at


class _Flight:
    """One exchange in progress; the threads that asked for the same key while it ran wait for
    it. It ends answered (`answered`, `jwt`), failed (`error`), or neither: abandoned, when the
    thread leading it was interrupted, and then its waiters ask again."""

    __slots__ = ("done", "jwt", "error", "answered", "storable")

    def __init__(self) -> None:
        self.done = threading.Event()
        self.jwt: str | None = None
        self.error: Exception | None = None
        self.answered = False
        # Cleared, under the cache's lock, by forget() and clear(), which also take the flight
        # out of the table: its answer then goes only to the threads already waiting for it and
        # is never kept.
        self.storable = True


_Key = tuple[bytes, str]

_live_caches: weakref.WeakSet[SessionTokenCache] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for cache in list(_live_caches):
        cache._reset_after_fork()


_fork.reset_in_child(_after_fork_in_child)


def _token_module(manager: object) -> ModuleType:
    """The module that defines the manager's TokenManager class (the manager may be an instance
    of a subclass): its MAX_JWT_TTL caps every lifetime, as it caps the stored ones."""
    for cls in type(manager).__mro__:
        module = sys.modules.get(cls.__module__)
        if module is not None and getattr(module, "TokenManager", None) is cls:
            return module
    from trevix.auth.core import token_manager

    return token_manager


class SessionTokenCache:
    """JWTs of many users' sessions, each reused while the manager calls it "valid".

    `get_token(session_id, alias)` answers from the cache while `manager.token_status` gives
    "valid" for the kept token, whose lifetime ends at its own `exp` claim, or `MAX_JWT_TTL`
    seconds after it was fetched when that comes first (the cap the module puts on every stored
    token). Otherwise it exchanges the session id through `manager.get_token_by_session`, once
    per (session, alias) however many threads ask at the same time. Failures are handed to the
    threads that waited for that exchange and are never kept; a thread that leads an exchange
    and is interrupted (KeyboardInterrupt, SystemExit) keeps its interrupt to itself, and the
    threads that waited ask again. At most `max_entries` tokens are kept: tokens no longer valid
    go first, then the least recently used. Session ids are held only as keyed digests.

    `forget(session_id)` and `clear()` win over exchanges in flight: a call that starts after
    they returned makes its own exchange, and what an earlier exchange brings back goes only to
    the calls that were already waiting for it, never into the cache.

    Layout: `_lookup`, `_store` and `_evict` keep the table of tokens; `_exchange` is the one
    place where a call joins or leads the flight of its key, and `_land` the one place where an
    exchange's answer is written, under the lock and only while its flight is still storable.

    With `shared=RedisTokens.from_url(...)` the tokens live in Redis instead, shared by every
    replica (see trevix.auth.shared_cache), which then answers `cached`, `get_token`, `forget`
    and `clear`; `max_entries` bounds the copies this process keeps while Redis is down.
    """

    def __init__(
        self, manager: TokenManager, max_entries: int = 10_000, *, shared: RedisTokens | None = None
    ) -> None:
        if type(max_entries) is not int or max_entries < 1:
            raise ValueError("max_entries must be a positive integer")
        for name in ("get_token_by_session", "token_status"):
            if not callable(getattr(manager, name, None)):
                raise TypeError(f"manager must be a TokenManager: it has no {name}()")
        self._shared = shared
        if shared is not None:
            shared._attach(manager, max_entries)
        self._manager = manager
        self._max_entries = max_entries
        self._module = _token_module(manager)
        self._lock = threading.Lock()
        self._secret = os.urandom(32)
        self._entries: OrderedDict[_Key, _Entry] = OrderedDict()
        # (expiry, sequence, key, entry): the entry that goes stale first is on top. Entries
        # replaced or removed since stay in the heap until they surface.
        self._expiries: list[tuple[float, int, _Key, _Entry]] = []
        self._sequence = itertools.count()
        self._flights: dict[_Key, _Flight] = {}
        # Those told of every forget() and clear(): AsyncTokenManager, whose own shared calls
        # must not outlive a logout either.
        self._watchers: weakref.WeakSet[_Watcher] = weakref.WeakSet()
        _live_caches.add(self)

    def __repr__(self) -> str:
        return f"<SessionTokenCache entries={len(self._entries)} max_entries={self._max_entries}>"

    @property
    def max_entries(self) -> int:
        return self._max_entries

    @property
    def shared(self) -> RedisTokens | None:
        """The shared backend, or None when the tokens live in this process."""
        return self._shared

    def __len__(self) -> int:
        if self._shared is not None:
            return len(self._shared)
        return len(self._entries)

    # ---------------------------------------------------------------------------------------
    # The table of tokens

    def _key(self, session_id: str, alias: str) -> _Key:
        digest = hashlib.blake2b(
            session_id.encode("utf-8", "surrogatepass"), key=self._secret, digest_size=_DIGEST_SIZE
        ).digest()
        return digest, alias

    def _valid(self, entry: _Entry) -> bool:
        """The manager's own rule: token state "valid" for a record of the kept token."""
        record = {"jwt": entry.jwt, "expires_at": entry.expires_at}
        return bool(self._manager.token_status(record) == "valid")

    def _entry(self, jwt: str) -> _Entry | None:
        """What to keep of a fetched JWT, or None when it is not to be kept: no usable `exp`,
        no usable cap, or not valid by the manager's rule (already near its end)."""
        exp = jwt_expiry(jwt)
        ttl: object = getattr(self._module, "MAX_JWT_TTL", None)
        if exp is None or (type(ttl) is not int and type(ttl) is not float):
            return None
        try:
            cap = time.time() + ttl
        except OverflowError:  # an integer too large for a float: no cap in practice
            cap = math.inf
        if math.isnan(cap):
            return None
        expires = min(exp, cap, _LATEST)
        try:
            expires_at = datetime.fromtimestamp(expires, timezone.utc).isoformat()
        except (OverflowError, OSError, ValueError):
            return None
        entry = _Entry(jwt, expires, expires_at)
        return entry if self._valid(entry) else None

    def _lookup(self, key: _Key) -> str | None:
        """The kept JWT of `key` while it is valid; drops it once it is not. The manager's rule
        runs outside the lock."""
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                return None
            self._entries.move_to_end(key)
        if self._valid(entry):
            return entry.jwt
        with self._lock:
            if self._entries.get(key) is entry:
                del self._entries[key]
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

    # ---------------------------------------------------------------------------------------
    # Asking

    def cached(self, session_id: str, alias: str) -> str | None:
        """The cached JWT for the session and alias while it is valid, else None; never
        exchanges anything and never waits for an exchange."""
        if type(session_id) is not str or type(alias) is not str:
            return None
        if self._shared is not None:
            return self._shared.cached(session_id, alias)
        return self._lookup(self._key(session_id, alias))

    def get_token(self, session_id: str, alias: str) -> str:
        """A JWT for the session's user and the system `alias`, reused while valid."""
        if type(session_id) is not str or type(alias) is not str:
            # The manager refuses these with its own messages; nothing to cache.
            return self._manager.get_token_by_session(session_id, alias)
        if self._shared is not None:
            return self._shared.get_token(session_id, alias)
        return self._exchange(self._key(session_id, alias), session_id, alias)

    def _exchange(self, key: _Key, session_id: str, alias: str) -> str:
        """The kept JWT of `key`, or the answer of the one exchange in flight for it: joined
        when there is one, else led by this thread."""
        while True:
            jwt = self._lookup(key)
            if jwt is not None:
                return jwt
            with self._lock:
                if key in self._entries:
                    continue  # kept since the lookup: judge that one
                flight = self._flights.get(key)
                leading = flight is None
                if flight is None:
                    flight = self._flights[key] = _Flight()
            if leading:
                return self._lead(key, flight, session_id, alias)
            flight.done.wait()
            if flight.answered:
                return flight.jwt  # type: ignore[return-value]
            if flight.error is not None:
                raise_own(flight.error)
            # Abandoned: its leader was interrupted, which concerns that thread alone. Ask
            # again, and lead the next exchange unless another waiter already does.

    def _lead(self, key: _Key, flight: _Flight, session_id: str, alias: str) -> str:
        try:
            jwt = self._manager.get_token_by_session(session_id, alias)
            flight.jwt = jwt
            flight.answered = True
        except Exception as exc:
            flight.error = exc
            raise
        finally:
            # Also after a KeyboardInterrupt or SystemExit, which goes to this thread only:
            # the flight then lands neither answered nor failed.
            self._land(key, flight)
        return jwt

    def _land(self, key: _Key, flight: _Flight) -> None:
        """Ends a flight: out of the table, its answer kept unless forget() or clear() came
        first, its waiters woken."""
        try:
            entry = None
            if flight.answered and flight.storable:
                entry = self._entry(flight.jwt)  # type: ignore[arg-type]
            with self._lock:
                if self._flights.get(key) is flight:
                    del self._flights[key]
                if entry is not None and flight.storable:
                    self._store(key, entry)
        finally:
            flight.done.set()

    # ---------------------------------------------------------------------------------------
    # Logout

    def forget(self, session_id: str) -> None:
        """Drop every token of one session. An exchange for it in flight goes on for the calls
        already waiting, but its answer is not kept and no later call joins it."""
        if type(session_id) is not str:
            raise TypeError(f"session_id must be str, not {type(session_id).__name__}")
        if self._shared is not None:
            self._shared.forget(session_id)
        digest = self._key(session_id, "")[0]
        with self._lock:
            for key in [k for k in self._entries if k[0] == digest]:
                del self._entries[key]
            for key in [k for k in self._flights if k[0] == digest]:
                self._flights.pop(key).storable = False
            watchers = list(self._watchers)
        for watcher in watchers:
            watcher._session_forgotten(session_id)

    def clear(self) -> None:
        """Drop every token. Exchanges in flight go on for the calls already waiting, but
        their answers are not kept and no later call joins them."""
        if self._shared is not None:
            self._shared.clear()
        with self._lock:
            self._entries.clear()
            self._expiries.clear()
            for flight in self._flights.values():
                flight.storable = False
            self._flights.clear()
            watchers = list(self._watchers)
        for watcher in watchers:
            watcher._session_forgotten(None)

    def _watch(self, watcher: _Watcher) -> None:
        """Tell `watcher` of every later forget() (the session id) and clear() (None), before
        they return."""
        with self._lock:
            self._watchers.add(watcher)

    def _reset_after_fork(self) -> None:
        # Only the forking thread lives on: its lock may have been held by another thread,
        # and neither the tokens nor the digest key belong to the new process.
        self._lock = threading.Lock()
        self._secret = os.urandom(32)
        self._entries = OrderedDict()
        self._expiries = []
        self._flights = {}


class _Watcher(Protocol):
    def _session_forgotten(self, session_id: str | None, /) -> None: ...
