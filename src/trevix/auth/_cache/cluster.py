"""The shared cache on a Redis Cluster.

A session's keys share the hash tag of its digest (`{S}`), so every script on them stays in
one slot, as on one Redis. The keys of the whole fleet (the epoch, the run markers, the canary,
the table of leases and the number of the last logout) share a hash tag of their own,
`{prefix}{fleet}:`, so that the lease's scripts, which read several of them, stay in one
slot too; those keys live on one primary.

A read of a token needs the session's generation and the epoch. The generation lies beside
the token (one MGET); the epoch is taken from the first level, which remembers the one its
last renewal read for as long as its lease holds and no clear() was announced since (a
clear() waits for every lease before it returns, see trevix.auth._cache.lease). Without that
(no lease yet, `lease_ttl=0`, a clear() just heard of) the epoch is read in the same pipeline,
from its own primary, in parallel.

Restarts and failovers are decided per primary: each connection to a primary is checked
before any command of ours runs on it, and a primary whose process (`run_id` and replication
id, see process_of) was not seen as a primary before may have lost writes (a failover to a
replica that had not copied them, a failback, a restart from an older snapshot): it counts
as a clear(), made at once in the fleet's slot, and this replica reads the epoch from Redis
again. The processes seen as primaries are kept in a set in the fleet's slot; a replica never
is, so a promotion always counts (also a failback: the replication id is made anew).

Announcements use the cluster's ordinary pub/sub, which every node forwards to every other:
a subscriber on any node hears a logout published on any node.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from functools import partial
from typing import Any

from trevix.auth._cache.health import Health, process_of
from trevix.auth._cache.redis_lock import ms
from trevix.auth._cache.rotation import check_digests
from trevix.auth._cache.schema import Schema, fresh, log

__all__ = [
    "ClusterHealth",
    "ClusterSchema",
    "bind_cluster",
    "connect_cluster",
    "is_cluster",
    "ping_all",
]

_FLEET_TAG = "{fleet}"
_MAX_PRIMARIES_SEEN = 256


def is_cluster(client: Any) -> bool:
    try:
        from redis.cluster import RedisCluster
    except ImportError:  # pragma: no cover - redis-py without its cluster client
        return False
    return isinstance(client, RedisCluster)


def ping_all(client: Any) -> None:
    """Reach every primary (of a cluster; else the one Redis), so that each is checked now:
    a primary first met later, under load, would count as one not seen before."""
    if is_cluster(client):
        client.ping(target_nodes=client.PRIMARIES)
    else:
        client.ping()


def connect_cluster(url: str, settings: dict[str, Any]) -> Any:
    """A cluster client that learns the cluster from the node at `url`. A command whose
    primary is gone is sent once more, once the client learnt the layout anew: the first
    command after a failover would fail otherwise, and make this replica leave Redis."""
    from redis.backoff import NoBackoff
    from redis.cluster import RedisCluster
    from redis.retry import Retry

    settings = {**settings, "retry": Retry(NoBackoff(), 1)}
    return RedisCluster.from_url(url, **settings)


class ClusterSchema(Schema):
    """The key names and reads of one prefix on a cluster."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.direct = None  # a read goes where its slot lies: through the cluster client
        self.remembered: Callable[[], int | None] = lambda: None
        self.met = 0  # raised once a primary process not met before is marked
        self.runs_key = f"{self.fleet}runs"

    @staticmethod
    def fleet_prefix(prefix: str) -> str:
        return f"{prefix}{_FLEET_TAG}:"

    def fetch(self, name: str, generation_key: str) -> list[Any]:
        while True:
            met = self.met
            epoch = self.remembered()
            if epoch is not None:
                found = [*self.client.mget(name, generation_key), str(epoch).encode()]
            else:
                with self.client.pipeline(transaction=False) as pipe:
                    pipe.execute_command("MGET", name, generation_key)
                    pipe.get(self.epoch_key)
                    (raw, generation), epoch_raw = pipe.execute()
                found = [raw, generation, epoch_raw]
            if self.met == met:
                return found
            # A primary process not met before was checked meanwhile (the read may have been
            # sent on to it): the epoch taken may predate the clear() that process counts as.

    def deliver(self, forgets: list[str], clear: bool) -> None:
        # Back to the cluster only once every primary answers and the cluster serves every
        # slot: in the middle of a failover it would be left again at the next command,
        # and each time costs every session an exchange by this replica alone.
        from redis.exceptions import ClusterDownError

        client = self.client
        client.nodes_manager.initialize()  # the layout as the cluster sees it now
        for node in client.get_primaries():
            info = client.get_redis_connection(node).execute_command("CLUSTER INFO")
            if isinstance(info, bytes):
                info = info.decode("ascii", "replace")
            ok = info.get("cluster_state") == "ok" if isinstance(info, dict) else None
            if not ok and "cluster_state:ok" not in str(info):
                raise ClusterDownError("the cluster does not serve every slot")
        super().deliver(forgets, clear)

    def guarded_keys(self, key: tuple[str, str]) -> list[str]:
        # The epoch lies in another slot: a token written under an epoch that a clear()
        # raised meanwhile is dead on every read all the same.
        return [self.value_key(key), self.generation_key(key[0])]

    def _raise_batch(self, sessions: list[str]) -> None:
        # A cluster's pipeline does not load scripts on every node: the script's text.
        with self.client.pipeline(transaction=False) as pipe:
            for session in sessions:
                pipe.execute_command(
                    "EVAL", self.RAISE, 1, self.generation_key(session),
                    ms(self.generation_ttl), fresh(),
                )  # fmt: skip
            pipe.execute()


class ClusterHealth(Health):
    """The checks of each connection to a cluster's node. `rejoined()` is told when this
    replica meets a primary process it had not met before, or makes a fresh epoch itself:
    the epoch is read from Redis again. A further connection to a process already met tells
    nothing new (the epoch that process's marking made was read after the first one), and
    forgetting the epoch there would cost every hit a read of the epoch's own slot until the
    next renewal."""

    # KEYS: the primaries seen, the run marker, the epoch. ARGV: this primary's process_of(), a
    # fresh epoch. 0 seen before; 1 a primary not seen before, 2 the first one ever (or the
    # fleet's slot was emptied): the epoch is made anew for both.
    MARK = """
if redis.call('TYPE', KEYS[1]).ok ~= 'set' then redis.call('DEL', KEYS[1]) end
if redis.call('SISMEMBER', KEYS[1], ARGV[1]) == 1 then return 0 end
local seen = redis.call('SCARD', KEYS[1])
if seen >= tonumber(ARGV[3]) then redis.call('DEL', KEYS[1]) end
redis.call('SADD', KEYS[1], ARGV[1])
redis.call('DEL', KEYS[2], KEYS[3])
redis.call('SET', KEYS[3], ARGV[2])
redis.call('SET', KEYS[2], ARGV[1])
if seen > 0 then return 1 end
return 2
"""

    def __init__(self, client: Any, schema: ClusterSchema, *args: Any) -> None:
        super().__init__(schema, *args)
        self._client = client
        self._cluster_schema = schema
        self.rejoined: Callable[[], None] = lambda: None
        self._mark = client.register_script(self.MARK)
        self._met: set[str] = set()  # the primary processes this replica connected to

    def _mark_keys(self) -> list[str]:
        schema = self._cluster_schema
        return [schema.runs_key, schema.run_key, schema.epoch_key]

    def _owns_fleet(self, connection: Any) -> bool:
        """Whether this connection's node serves the fleet's slot now."""
        from redis.exceptions import ResponseError

        try:
            self._command(connection, "EXISTS", self._schema.epoch_key)
        except ResponseError:  # MOVED: another primary serves it
            return False
        return True

    def __call__(self, connection: Any) -> None:
        fleet = self._owns_fleet(connection)
        info = self._info(connection)
        if info is not None:
            self._eviction(info)
            self._persistence(connection, info)
            self._primary(connection, info, fleet)
        if fleet:  # the canary and the digests' mark lie in the fleet's slot
            self._canary(connection)
            check_digests(
                partial(self._command, connection), self._schema.digests_key, self._sealer
            )

    def _primary(self, connection: Any, info: dict[str, str], fleet: bool) -> None:
        process = process_of(info)
        if process is None or info.get("role") != "master":
            return  # no command of ours goes to a replica
        args = [process, fresh(), _MAX_PRIMARIES_SEEN]
        if fleet:
            started = self._command(
                connection, "EVAL", self.MARK, 3, *self._mark_keys(), *args
            )  # fmt: skip
        elif _refreshing.depth:
            # A connection made while the client learns the cluster's layout is for that
            # question (a command of ours here would wait on the layout being learnt). The
            # client may keep it in the node's pool afterwards: it is made again, and
            # checked, before the first command sent on it once the layout is learnt.
            connection._trevix_recheck = _refreshed
            return
        else:
            started = self._mark(keys=self._mark_keys(), args=args)
        with self._lock:
            met = process in self._met and not started
            if not met:
                if len(self._met) >= _MAX_PRIMARIES_SEEN:
                    self._met.clear()
                self._met.add(process)
        if not met:
            self._cluster_schema.met += 1
            self.rejoined()
        if started == 1:
            log.warning(
                "shared token cache: a Redis primary not seen before answers (a restart, a "
                "restore or a failover; it may have lost writes): every stored token is "
                "dropped and exchanged anew"
            )


class _Owners:
    """Which node serves which slot, as a cluster client learns it. A connection is checked
    once, when it is made, and a node's pool keeps its connections whatever the node's role:
    a node that stopped serving a slot (it may have become a replica) and later serves one
    again (a failback: a primary again, that may lack what was written meanwhile) is reached
    through new connections from then on, each checked. Other nodes keep theirs."""

    def __init__(self, manager: Any) -> None:
        self._manager = manager
        self._lock = threading.Lock()
        self._demoted: set[str] = set()

    def owners(self, slot: int | None) -> dict[int, str]:
        cache = self._manager.slots_cache
        slots = list(cache) if slot is None else [slot]
        found = {}
        for each in slots:
            nodes = cache.get(each)
            if nodes:
                found[each] = nodes[0].name
        return found

    def learnt(self, before: dict[int, str], slot: int | None) -> None:
        after = self.owners(slot)
        losing = {name for each, name in before.items() if after.get(each) != name}
        taking = {name for each, name in after.items() if before.get(each) != name}
        with self._lock:
            self._demoted |= losing - taking
            renewed = taking & self._demoted
            self._demoted -= renewed
            if len(self._demoted) > _MAX_PRIMARIES_SEEN:
                self._demoted.clear()
        for name in renewed:
            node = self._manager.nodes_cache.get(name)
            redis_client = getattr(node, "redis_connection", None)
            if redis_client is not None:
                redis_client.connection_pool.disconnect()


class _Refreshing(threading.local):
    depth = 0


_refreshing = _Refreshing()


def _refreshed() -> bool:
    return not _refreshing.depth


def bind_cluster(client: Any, hook: Callable[[Any], None], bounded: Callable[[type], type]) -> None:
    """Make every connection of the cluster client `client`, to each node it knows now or
    learns later, bounded per command by `bounded(connection class)` and checked by
    `hook(connection)` once its handshake is done; connections already open are made again."""
    from redis.connection import Connection

    previous = client.user_on_connect_func

    def on_connect(connection: Any) -> None:
        if not getattr(type(connection), "_trevix_bounded", False):
            # Made by a pool the client set up on its own (a node's, learnt while the
            # layout was asked): bounded, and rechecked when told, as every other one.
            connection.__class__ = bounded(type(connection))
        if previous is not None:
            previous(connection)
        hook(connection)

    client.user_on_connect_func = on_connect
    manager = client.nodes_manager
    kwargs = manager.connection_kwargs
    kwargs["connection_class"] = bounded(kwargs.get("connection_class", Connection))
    initialize = manager.initialize

    def refresh(*args: Any, **options: Any) -> Any:
        _refreshing.depth += 1
        try:
            return initialize(*args, **options)
        finally:
            _refreshing.depth -= 1

    owners = _Owners(manager)

    def promoting(learn: Callable[..., Any], slot: Callable[..., int | None]) -> Callable[..., Any]:
        def learning(*args: Any, **options: Any) -> Any:
            before = owners.owners(slot(*args, **options))
            try:
                return learn(*args, **options)
            finally:
                owners.learnt(before, slot(*args, **options))

        return learning

    def every_slot(*args: Any, **options: Any) -> None:
        return None

    def moved_slot(*args: Any, **options: Any) -> int | None:
        return getattr(args[0], "slot_id", None) if args else None  # else every slot

    manager.initialize = promoting(refresh, every_slot)
    for name in ("move_slot", "_update_moved_slots"):  # MOVED, by redis-py's version
        if hasattr(manager, name):
            setattr(manager, name, promoting(getattr(manager, name), moved_slot))
    for node in list(manager.nodes_cache.values()):
        redis_client = node.redis_connection
        if redis_client is not None:
            pool = redis_client.connection_pool
            pool.connection_class = bounded(pool.connection_class)
            pool.disconnect()
