"""Refresh ahead in Redis: a hit on a token that has entered its window asks this replica's
refresher; the refresh then runs by one replica for the whole fleet, under the exchange lock
that a caller's exchange would take, and stores what it brings with the guarded write, so
that a logout made meanwhile (here or elsewhere) still wins."""

from __future__ import annotations

import time
from typing import Any

from trevix.auth._cache.refresh_ahead import DONE, FAILED, REFUSED, SKIPPED, RefreshAhead
from trevix.auth._cache.refused import refusal

__all__ = ["SharedRefresh"]

_Key = tuple[str, str]


class SharedRefresh:
    """The refreshes ahead of one `RedisTokens` (`tokens`), whose rooms it uses."""

    def __init__(self, tokens: Any, ratio: float, workers: int) -> None:
        self._tokens = tokens
        self.refresher = RefreshAhead(ratio, workers)

    def hit(self, session_id: str, alias: str, key: _Key, jwt: str) -> None:
        """A caller got `jwt` from Redis: ask for its refresh once it is due."""
        if not self.refresher.ratio:
            return
        start, valid_until = self.refresher.window_of(jwt, lambda: self._valid_until(jwt))
        if start <= time.time():
            self.refresher.due(key, valid_until, lambda: self._refresh(session_id, alias, key, jwt))

    def _valid_until(self, jwt: str) -> float | None:
        lifetime = self._tokens._lifetime
        end = None if lifetime is None else lifetime.end(jwt)
        return None if end is None else end - lifetime.threshold()

    def _refresh(self, session_id: str, alias: str, key: _Key, jwt: str) -> str:
        tokens = self._tokens
        if tokens._fallback.active:
            return SKIPPED  # a caller's exchange will do, in this process
        try:
            current, generation, epoch = tokens._read(key)
        except tokens._errors as exc:
            tokens._fallback.went_down(exc)
            return FAILED
        if current != jwt:
            return SKIPPED  # refreshed by another replica, or gone (a logout, its expiry)
        stamp = (generation, epoch)
        joined = tokens._flights.join(key, stamp)
        assert joined is not None
        flight, leading = joined
        if not leading:
            return SKIPPED  # a caller's exchange is on its way
        flight.stamp = stamp
        try:
            outcome, new = self._under_lock(session_id, alias, key, jwt, generation, epoch)
        except Exception as exc:
            # The waiters, if any, ask again: this exchange was nobody's call.
            outcome, new = (REFUSED if refusal(exc) is not None else FAILED), None
        if new is not None:
            flight.jwt, flight.answered = new, True
        tokens._flights.land(key, flight)
        return outcome

    def _under_lock(
        self, session_id: str, alias: str, key: _Key, jwt: str, generation: int, epoch: int
    ) -> tuple[str, str | None]:
        tokens = self._tokens
        lock = tokens._schema.lock_name(key, generation, epoch)
        try:
            owner, event = tokens._locks.acquire(lock)
        except tokens._errors as exc:
            tokens._fallback.went_down(exc)
            return FAILED, None
        if owner is None:
            tokens._locks.unwatch(lock, event)
            return SKIPPED, None  # another replica refreshes it now
        answering = True
        try:
            try:
                if tokens._read(key)[0] != jwt:
                    return SKIPPED, None  # refreshed between our read and our lock
            except tokens._errors as exc:
                answering = False
                tokens._fallback.went_down(exc)
                return FAILED, None
            started = time.monotonic()
            refused = tokens._schema.refusal_key(key, generation, epoch)
            new: str = tokens._exchanges.exchange(session_id, alias, key, refused)
            lifetime = tokens._lifetime
            old_end, new_end = lifetime.end(jwt), lifetime.end(new)
            if new_end is None or (old_end is not None and new_end <= old_end):
                self.refresher.never(jwt)  # keep the one that lives longer
                return DONE, None
            answering = tokens._exchanges.store(key, new, generation, epoch, started)
            return DONE, new
        finally:
            try:
                tokens._locks.release(lock, owner, answering=answering)
            except tokens._errors as exc:
                tokens._fallback.went_down(exc)
