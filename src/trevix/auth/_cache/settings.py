"""The settings of the shared backend, each default named once; `RedisTokens.from_url` passes
them through to `RedisTokens` without listing them again."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

from trevix.auth._cache.refresh_ahead import REFRESH_WORKERS, check_settings
from trevix.auth._cache.refused import REFUSED_TTL, check_ttl

__all__ = ["Settings"]


@dataclass(frozen=True)
class Settings:
    """Times in seconds. `prefix` starts every key name; `lock_ttl` frees the exchange lock of
    a holder that died; `wait_timeout` bounds a wait for another replica's exchange;
    `retry_interval` is how often Redis is tried again during an outage, whose local copies
    live at most `outage_ttl`; `generation_ttl` keeps a logout on record at least that long;
    `allow_eviction` accepts a Redis `maxmemory-policy` other than `noeviction`;
    `refused_ttl` is how long a session the token endpoint refused is refused again without
    asking (0: never); `refresh_ahead` the last share of a token's valid time in which a hit
    refreshes it in the background (0: never), in at most `refresh_workers` threads;
    `lease_ttl` is how long a replica answers from its own memory after renewing its lease
    (0: never), and so the longest a logout waits for a replica that does not acknowledge it."""

    prefix: str = "trevix:"
    lock_ttl: float = 15.0
    wait_timeout: float = 30.0
    retry_interval: float = 2.0
    outage_ttl: float = 60.0
    generation_ttl: float = 7 * 86400.0
    allow_eviction: bool = False
    refused_ttl: float = REFUSED_TTL
    refresh_ahead: float = 0.0
    refresh_workers: int = REFRESH_WORKERS
    lease_ttl: float = 3.0

    def __post_init__(self) -> None:
        prefix = self.prefix
        if type(prefix) is not str or not prefix or "{" in prefix or "}" in prefix:
            raise ValueError("prefix must be a non-empty text without braces")
        for name in ("lock_ttl", "wait_timeout", "retry_interval", "outage_ttl", "generation_ttl"):
            value = getattr(self, name)
            if type(value) not in (int, float) or not 0 < value < math.inf:
                raise ValueError(f"{name} must be a positive number of seconds")
            object.__setattr__(self, name, float(value))
        if type(self.allow_eviction) is not bool:
            raise TypeError("allow_eviction must be True or False")
        object.__setattr__(self, "refused_ttl", check_ttl(self.refused_ttl))
        ratio, _ = check_settings(self.refresh_ahead, self.refresh_workers)
        object.__setattr__(self, "refresh_ahead", ratio)
        lease = self.lease_ttl
        if type(lease) not in (int, float) or not 0 <= lease < math.inf:
            raise ValueError("lease_ttl must be a number of seconds, 0 for no first level")
        object.__setattr__(self, "lease_ttl", float(lease))

    @classmethod
    def of(cls, caller: str, options: dict[str, Any]) -> Settings:
        """The settings named in `options`, refusing any other name as a call would."""
        names = {field.name for field in dataclasses.fields(cls)}
        for name in options:
            if name not in names:
                raise TypeError(f"{caller}() got an unexpected keyword argument {name!r}")
        return cls(**options)

    @classmethod
    def take(cls, options: dict[str, Any]) -> dict[str, Any]:
        """Remove the settings from `options` (the rest is the client's) and return them."""
        names = {field.name for field in dataclasses.fields(cls)}
        return {name: options.pop(name) for name in list(options) if name in names}
