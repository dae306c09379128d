"""The Redis client of a shared cache: made from a URL with one attempt per command and the
caller's `timeout` on every socket operation."""

from __future__ import annotations

import math
from typing import Any

from trevix.auth.exceptions import SharedCacheError

__all__ = ["SCHEMES", "connect", "redis_module"]

SCHEMES = ("redis", "rediss", "unix")


def redis_module() -> Any:
    """redis-py, once the extra that brings it (and the cipher) is known to be installed."""
    try:
        import cryptography  # noqa: F401 - the seal's library, refused here rather than later
        import redis
        import redis.backoff
        import redis.retry
    except ImportError:
        raise SharedCacheError(
            "the shared cache needs the redis extra: pip install '.[redis]' in a checkout of trevix-auth"
        ) from None
    return redis


def connect(url: object, timeout: object, options: dict[str, Any]) -> Any:
    """A client of the server at `url` (`redis://`, `rediss://` or `unix://`); `options` go to
    `redis.Redis` and win over ours."""
    redis = redis_module()
    if type(url) is not str:
        raise TypeError(f"url must be str, not {type(url).__name__}")
    # The text before "://": urlsplit reads "host:port" as a scheme on some releases.
    scheme, sep, _ = url.partition("://")
    scheme = scheme.lower() if sep else ""
    if scheme not in SCHEMES:
        # The URL itself is not shown: it may hold a password.
        got = f"not {scheme}://" if scheme else "and this one has no scheme (redis://HOST:PORT)"
        raise SharedCacheError(
            f"the shared cache URL must start with redis://, rediss:// or unix://, {got}"
        )
    if type(timeout) not in (int, float) or not 0 < timeout < math.inf:  # type: ignore[operator]
        raise ValueError("timeout must be a positive number of seconds")
    settings = {
        "socket_timeout": timeout,
        "socket_connect_timeout": timeout,
        # One attempt per command: the bound of a call is ours, not the client's retries.
        "retry": redis.retry.Retry(redis.backoff.NoBackoff(), 0),
        "retry_on_timeout": False,
        "health_check_interval": 0,
    }
    settings.update(options)
    return redis.Redis.from_url(url, **settings)
