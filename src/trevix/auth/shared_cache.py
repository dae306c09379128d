"""Session tokens shared by every replica of a server through Redis (or Valkey).

`SessionTokenCache(manager, shared=RedisTokens.from_url(url))` keeps the JWTs of many users
in Redis instead of in one process: one exchange per (session, system) across all replicas,
nothing usable at rest, logout that reaches every replica, and a fallback to exchanging in
this process while Redis cannot be reached.

`RedisTokens` is composed of the rooms of `trevix.auth._cache`: `schema` (what lies in Redis
and the commands that write it), `seal` (digests and the sealed form of a value),
`redis_lock` (the exchange lock and its release channel), `outage` (local copies and the
logouts still to deliver), `lease` (the first level: copies answered from memory under a lease
every logout waits out), `flight` (one lookup-or-exchange per key in this process) and
`lifetime` (how long a token is kept).
"""

from __future__ import annotations

import threading
import time
import weakref
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevix.auth import _fork
from trevix.auth._cache import metrics
from trevix.auth._cache.client import FAULTS, bind, connect, redis_module
from trevix.auth._cache.flight import Flight, Flights
from trevix.auth._cache.health import Health
from trevix.auth._cache.lease import FirstLevel
from trevix.auth._cache.lifetime import Lifetime, iso
from trevix.auth._cache.outage import Outage, log
from trevix.auth._cache.redis_lock import ExchangeLock
from trevix.auth._cache.refused import Refusals
from trevix.auth._cache.rotation import Keyring, UnknownKey
from trevix.auth._cache.schema import Schema, Unreadable
from trevix.auth._cache.seal import InvalidSeal, Opened
from trevix.auth._cache.secret import (
    MIN_SECRET_BYTES,
    SECRET_ENV,
    SECRET_FILE_ENV,
    load_digest_secret,
    load_secret,
    load_secrets,
)
from trevix.auth._cache.settings import Settings
from trevix.auth._cache.shared_refresh import SharedRefresh
from trevix.auth._cache.system import system_identity
from trevix.auth.exceptions import SharedCacheError, TokenFetchError

if TYPE_CHECKING:
    from trevix.auth.core.token_manager import TokenManager

__all__ = [
    "MIN_SECRET_BYTES",
    "SECRET_ENV",
    "SECRET_FILE_ENV",
    "RedisTokens",
    "SharedCacheError",
    "load_secret",
]

# Waiting for another replica's exchange: woken at once by the lock's release on the pub/sub
# channel; besides, the state is read again after FIRST_PAUSE, doubling up to MAX_PAUSE (for a
# holder that died without releasing, and while the subscription is being re-made).
FIRST_PAUSE = 0.05
MAX_PAUSE = 1.0

_Key = tuple[str, str]
_Stamp = tuple[int, int]  # (session generation, cache epoch) a read saw


_live: weakref.WeakSet[RedisTokens] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for tokens in list(_live):
        tokens._reset_after_fork()


_fork.reset_in_child(_after_fork_in_child)


class _RedisFailed(Exception):
    def __init__(self, cause: BaseException) -> None:
        super().__init__(type(cause).__name__)
        self.cause = cause


class _Unshared(Exception):
    """This key's generation cannot be trusted in Redis now: exchange without it."""


class RedisTokens:
    """The shared backend of a `SessionTokenCache`: create it with `from_url`, hand it to one
    cache as `shared=`, and `close()` it when the server stops.

    Bounds (seconds): every Redis command gives up after `timeout` (as a whole: at most 1.5 x
    `timeout` however slowly the reply comes); a caller that waits for another replica's
    exchange waits at most `wait_timeout`, then gets a TokenFetchError; a lock whose holder
    died frees itself after `lock_ttl` (a living holder renews it every `lock_ttl / 3`). After a
    failed command, or any error of the client library, Redis is left to a thread of this
    backend that tries it again every `retry_interval`: meanwhile tokens are exchanged in this
    process (one exchange per key at a time) and kept here for at most `outage_ttl`, and the
    logouts Redis did not take are recorded. That thread delivers them once Redis answers,
    before Redis is used again; `close()` tries once more.

    Every connection is checked first (see trevix.auth._cache.health): a `maxmemory-policy`
    other than `noeviction` is refused with SharedCacheError unless `allow_eviction`, and a
    Redis process not seen before counts as a clear().

    A token read from Redis is also kept in this process's first level (see
    trevix.auth._cache.lease), answered from memory while this replica holds its lease of
    `lease_ttl` (0: no first level); forget() and clear() return once every replica holding
    a lease dropped its copies, or that lease ran out (`lease_ttl` at most).

    `stats` counts what this process did: hits (`first_level_hits` of them from memory),
    exchanges, stored tokens refused (copied, altered, or sealed under another secret) and
    exchanges made without Redis.
    """

    def __init__(
        self,
        client: Any,
        *,
        secret: bytes | str | Sequence[bytes | str] | None = None,
        digest_secret: bytes | str | None = None,
        **settings: Any,
    ) -> None:
        secrets = load_secrets(secret)
        digest = load_digest_secret(secrets, digest_secret)
        redis_module()
        self._settings = config = Settings.of("RedisTokens", settings)
        if getattr(client.get_encoder(), "decode_responses", False):
            raise SharedCacheError(
                "the shared cache needs a Redis client that gives bytes back: make it with "
                "decode_responses=False (the default)"
            )
        self._client = client
        self._errors = FAULTS
        self._sealer = Keyring(secrets, digest)
        del secret, secrets, digest
        self._schema = Schema(
            client, config.prefix, config.generation_ttl, self._sealer, self._refused
        )
        self._locks = ExchangeLock(
            client, self._schema.channel, config.lock_ttl, FAULTS, config.retry_interval
        )
        self._fallback = Outage(config.retry_interval, config.outage_ttl, self._deliver, FAULTS)
        # Present without a lease too: a logout made here waits for the replicas that hold one.
        self._first = FirstLevel(
            client,
            config.prefix,
            config.lease_ttl,
            self._schema.run_key,
            self._schema.epoch_key,
            self._valid_copy,
            FAULTS,
        )
        self._systems: dict[str, tuple[Any, str]] = {}  # alias -> (its registry, its digest)
        self._lifetime: Lifetime | None = None
        self._refusals = Refusals(config.refused_ttl, client, FAULTS)
        self._ahead = SharedRefresh(self, config.refresh_ahead, config.refresh_workers)
        self._refusals_told: set[bool] = set()  # whether each kind of refusal was logged
        self._reset_state()
        self._stats = {"hits": 0, "exchanges": 0, "refused": 0, "fallbacks": 0}
        _live.add(self)
        bind(client, Health(self._schema, self._sealer, config.allow_eviction))
        try:  # the checks of a first connection; an outage from the start is no refusal
            client.ping()
        except SharedCacheError:
            raise
        except FAULTS as exc:
            self._fallback.went_down(exc)

    @classmethod
    def from_url(
        cls,
        url: str,
        *,
        secret: bytes | str | Sequence[bytes | str] | None = None,
        digest_secret: bytes | str | None = None,
        timeout: float = 1.0,
        **options: Any,
    ) -> RedisTokens:
        """A backend on the Redis (or Valkey) server at `url`: `redis://[user:password@]host:port/db`,
        `rediss://…` for TLS, or `unix:///path/to/socket`. `options` are the settings of
        `RedisTokens` (`lock_ttl=`, …); the others go to `redis.Redis` (e.g. `ssl_ca_certs=`
        for a private CA). The secrets are read first: without one nothing is started."""
        secrets = load_secrets(secret)
        digest = load_digest_secret(secrets, digest_secret)
        settings = Settings.take(options)
        client = connect(url, timeout, options)
        return cls(client, secret=secrets, digest_secret=digest, **settings)

    def __repr__(self) -> str:
        state = "down" if self._outage else "up"
        return f"<RedisTokens prefix={self._schema.prefix!r} redis={state}>"

    def _reset_state(self) -> None:
        self._lock = threading.Lock()  # the stats and the attachment
        self._flights = Flights()
        self._fallback.reset()
        self._locks.reset()
        self._refusals.reset()
        self._first.reset()

    def _reset_after_fork(self) -> None:
        # The threads and the locks this process held stay with the parent.
        self._reset_state()

    @property
    def _outage(self) -> bool:
        """Whether this replica is exchanging without Redis now."""
        return self._fallback.active

    @property
    def _manager(self) -> Any:
        return self._lifetime.manager if self._lifetime is not None else None

    @_manager.setter
    def _manager(self, manager: Any) -> None:
        self._lifetime = Lifetime(manager)

    def _attach(self, manager: TokenManager, max_entries: int) -> None:
        with self._lock:
            if self._lifetime is not None and self._lifetime.manager is not manager:
                raise ValueError("this RedisTokens already serves another SessionTokenCache")
            self._lifetime = Lifetime(manager)
            self._fallback.max_entries = max_entries
            self._first.max_entries = max_entries

    def close(self) -> None:
        """Deliver the logouts Redis has not heard of yet (one more try, each command bounded
        by `timeout`), then end the threads of this backend and its connections."""
        self._ahead.refresher.close()
        self._first.close()
        self._locks.stop(self._settings.retry_interval + 5)
        left = self._fallback.close()
        if left:
            log.warning(
                "shared token cache: closed with %d logout(s) Redis did not take; the other "
                "replicas may serve those sessions' tokens until they expire",
                left,
            )
        try:
            self._client.close()
        except self._errors:
            pass

    def __enter__(self) -> RedisTokens:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _count(self, name: str, n: int = 1) -> int:
        """The one place where this backend counts what it did; the new count."""
        with self._lock:
            self._stats[name] += n
            return self._stats[name]

    @property
    def stats(self) -> dict[str, int]:
        """What this process did: hits (`first_level_hits` of them answered from its own
        memory), exchanges, stored tokens refused, exchanges made without Redis."""
        with self._lock:
            stats = dict(self._stats)
        stats["hits"] += self._first.hits
        stats["first_level_hits"] = self._first.hits
        return stats

    # names and sealing ---------------------------------------------------------------------

    def _key(self, session_id: str, alias: str) -> _Key:
        return self._schema.session(session_id), self._system(alias)

    def _system(self, alias: str) -> str:
        """The digest of the system `alias` stands for in the manager's registry, remembered
        per alias while the registry is the same object (whose records never change)."""
        registry = getattr(self._manager, "_registry", None)
        known = self._systems.get(alias)
        if known is not None and known[0] is registry and registry is not None:
            return known[1]
        digest = self._schema.system(system_identity(self._manager, alias))
        if len(self._systems) >= 1024:
            self._systems.clear()
        self._systems[alias] = (registry, digest)
        return digest

    def _value_key(self, key: _Key) -> str:
        return self._schema.value_key(key)

    def _generation_key(self, session: str) -> str:
        return self._schema.generation_key(session)

    def _refused(self, exc: InvalidSeal) -> None:
        self._count("refused")
        unknown = isinstance(exc, UnknownKey)
        metrics.refused_seal("unknown_key" if unknown else "invalid")
        with self._lock:
            first = unknown not in self._refusals_told
            self._refusals_told.add(unknown)
        if not first:
            return
        if unknown:
            log.warning(
                "shared token cache: a stored token was sealed under a secret this replica "
                "does not hold (removed from its list, or not yet added) and was not used"
            )
        else:
            log.warning(
                "shared token cache: a stored token failed authentication and was not used "
                "(copied to another key, altered, or written under another secret)"
            )

    def _deliver(self, forgets: list[str], clear: bool) -> None:
        """Deliver logouts recorded during an outage (run by the outage's own thread)."""
        self._schema.deliver(forgets, clear)
        if forgets or clear:
            # Which replicas copied those sessions meanwhile is not known: all drop theirs,
            # each at once or when its lease runs out. No caller waits for this.
            self._first.announce(None, wait=False)

    # reading ---------------------------------------------------------------------------------

    def _read(self, key: _Key) -> tuple[str | None, int, int]:
        """(the valid JWT stored for `key` or None, the session's generation, the epoch): one
        round trip."""
        opened, generation, epoch = self._read_valid(key)
        return (None if opened is None else opened.jwt), generation, epoch

    def _read_valid(self, key: _Key) -> tuple[Opened | None, int, int]:
        opened, generation, epoch = self._schema.read(key)
        if opened is None or self._lifetime is None:
            return None, generation, epoch
        if not self._lifetime.valid(opened.jwt, opened.expires):
            return None, generation, epoch
        return opened, generation, epoch

    def _valid_copy(self, jwt: str, expires_at: str) -> bool:
        lifetime = self._lifetime
        return lifetime is not None and lifetime.valid_at(jwt, expires_at)

    def cached(self, session_id: str, alias: str) -> str | None:
        """The stored JWT while valid, else None; never exchanges, never waits for one."""
        key, local, jwt = self._first_level(session_id, alias)
        return jwt if jwt is not None else self._cached(key, local)[0]

    def _first_level(
        self, session_id: str, alias: str
    ) -> tuple[_Key, tuple[bytes, str] | None, str | None]:
        """(the key in Redis, the key of the first level, the copy there while valid)."""
        system = self._system(alias)
        first = self._first
        if not first.serving:
            return (self._schema.session(session_id), system), None, None
        local = first.local_key(session_id, system)
        jwt = first.lookup(local)
        if jwt is None:
            return (self._schema.session(session_id), system), local, None
        metrics.hit("first_level")
        return ("", system), local, jwt  # a hit costs no HMAC: no session digest

    def _cached(
        self, key: _Key, local: tuple[bytes, str] | None = None
    ) -> tuple[str | None, _Stamp | None]:
        """(the JWT, the generations read); no generations when Redis was not read. A token
        read from Redis is copied to the first level under `local`."""
        if self._fallback.active:
            return self._local_lookup(key), None
        first = self._first
        ticket = first.ticket() if local is not None else 0
        started = time.perf_counter()
        try:
            opened, generation, epoch = self._read_valid(key)
        except Unreadable:
            return None, None
        except self._errors as exc:
            self._fallback.went_down(exc)
            return self._local_lookup(key), None
        metrics.lookup_took(time.perf_counter() - started)
        if opened is None:
            metrics.miss("redis")
            return None, (generation, epoch)
        metrics.hit("redis")
        if local is not None:
            expires_at = iso(opened.expires)
            if expires_at is not None:
                first.keep(local, key[0], epoch, opened.jwt, expires_at, ticket)
        return opened.jwt, (generation, epoch)

    def _local_lookup(self, key: _Key) -> str | None:
        jwt = self._fallback.lookup(key)
        if jwt is None:
            metrics.miss("outage")
        else:
            metrics.hit("outage")
        return jwt

    def __len__(self) -> int:
        """Tokens this process holds itself (copies made while Redis was down)."""
        return len(self._fallback)

    # the exchange ----------------------------------------------------------------------------

    def get_token(self, session_id: str, alias: str) -> str:
        """The stored JWT while valid, else the one exchange made for it across replicas."""
        key, local, jwt = self._first_level(session_id, alias)
        if jwt is not None:
            if self._ahead.refresher.ratio:  # refreshing ahead needs the session's digest
                self._ahead.hit(session_id, alias, self._key(session_id, alias), jwt)
            return jwt
        while True:
            jwt, stamp = self._cached(key, local)
            if jwt is not None:
                self._count("hits")
                if stamp is not None:  # read from Redis
                    self._ahead.hit(session_id, alias, key, jwt)
                return jwt
            # A flight of this process made under other generations than this call saw (a
            # logout on another replica came between) is not joined: its answer predates it.
            joined = self._flights.join(key, stamp)
            assert joined is not None
            flight, leading = joined
            if leading:
                return self._flights.lead(
                    key, flight, lambda: self._fetch(session_id, alias, key, flight)
                )
            jwt = self._flights.wait(flight, stamp)
            if jwt is not None:
                return jwt
            # Abandoned (its leader alone was interrupted) or too old for this call: again.

    def _exchange(
        self, session_id: str, alias: str, key: _Key | None = None, name: str | None = None
    ) -> str:
        """The token endpoint's answer; with `key`, a session it refused within `refused_ttl`
        is refused again without asking (remembered in Redis under `name`, else here)."""

        def fetch() -> str:
            jwt: str = self._manager.get_token_by_session(session_id, alias)
            return jwt

        if key is None:
            jwt = metrics.exchanged(fetch)
        else:
            jwt = self._refusals.exchange(
                key, alias, lambda: metrics.exchanged(fetch), name, metrics.refusal_remembered
            )
        self._count("exchanges")
        return jwt

    def _fetch(self, session_id: str, alias: str, key: _Key, flight: Flight) -> str:
        if not self._fallback.active:
            try:
                return self._fetch_shared(session_id, alias, key, flight)
            except _RedisFailed as failed:
                self._fallback.went_down(failed.cause)
            except _Unshared:
                flight.stamp = None
                return self._exchange(session_id, alias)
        self._count("fallbacks")
        flight.stamp = None
        jwt = self._exchange(session_id, alias, key)
        end = self._lifetime.end(jwt) if self._lifetime is not None else None
        if end is not None:
            assert self._lifetime is not None
            valid_until = end - self._lifetime.threshold()
            self._fallback.keep(key, jwt, valid_until, lambda: flight.storable)
        return jwt

    def _fetch_shared(self, session_id: str, alias: str, key: _Key, flight: Flight) -> str:
        """The token through Redis: read, else take the exchange lock and exchange, else wait
        for the replica that holds it. Raises _RedisFailed when Redis fails before an exchange
        was made."""
        deadline = time.monotonic() + self._settings.wait_timeout
        pause = FIRST_PAUSE
        waited = False
        while True:
            try:
                jwt, generation, epoch = self._read(key)
                flight.stamp = (generation, epoch)
                if jwt is not None:
                    return jwt
                lock = self._schema.lock_name(key, generation, epoch)
                owner, event = self._locks.acquire(lock)
            except Unreadable:
                raise _Unshared from None
            except self._errors as exc:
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
                        f"did not finish within {self._settings.wait_timeout:g} s"
                    )
                event.wait(min(pause, left))
                pause = min(pause * 2, MAX_PAUSE)
            finally:
                self._locks.unwatch(lock, event)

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
        answering = True  # whether Redis answered this exchange's every command
        try:
            # A replica may have stored the token between our read and our lock.
            try:
                jwt = self._read(key)[0]
            except Unreadable:
                raise _Unshared from None
            except self._errors as exc:
                answering = False
                raise _RedisFailed(exc) from None
            if jwt is not None:
                return jwt
            started = time.monotonic()
            refused = self._schema.refusal_key(key, generation, epoch)
            jwt = self._exchange(session_id, alias, key, refused)
            answering = self._store(key, jwt, generation, epoch, started)
            return jwt
        finally:
            try:
                self._locks.release(lock, owner, answering=answering)
            except self._errors as exc:
                self._fallback.went_down(exc)

    def _store(self, key: _Key, jwt: str, generation: int, epoch: int, started: float) -> bool:
        """Write the token sealed under the generations read before the exchange: one written
        after a forget() or clear() is refused here (the session's generation, checked in the
        script) or dead on every read (the epoch). False when Redis failed."""
        assert self._lifetime is not None
        expires = self._lifetime.end(jwt)
        if expires is None:
            return True
        if time.monotonic() - started > self._schema.generation_ttl / 2:
            return True  # a forget() made meanwhile may no longer be on record
        name = self._schema.value_key(key)
        try:
            sealed = self._sealer.seal(name, generation, epoch, expires, jwt)
            seconds = self._lifetime.seconds_valid(expires)
            if seconds > 0:
                self._schema.write(key, sealed, generation, seconds)
        except self._errors as exc:
            self._fallback.went_down(exc)
            return False
        return True

    # logout ----------------------------------------------------------------------------------

    def forget(self, session_id: str) -> None:
        """Drop every token of one session on every replica, also one being fetched now: a
        call that starts after this returns exchanges anew."""
        session = self._schema.session(session_id)
        self._flights.detach(lambda key: key[0] == session)
        self._fallback.forget_locally(session)
        self._refusals.drop(lambda key: key[0] == session)
        self._ahead.refresher.cancel(lambda key: key[0] == session)
        self._first.drop(session)
        # Recorded while Redis is not used, and so when the first levels could not be told.
        while not self._fallback.defer_forget(session):
            try:
                self._schema.raise_generation(session)
                self._first.announce(session)
                return
            except self._errors as exc:
                self._fallback.went_down(exc)

    def clear(self) -> None:
        """Drop every token on every replica, also those being fetched now."""
        self._flights.detach()
        self._fallback.clear_locally()
        self._refusals.drop()
        self._ahead.refresher.cancel()
        self._first.drop(None)
        while not self._fallback.defer_clear():
            try:
                self._schema.raise_epoch()
                self._first.announce(None)
                return
            except self._errors as exc:
                self._fallback.went_down(exc)
