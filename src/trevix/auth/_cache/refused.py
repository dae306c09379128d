"""Sessions the token endpoint refused, remembered for a short time: a flood of calls with a
made-up or logged-out session id then costs the endpoint one request per session and system
every `ttl` seconds, not one per call.

Only a refusal of the session itself is remembered (401, 403): an endpoint that fails (5xx,
a time-out, a reply we cannot read) is asked again by the next call. A session the endpoint
starts to accept later is held back at most `ttl` seconds, and a logout (forget, clear) ends
what was remembered of it. In Redis a refusal lies under the keyed digests of the session and
the system and the generations it was refused under, holding the status code alone.
"""

from __future__ import annotations

import math
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Hashable
from typing import Any

from trevix.auth.exceptions import TokenFetchError

__all__ = ["REFUSED_STATUSES", "REFUSED_TTL", "Refusals", "check_ttl", "refusal"]

REFUSED_TTL = 10.0
REFUSED_STATUSES = frozenset({401, 403})
_MAX_LOCAL = 10_000


def refusal(exc: BaseException) -> int | None:
    """The status code when `exc` is the token endpoint refusing the session, else None."""
    if not isinstance(exc, TokenFetchError):
        return None
    response = getattr(exc.__context__, "response", None)
    status = getattr(response, "status_code", None)
    return status if type(status) is int and status in REFUSED_STATUSES else None


def check_ttl(ttl: object) -> float:
    if type(ttl) not in (int, float) or not 0 <= ttl < math.inf:  # type: ignore[operator]
        raise ValueError("refused_ttl must be a number of seconds, 0 or more")
    return float(ttl)  # type: ignore[arg-type]


class Refusals:
    """The refusals one backend remembers: in this process (a bounded table), or in Redis
    under the name the caller gives. `ttl` 0 remembers nothing."""

    def __init__(
        self, ttl: float, client: Any = None, errors: tuple[type[BaseException], ...] = ()
    ):
        self.ttl = check_ttl(ttl)
        self._client = client
        self._errors = errors
        self.reset()

    def reset(self) -> None:
        self._lock = threading.Lock()
        self._local: OrderedDict[Hashable, tuple[float, int]] = OrderedDict()

    def exchange(
        self,
        key: Hashable,
        alias: str,
        fetch: Callable[[], str],
        name: str | None = None,
        held: Callable[[], None] | None = None,
    ) -> str:
        """`fetch()`, unless the session was refused within `ttl` (then the refusal again,
        without asking, after `held()`); a refusal by `fetch` is remembered. With `name` the
        refusal lives in Redis under that name, else in this process."""
        if not self.ttl:
            return fetch()
        status = self._held(key, name)
        if status is not None:
            if held is not None:
                held()
            # The text the token manager gives a refused stateless exchange.
            raise TokenFetchError(f"获取 {alias} JWT 失败: {status}")
        try:
            return fetch()
        except TokenFetchError as exc:
            status = refusal(exc)
            if status is not None:
                self._remember(key, status, name)
            raise

    def _held(self, key: Hashable, name: str | None) -> int | None:
        if name is None:
            with self._lock:
                item = self._local.get(key)
                if item is None:
                    return None
                if item[0] <= time.monotonic():
                    del self._local[key]
                    return None
                return item[1]
        try:
            raw = self._client.get(name)
        except self._errors:
            return None  # only a saving: ask the endpoint
        try:
            status = int(raw) if raw is not None else None
        except (TypeError, ValueError):
            return None
        return status if status in REFUSED_STATUSES else None

    def _remember(self, key: Hashable, status: int, name: str | None) -> None:
        if name is None:
            with self._lock:
                self._local[key] = (time.monotonic() + self.ttl, status)
                self._local.move_to_end(key)
                while len(self._local) > _MAX_LOCAL:
                    self._local.popitem(last=False)
            return
        try:
            self._client.set(name, str(status), px=max(1, int(self.ttl * 1000)))
        except self._errors:
            pass

    def drop(self, match: Callable[[Any], bool] | None = None) -> None:
        """Forget the refusals kept here whose key `match`es (all without `match`)."""
        with self._lock:
            for key in [k for k in self._local if match is None or match(k)]:
                del self._local[key]
