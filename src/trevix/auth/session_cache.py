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
from typing import TYPE_CHECKING, Any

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


class _Entry:
    __slots__ = ("jwt", "expires")

    def __init__(self, jwt: str, expires: float) -> None:
        self.jwt = jwt
        self.expires = expires


class _Flight:
    """One exchange in progress; the threads that asked for the same key wait for it."""

    __slots__ = ("done", "jwt", "error", "keep")

    def __init__(self) -> None:
        self.done = threading.Event()
        self.jwt: str | None = None
        self.error: BaseException | None = None
        self.keep = True  # cleared by forget() and clear(): the answer is then not stored

    def outcome(self) -> str:
        if self.error is not None:
            raise_own(self.error)
        return self.jwt  # type: ignore[return-value]


_Key = tuple[bytes, str]

_live_caches: weakref.WeakSet[SessionTokenCache] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for cache in list(_live_caches):
        cache._reset_after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _settings_module(manager: object) -> Any:
    """The module whose REFRESH_THRESHOLD rules the manager's token states."""
    for cls in type(manager).__mro__:
        module = sys.modules.get(cls.__module__)
        if module is not None and hasattr(module, "REFRESH_THRESHOLD"):
            return module
    from trevix.auth.core import token_manager

    return token_manager


class SessionTokenCache:
    """JWTs of many users' sessions, each reused while it is in token state "valid".

    `get_token(session_id, alias)` answers from the cache while the token's own `exp` claim
    lies more than the module's REFRESH_THRESHOLD ahead; otherwise it exchanges the session id
    through `manager.get_token_by_session`, once per (session, alias) however many threads ask
    at the same time. Failures are handed to the threads that waited for that exchange and are
    never kept. At most `max_entries` tokens are kept: tokens past their refresh point go first,
    then the least recently used. Session ids are held only as keyed digests.

    With `shared=RedisTokens.from_url(...)` the tokens live in Redis instead, shared by every
    replica (see trevix.auth.shared_cache); `max_entries` then bounds the copies this process
    keeps while Redis is down.
    """

    def __init__(
        self, manager: TokenManager, max_entries: int = 10_000, *, shared: RedisTokens | None = None
    ) -> None:
        if type(max_entries) is not int or max_entries < 1:
            raise ValueError("max_entries must be a positive integer")
        self._shared = shared
        if shared is not None:
            shared._attach(manager, max_entries)
        self._manager = manager
        self._max_entries = max_entries
        self._settings = _settings_module(manager)
        self._lock = threading.Lock()
        self._secret = os.urandom(32)
        self._entries: OrderedDict[_Key, _Entry] = OrderedDict()
        # (expiry, sequence, key, entry): the entry that goes stale first is on top. Entries
        # replaced or removed since stay in the heap until they surface.
        self._expiries: list[tuple[float, int, _Key, _Entry]] = []
        self._sequence = itertools.count()
        self._flights: dict[_Key, _Flight] = {}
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

    def _key(self, session_id: str, alias: str) -> _Key:
        digest = hashlib.blake2b(
            session_id.encode("utf-8", "surrogatepass"), key=self._secret, digest_size=_DIGEST_SIZE
        ).digest()
        return digest, alias

    def _fresh(self, expires: float, now: float) -> bool:
        # The module's own rule for "valid": strictly more than the threshold left.
        return bool(expires - now > self._settings.REFRESH_THRESHOLD)

    def _lookup(self, key: _Key) -> str | None:
        """The cached JWT of `key` while it is valid; the caller holds the lock."""
        entry = self._entries.get(key)
        if entry is None:
            return None
        if not self._fresh(entry.expires, time.time()):
            del self._entries[key]
            return None
        self._entries.move_to_end(key)
        return entry.jwt

    def cached(self, session_id: str, alias: str) -> str | None:
        """The cached JWT for the session and alias while it is valid, else None; never
        exchanges anything and never waits for an exchange."""
        if type(session_id) is not str or type(alias) is not str:
            return None
        if self._shared is not None:
            return self._shared.cached(session_id, alias)
        key = self._key(session_id, alias)
        with self._lock:
            return self._lookup(key)

    def get_token(self, session_id: str, alias: str) -> str:
        """A JWT for the session's user and the system `alias`, reused while valid."""
        if type(session_id) is not str or type(alias) is not str:
            # The manager refuses these with its own messages; nothing to cache.
            return self._manager.get_token_by_session(session_id, alias)
        if self._shared is not None:
            return self._shared.get_token(session_id, alias)
        key = self._key(session_id, alias)
        with self._lock:
            jwt = self._lookup(key)
            if jwt is not None:
                return jwt
            flight = self._flights.get(key)
            leading = flight is None
            if flight is None:
                flight = self._flights[key] = _Flight()
        if not leading:
            flight.done.wait()
            return flight.outcome()
        try:
            jwt = self._manager.get_token_by_session(session_id, alias)
        except BaseException as exc:
            flight.error = exc
            self._land(key, flight, None)
            raise
        flight.jwt = jwt
        self._land(key, flight, jwt_expiry(jwt))
        return jwt

    def _land(self, key: _Key, flight: _Flight, expires: float | None) -> None:
        with self._lock:
            if self._flights.get(key) is flight:
                del self._flights[key]
            if flight.keep and expires is not None and self._fresh(expires, time.time()):
                self._store(key, _Entry(flight.jwt, expires))  # type: ignore[arg-type]
        flight.done.set()

    def _store(self, key: _Key, entry: _Entry) -> None:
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
        now = time.time()
        heap = self._expiries
        while heap and len(self._entries) > self._max_entries:
            expires, _, key, entry = heap[0]
            if self._entries.get(key) is not entry:
                heapq.heappop(heap)  # replaced or removed since
            elif not self._fresh(expires, now):
                heapq.heappop(heap)
                del self._entries[key]
            else:
                break
        while len(self._entries) > self._max_entries:
            self._entries.popitem(last=False)

    # ---------------------------------------------------------------------------------------

    def forget(self, session_id: str) -> None:
        """Drop every token of one session, also one being fetched right now."""
        if type(session_id) is not str:
            raise TypeError(f"session_id must be str, not {type(session_id).__name__}")
        if self._shared is not None:
            self._shared.forget(session_id)
            return
        digest = self._key(session_id, "")[0]
        with self._lock:
            for key in [k for k in self._entries if k[0] == digest]:
                del self._entries[key]
            for key, flight in self._flights.items():
                if key[0] == digest:
                    flight.keep = False

    def clear(self) -> None:
        """Drop every token, also those being fetched right now."""
        if self._shared is not None:
            self._shared.clear()
            return
        with self._lock:
            self._entries.clear()
            self._expiries.clear()
            for flight in self._flights.values():
                flight.keep = False

    def _reset_after_fork(self) -> None:
        # Only the forking thread lives on: its lock may have been held by another thread,
        # and neither the tokens nor the digest key belong to the new process.
        self._lock = threading.Lock()
        self._secret = os.urandom(32)
        self._entries = OrderedDict()
        self._expiries = []
        self._flights = {}
