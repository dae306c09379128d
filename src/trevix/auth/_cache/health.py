"""What a replica checks of every connection it opens to Redis, before any command of its own
runs there: that Redis cannot evict what a logout wrote, whether it is the same Redis process
as before (a restart, a restore from a snapshot or a failover may have lost writes: treated as
a clear()), what of it is not durable, whether this replica's secret is the fleet's, and
whether it names keys as the fleet does (its digest secret)."""

from __future__ import annotations

import logging
import threading
import time
from functools import partial
from typing import Any

from trevix.auth._cache.redis_lock import ms
from trevix.auth._cache.rotation import check_digests
from trevix.auth._cache.schema import Schema, fresh
from trevix.auth._cache.seal import InvalidSeal, Sealer
from trevix.auth.exceptions import SharedCacheError

__all__ = ["Health", "process_of"]

log = logging.getLogger("trevix.auth.shared_cache")

# How long the fleet's canary lives without a replica of the same secret renewing it: after
# a change of the whole fleet's secret, new replicas may warn for that long.
CANARY_TTL = 3600.0


def _flat(reply: Any) -> list[Any]:
    """CONFIG GET's answer as a flat list (a map in RESP3, pairs in RESP2)."""
    if isinstance(reply, dict):
        return [item for pair in reply.items() for item in pair]
    return list(reply) if isinstance(reply, (list, tuple)) else []


def process_of(info: dict[str, str]) -> str | None:
    """Which Redis primary answers, from its INFO: its process (`run_id`) and the history it
    holds (`master_replid`, made anew at each promotion). A process that was a replica and is
    a primary again holds a history of its own since, which may lack what the primary of the
    meantime took: it counts as a process not seen before."""
    run_id = info.get("run_id")
    if not run_id:
        return None
    history = info.get("master_replid")
    return f"{run_id}:{history}" if history else run_id


class Health:
    """The checks of one backend; `allow_eviction` accepts a `maxmemory-policy` other than
    `noeviction` (then a logged-out session may come back while its tokens live)."""

    # KEYS: the run marker, the epoch. ARGV: this Redis's process_of(), a fresh epoch. 1 when
    # another Redis process had been seen, 2 when none had (a new or emptied Redis): the
    # epoch is then made anew.
    MARK = """
local seen = redis.pcall('GET', KEYS[1])
if seen == ARGV[1] then return 0 end
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('SET', KEYS[2], ARGV[2])
redis.call('SET', KEYS[1], ARGV[1])
if seen then return 1 end
return 2
"""

    def __init__(self, schema: Schema, sealer: Sealer, allow_eviction: bool) -> None:
        self._schema = schema
        self._sealer = sealer
        self._allow_eviction = allow_eviction
        self._lock = threading.Lock()
        self._warned: set[str] = set()
        self._persistence_checked = False

    def _warn(self, condition: str, message: str, *args: object) -> None:
        with self._lock:
            if condition in self._warned:
                return
            self._warned.add(condition)
        log.warning(message, *args)

    def __call__(self, connection: Any) -> None:
        """Check a connection whose handshake is done; SharedCacheError when this Redis is
        not to be used."""
        info = self._info(connection)
        if info is not None:
            self._eviction(info)
            self._persistence(connection, info)
            self._restart(connection, info)
        self._canary(connection)
        check_digests(partial(self._command, connection), self._schema.digests_key, self._sealer)

    @staticmethod
    def _command(connection: Any, *args: object) -> Any:
        connection.send_command(*args)
        return connection.read_response()

    def _info(self, connection: Any) -> dict[str, str] | None:
        try:
            reply = self._command(connection, "INFO")
        except Exception as exc:
            if type(exc).__name__ != "ResponseError":
                raise
            self._warn(
                "no-info",
                "shared token cache: Redis refuses INFO (%s); its eviction policy and its "
                "restarts cannot be checked",
                type(exc).__name__,
            )
            return None
        if isinstance(reply, bytes):
            reply = reply.decode("utf-8", "replace")
        if not isinstance(reply, str):
            raise TypeError(f"INFO answered with {type(reply).__name__}, not text")
        fields: dict[str, str] = {}
        for line in reply.splitlines():
            name, sep, value = line.partition(":")
            if sep and not name.startswith("#"):
                fields[name.strip()] = value.strip()
        return fields

    def _eviction(self, info: dict[str, str]) -> None:
        policy = info.get("maxmemory_policy", "noeviction")
        if policy == "noeviction":
            return
        if not self._allow_eviction:
            raise SharedCacheError(
                f"Redis's maxmemory-policy is {policy}: it can evict the keys that record "
                f"logouts, which would bring logged-out sessions back. Set maxmemory-policy "
                f"noeviction (CONFIG SET maxmemory-policy noeviction, and in redis.conf), or "
                f"pass allow_eviction=True to accept that risk"
            )
        self._warn(
            "eviction",
            "shared token cache: Redis's maxmemory-policy is %s (accepted with "
            "allow_eviction=True): an evicted logout record is detected only while a token "
            "of that session is still stored",
            policy,
        )

    def _persistence(self, connection: Any, info: dict[str, str]) -> None:
        with self._lock:
            if self._persistence_checked:
                return
            self._persistence_checked = True
        if info.get("aof_enabled", "0") != "1":
            lost = (
                "Redis keeps its data only in memory or in snapshots (appendonly no): a "
                "restart loses what was written since the last snapshot"
            )
        else:
            try:  # CONFIG may be refused (a managed Redis): then AOF alone is known
                reply = self._command(connection, "CONFIG", "GET", "appendfsync")
            except Exception as exc:
                if type(exc).__name__ != "ResponseError":
                    raise
                return
            values = [v.decode() if isinstance(v, bytes) else str(v) for v in _flat(reply)]
            if "always" in values or "appendfsync" not in values:
                return
            fsync = values[values.index("appendfsync") + 1]
            lost = (
                f"Redis writes its log to disk on its own schedule (appendfsync {fsync}): a "
                f"crash loses up to the last second or more of writes"
            )
        self._warn(
            "persistence",
            "shared token cache: %s. A restart is treated as clear(): every user's token is "
            "exchanged anew after one",
            lost,
        )

    def _restart(self, connection: Any, info: dict[str, str]) -> None:
        process = process_of(info)
        if process is None:
            return
        schema = self._schema
        started = self._command(
            connection, "EVAL", self.MARK, 2, schema.run_key, schema.epoch_key, process, fresh()
        )
        if started == 1:
            log.warning(
                "shared token cache: a Redis process not seen before answers (a restart, a "
                "restore or a failover; it may have lost writes): every stored token is "
                "dropped and exchanged anew"
            )

    def _canary(self, connection: Any) -> None:
        """The fleet's canary: made by the first replica, opened by every other one."""
        name = self._schema.canary_key
        try:
            raw = self._command(connection, "GET", name)
        except Exception as exc:
            if type(exc).__name__ != "ResponseError":
                raise
            raw = None  # not a text value (WRONGTYPE): not one of ours, made anew
            self._command(connection, "DEL", name)
        if raw is None:
            sealed = self._sealer.seal(name, 0, 0, time.time(), "canary")
            self._command(connection, "SET", name, sealed, "NX", "PX", ms(CANARY_TTL))
            return
        try:
            self._sealer.open(name, raw)
        except InvalidSeal:
            self._warn(
                "canary",
                "shared token cache: this replica's secret is not the one the other replicas "
                "use (the canary they sealed does not open here): it shares no tokens with "
                "them. Give every replica the same secret (TREVIX_CACHE_SECRET_FILE)",
            )
            return
        if not self._sealer.sealed_here(raw):
            # Sealed under a secret that no longer seals (a rotation): sealed anew, so that
            # the replicas that will hold only the new secret open it too.
            sealed = self._sealer.seal(name, 0, 0, time.time(), "canary")
            self._command(connection, "SET", name, sealed, "XX", "PX", ms(CANARY_TTL))
            return
        self._command(connection, "PEXPIRE", name, ms(CANARY_TTL))
