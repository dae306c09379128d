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
`lifetime` (how long a token is kept), `shared_exchange` (a miss: the one exchange across
replicas) and `shared_logout` (forget and clear, on every replica).
"""

from __future__ import annotations

import threading
import time
import weakref
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevix.auth import _fork
from trevix.auth._cache import metrics
from trevix.auth._cache.client import FAULTS, bind, bounded_class, connect, redis_module
from trevix.auth._cache.cluster import (
    ClusterHealth,
    ClusterSchema,
    bind_cluster,
    is_cluster,
    ping_all,
)
from trevix.auth._cache.flight import Flights
from trevix.auth._cache.health import Health
from trevix.auth._cache.lease import FirstLevel
from trevix.auth._cache.lifetime import Lifetime, iso
from trevix.auth._cache.outage import Outage, log
from trevix.auth._cache.redis_lock import ExchangeLock
from trevix.auth._cache.refused import Refusals
from trevix.auth._cache.rotation import Keyring, RefusedSeals
from trevix.auth._cache.schema import Schema, Unreadable
from trevix.auth._cache.seal import Opened
from trevix.auth._cache.secret import (
    MIN_SECRET_BYTES,
    SECRET_ENV,
    SECRET_FILE_ENV,
    load_digest_secret,
    load_secret,
    load_secrets,
)
from trevix.auth._cache.settings import Settings
from trevix.auth._cache.shared_exchange import SharedExchange
from trevix.auth._cache.shared_logout import SharedLogout
from trevix.auth._cache.shared_refresh import SharedRefresh
from trevix.auth._cache.system import system_identity
from trevix.auth.exceptions import SharedCacheError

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

_Key = tuple[str, str]
_Stamp = tuple[int, int]  # (session generation, cache epoch) a read saw


_live: weakref.WeakSet[RedisTokens] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for tokens in list(_live):
        tokens._reset_after_fork()


_fork.reset_in_child(_after_fork_in_child)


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
        cluster = is_cluster(client)
        self._refused = RefusedSeals(lambda: self._count("refused"))
        self._schema = (ClusterSchema if cluster else Schema)(
            client, config.prefix, config.generation_ttl, self._sealer, self._refused
        )
        self._locks = ExchangeLock(
            client, self._schema.channel, config.lock_ttl, FAULTS, config.retry_interval
        )
        self._logouts = SharedLogout(self)
        self._fallback = Outage(
            config.retry_interval, config.outage_ttl, self._logouts.deliver, FAULTS
        )
        # Present without a lease too: a logout made here waits for the replicas that hold one.
        self._first = FirstLevel(
            client,
            self._schema.fleet,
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
        self._exchanges = SharedExchange(self)
        self._reset_state()
        self._stats = {"hits": 0, "exchanges": 0, "refused": 0, "fallbacks": 0}
        _live.add(self)
        if isinstance(self._schema, ClusterSchema):
            # The epoch under the lease, so that a hit reads one slot only.
            self._schema.remembered = self._first.remembered_epoch
            health = ClusterHealth(client, self._schema, self._sealer, config.allow_eviction)
            health.rejoined = self._first.forget_epoch
            bind_cluster(client, health, bounded_class)
        else:
            bind(client, Health(self._schema, self._sealer, config.allow_eviction))
        try:  # the checks of a first connection; an outage from the start is no refusal
            ping_all(client)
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
        for a private CA). `cluster=True`: `url` names one node of a Redis Cluster, and the
        others go to `redis.cluster.RedisCluster`. The secrets are read first: without one
        nothing is started."""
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
        self._refused.reset()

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
        timed = metrics.lookups_timed()
        started = time.perf_counter() if timed else 0.0
        try:
            opened, generation, epoch = self._read_valid(key)
        except Unreadable:
            return None, None
        except self._errors as exc:
            self._fallback.went_down(exc)
            return self._local_lookup(key), None
        if timed:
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
        return self._exchanges.miss(session_id, alias, key, local)

    # logout ----------------------------------------------------------------------------------

    def forget(self, session_id: str) -> None:
        """Drop every token of one session on every replica, also one being fetched now: a
        call that starts after this returns exchanges anew."""
        self._logouts.forget(session_id)

    def clear(self) -> None:
        """Drop every token on every replica, also those being fetched now."""
        self._logouts.clear()
