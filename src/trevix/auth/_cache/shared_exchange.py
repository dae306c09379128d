"""A miss of the shared cache: the one exchange made for a (session, system) across replicas.

Read Redis again, join or lead this process's flight for the key, then take the exchange lock
and exchange (storing the result sealed under the generations read before), or wait for the
replica that holds the lock; while Redis cannot be used, exchange in this process and keep
the token here for the outage.
"""

from __future__ import annotations

import time
from typing import Any

from trevix.auth._cache import metrics
from trevix.auth._cache.flight import Flight, Flights
from trevix.auth._cache.schema import Unreadable
from trevix.auth.exceptions import TokenFetchError

__all__ = ["FIRST_PAUSE", "MAX_PAUSE", "SharedExchange"]

# Waiting for another replica's exchange: woken at once by the lock's release on the pub/sub
# channel; besides, the state is read again after FIRST_PAUSE, doubling up to MAX_PAUSE (for a
# holder that died without releasing, and while the subscription is being re-made).
FIRST_PAUSE = 0.05
MAX_PAUSE = 1.0

_Key = tuple[str, str]


class _RedisFailed(Exception):
    def __init__(self, cause: BaseException) -> None:
        super().__init__(type(cause).__name__)
        self.cause = cause


class _Unshared(Exception):
    """This key's generation cannot be trusted in Redis now: exchange without it."""


class SharedExchange:
    """The exchanges of one `RedisTokens` (`tokens`), whose rooms it uses."""

    def __init__(self, tokens: Any) -> None:
        self._tokens = tokens

    def miss(self, session_id: str, alias: str, key: _Key, local: tuple[bytes, str] | None) -> str:
        """The token of a call the first level did not answer: read, else exchanged once."""
        tokens = self._tokens
        flights: Flights = tokens._flights
        while True:
            read: tuple[str | None, tuple[int, int] | None] = tokens._cached(key, local)
            jwt, stamp = read
            if jwt is not None:
                tokens._count("hits")
                if stamp is not None and tokens._ahead.refresher.ratio:  # read from Redis
                    tokens._ahead.hit(session_id, alias, key, jwt)
                return jwt
            # A flight of this process made under other generations than this call saw (a
            # logout on another replica came between) is not joined: its answer predates it.
            joined = flights.join(key, stamp)
            assert joined is not None
            flight, leading = joined
            if leading:
                return flights.lead(
                    key, flight, lambda: self._fetch(session_id, alias, key, flight)
                )
            jwt = flights.wait(flight, stamp)
            if jwt is not None:
                return jwt
            # Abandoned (its leader alone was interrupted) or too old for this call: again.

    def exchange(
        self, session_id: str, alias: str, key: _Key | None = None, name: str | None = None
    ) -> str:
        """The token endpoint's answer; with `key`, a session it refused within `refused_ttl`
        is refused again without asking (remembered in Redis under `name`, else here)."""
        tokens = self._tokens

        def fetch() -> str:
            jwt: str = tokens._manager.get_token_by_session(session_id, alias)
            return jwt

        if key is None:
            jwt = metrics.exchanged(fetch)
        else:
            jwt = tokens._refusals.exchange(
                key, alias, lambda: metrics.exchanged(fetch), name, metrics.refusal_remembered
            )
        tokens._count("exchanges")
        return jwt

    def _read(self, key: _Key) -> tuple[str | None, int, int]:
        read: tuple[str | None, int, int] = self._tokens._read(key)
        return read

    def _fetch(self, session_id: str, alias: str, key: _Key, flight: Flight) -> str:
        tokens = self._tokens
        fallback = tokens._fallback
        if not fallback.active:
            try:
                return self._fetch_shared(session_id, alias, key, flight)
            except _RedisFailed as failed:
                fallback.went_down(failed.cause)
            except _Unshared:
                flight.stamp = None
                return self.exchange(session_id, alias)
        tokens._count("fallbacks")
        flight.stamp = None
        jwt = self.exchange(session_id, alias, key)
        lifetime = tokens._lifetime
        end = lifetime.end(jwt) if lifetime is not None else None
        if end is not None:
            valid_until = end - lifetime.threshold()
            fallback.keep(key, jwt, valid_until, lambda: flight.storable)
        return jwt

    def _fetch_shared(self, session_id: str, alias: str, key: _Key, flight: Flight) -> str:
        """The token through Redis: read, else take the exchange lock and exchange, else wait
        for the replica that holds it. Raises _RedisFailed when Redis fails before an exchange
        was made."""
        tokens = self._tokens
        wait_timeout = tokens._settings.wait_timeout
        deadline = time.monotonic() + wait_timeout
        pause = FIRST_PAUSE
        waited = False
        jwt: str | None
        while True:
            try:
                jwt, generation, epoch = self._read(key)
                flight.stamp = (generation, epoch)
                if jwt is not None:
                    return jwt
                lock = tokens._schema.lock_name(key, generation, epoch)
                owner, event = tokens._locks.acquire(lock)
            except Unreadable:
                raise _Unshared from None
            except tokens._errors as exc:
                raise _RedisFailed(exc) from None
            if owner is not None:
                return self._lead(session_id, alias, key, lock, owner, generation, epoch)
            if not waited:
                waited = True
                metrics.lock_wait()
            try:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TokenFetchError(
                        f"no token for {alias}: the exchange that another replica holds "
                        f"did not finish within {wait_timeout:g} s"
                    )
                event.wait(min(pause, left))
                pause = min(pause * 2, MAX_PAUSE)
            finally:
                tokens._locks.unwatch(lock, event)

    def _lead(
        self,
        session_id: str,
        alias: str,
        key: _Key,
        lock: str,
        owner: str,
        generation: int,
        epoch: int,
    ) -> str:
        """Exchange under the lock just taken and store the result; the lock is released (and
        the waiters woken) whatever happens."""
        tokens = self._tokens
        answering = True  # whether Redis answered this exchange's every command
        jwt: str | None
        try:
            # A replica may have stored the token between our read and our lock.
            try:
                jwt = self._read(key)[0]
            except Unreadable:
                raise _Unshared from None
            except tokens._errors as exc:
                answering = False
                raise _RedisFailed(exc) from None
            if jwt is not None:
                return jwt
            started = time.monotonic()
            refused = tokens._schema.refusal_key(key, generation, epoch)
            jwt = self.exchange(session_id, alias, key, refused)
            answering = self.store(key, jwt, generation, epoch, started)
            return jwt
        finally:
            try:
                tokens._locks.release(lock, owner, answering=answering)
            except tokens._errors as exc:
                tokens._fallback.went_down(exc)

    def store(self, key: _Key, jwt: str, generation: int, epoch: int, started: float) -> bool:
        """Write the token sealed under the generations read before the exchange: one written
        after a forget() or clear() is refused here (the session's generation, checked in the
        script) or dead on every read (the epoch). False when Redis failed."""
        tokens = self._tokens
        lifetime = tokens._lifetime
        assert lifetime is not None
        expires = lifetime.end(jwt)
        if expires is None:
            return True
        schema = tokens._schema
        if time.monotonic() - started > schema.generation_ttl / 2:
            return True  # a forget() made meanwhile may no longer be on record
        name = schema.value_key(key)
        try:
            sealed = tokens._sealer.seal(name, generation, epoch, expires, jwt)
            seconds = lifetime.seconds_valid(expires)
            if seconds > 0:
                schema.write(key, sealed, generation, seconds)
        except tokens._errors as exc:
            tokens._fallback.went_down(exc)
            return False
        return True
