"""Per-user JWTs for servers that serve many users: one exchange per (session, system) while
the token stays valid."""

from __future__ import annotations

import threading
import weakref
from typing import TYPE_CHECKING, Any, Protocol

from trevix.auth._cache.lifetime import jwt_expiry
from trevix.auth._cache.memory import MemoryTokens
from trevix.auth._cache.metrics import prometheus_text
from trevix.auth._cache.refresh_ahead import REFRESH_WORKERS, check_settings
from trevix.auth._cache.refused import REFUSED_TTL, check_ttl

if TYPE_CHECKING:
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.shared_cache import RedisTokens

__all__ = ["SessionTokenCache", "TokenBackend", "jwt_expiry", "prometheus_text"]


class TokenBackend(Protocol):
    """Where a SessionTokenCache keeps its tokens: in this process (`MemoryTokens`) or in
    Redis (`RedisTokens`). Each backend owns its single flight and honours the logout rule:
    a call that starts after forget() or clear() returned never receives a token exchanged
    before."""

    def _attach(self, manager: Any, max_entries: int, /) -> None: ...
    def cached(self, session_id: str, alias: str, /) -> str | None: ...
    def get_token(self, session_id: str, alias: str, /) -> str: ...
    def forget(self, session_id: str, /) -> None: ...
    def clear(self) -> None: ...
    def __len__(self) -> int: ...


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

    With `shared=RedisTokens.from_url(...)` the tokens live in Redis instead, shared by every
    replica (see trevix.auth.shared_cache); `max_entries` then bounds the copies this process
    keeps while Redis is down.

    A session the token endpoint refused (401, 403) is refused again without asking for
    `refused_ttl` seconds (0: never), so that calls with a made-up or expired session id cost
    the endpoint one request per session and system in that time; with `shared=`, the
    backend's own `refused_ttl` rules, fleet-wide.

    With `refresh_ahead` (a share of a token's valid time, e.g. 1/3; 0, the default: off), a
    hit on a token in that last share of its valid time starts its exchange in the background,
    in at most `refresh_workers` threads at once, while the callers keep getting the token
    still valid: a user who keeps calling never waits for an exchange. The same settings of
    `RedisTokens` rule a shared backend.
    """

    def __init__(
        self,
        manager: TokenManager,
        max_entries: int = 10_000,
        *,
        shared: RedisTokens | None = None,
        refused_ttl: float = REFUSED_TTL,
        refresh_ahead: float = 0.0,
        refresh_workers: int = REFRESH_WORKERS,
    ) -> None:
        if type(max_entries) is not int or max_entries < 1:
            raise ValueError("max_entries must be a positive integer")
        for name in ("get_token_by_session", "token_status"):
            if not callable(getattr(manager, name, None)):
                raise TypeError(f"manager must be a TokenManager: it has no {name}()")
        self._shared = shared
        check_ttl(refused_ttl)
        check_settings(refresh_ahead, refresh_workers)
        self._backend: TokenBackend = (
            shared
            if shared is not None
            else MemoryTokens(refused_ttl, refresh_ahead, refresh_workers)
        )
        self._backend._attach(manager, max_entries)
        self._max_entries = max_entries
        self._lock = threading.Lock()
        # Those told of every forget() and clear(): AsyncTokenManager, whose own shared calls
        # must not outlive a logout either.
        self._watchers: weakref.WeakSet[_Watcher] = weakref.WeakSet()

    def __repr__(self) -> str:
        return f"<SessionTokenCache entries={len(self)} max_entries={self._max_entries}>"

    @property
    def max_entries(self) -> int:
        return self._max_entries

    @property
    def shared(self) -> RedisTokens | None:
        """The shared backend, or None when the tokens live in this process."""
        return self._shared

    @property
    def _manager(self) -> Any:
        return self._backend._manager  # type: ignore[attr-defined]

    @_manager.setter
    def _manager(self, manager: Any) -> None:
        self._backend._manager = manager  # type: ignore[attr-defined]

    def __len__(self) -> int:
        return len(self._backend)

    def _key(self, session_id: str, alias: str) -> Any:
        return self._backend._key(session_id, alias)  # type: ignore[attr-defined]

    def cached(self, session_id: str, alias: str) -> str | None:
        """The cached JWT for the session and alias while it is valid, else None; never
        exchanges anything and never waits for an exchange."""
        if type(session_id) is not str or type(alias) is not str:
            return None
        return self._backend.cached(session_id, alias)

    def get_token(self, session_id: str, alias: str) -> str:
        """A JWT for the session's user and the system `alias`, reused while valid."""
        if type(session_id) is not str or type(alias) is not str:
            # The manager refuses these with its own messages; nothing to cache.
            return self._manager.get_token_by_session(session_id, alias)  # type: ignore[no-any-return]
        return self._backend.get_token(session_id, alias)

    def forget(self, session_id: str) -> None:
        """Drop every token of one session. An exchange for it in flight goes on for the calls
        already waiting, but its answer is not kept and no later call joins it."""
        if type(session_id) is not str:
            raise TypeError(f"session_id must be str, not {type(session_id).__name__}")
        self._backend.forget(session_id)
        self._tell(session_id)

    def clear(self) -> None:
        """Drop every token. Exchanges in flight go on for the calls already waiting, but
        their answers are not kept and no later call joins them."""
        self._backend.clear()
        self._tell(None)

    def _tell(self, session_id: str | None) -> None:
        with self._lock:
            watchers = list(self._watchers)
        for watcher in watchers:
            watcher._session_forgotten(session_id)

    def _watch(self, watcher: _Watcher) -> None:
        """Tell `watcher` of every later forget() (the session id) and clear() (None), before
        they return."""
        with self._lock:
            self._watchers.add(watcher)


class _Watcher(Protocol):
    def _session_forgotten(self, session_id: str | None, /) -> None: ...
