"""The Redis-backed session cache on a real Redis Cluster (3 primaries, each with a replica,
on loopback): one exchange per user and system across processes, logout and clear() reaching
every replica, and a primary lost under load costing exchanges, never a wrong token."""

from __future__ import annotations

import os
import time
from types import SimpleNamespace

import pytest

from trevix_dev import dev_systems, exchanges, owner
from trevix_redis import LEASE, REDIS_CLI, REDIS_SERVER, RedisCluster, served, serving

pytest.importorskip("redis", reason="the [redis] extra (redis-py) is not installed")
pytest.importorskip("cryptography", reason="the [redis] extra (cryptography) is not installed")
if REDIS_SERVER is None:
    pytest.skip("redis-server is not installed", allow_module_level=True)
if REDIS_CLI is None:
    # A server asked for by name is meant to be tested, its cluster too.
    message = f"no command-line client beside {REDIS_SERVER} to make a cluster"
    if os.environ.get("TREVIX_REDIS_SERVER"):
        raise RuntimeError(f"TREVIX_REDIS_SERVER={os.environ['TREVIX_REDIS_SERVER']}: {message}")
    pytest.skip(message, allow_module_level=True)

import redis.cluster  # noqa: E402

from trevix.auth import SessionTokenCache  # noqa: E402

pytestmark = pytest.mark.usefixtures("cache_env")

# What every replica here is given: the cluster, and a lease short enough to wait out.
ON_CLUSTER = {"cluster": True, "lease_ttl": LEASE, "retry_interval": 0.2}


@pytest.fixture
def cluster():
    # A cluster of its own for each test: on one that had lost a primary, even with the node
    # restarted and every key flushed, a replica made later did not always remember the epoch
    # within 10 s.
    with RedisCluster(primaries=3, replicas_each=1) as made:
        yield made


@pytest.fixture
def fleet(cluster, dev, replicas):
    """8 users; `here`, a replica that exchanged their "mirel" tokens (`old`); `procs`, 2
    replicas in processes of their own that answer those tokens again and again from their
    first levels until `served()` stops them (killed at the end if a test did not)."""
    users = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(8)}
    here = replicas(cluster.url, dev_systems(dev), **ON_CLUSTER)
    old = {s: here.get_token(s, "mirel") for s in users}
    procs = [serving(cluster.url, dev_systems(dev), list(users), **ON_CLUSTER) for _ in range(2)]
    yield SimpleNamespace(users=users, sessions=list(users), here=here, old=old, procs=procs)
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)


def logged_out_everywhere(results, dev, users, before, returned) -> None:
    """Every token served went to its own user, and no call that started after a session's
    logout returned (`returned`) received a token exchanged before it began (`before`)."""
    for result in results:
        for session, spans in result["served"].items():
            assert all(owner(dev, jwt) == (users[session], "mirel") for jwt in spans)
            for jwt in before.get(session, ()):
                if jwt in spans:
                    assert spans[jwt][1] < returned[session]


def log_out(cache: SessionTokenCache, sessions: list[str], logout: str):
    """Log `sessions` out ("forget" one by one, or "clear"): (the tokens each had just before,
    when each logout returned)."""
    before = {s: {cache.get_token(s, "mirel")} for s in sessions}
    returned = {}
    if logout == "forget":
        for session in sessions:
            cache.forget(session)
            returned[session] = time.monotonic()  # the same clock as the replicas'
    else:
        cache.clear()
        returned = dict.fromkeys(sessions, time.monotonic())
    assert cache.shared._fallback.pending() == 0  # taken by Redis, not recorded for later
    return before, returned


@pytest.mark.parametrize("logout", ["forget", "clear"])
def test_hits_and_logouts_across_replicas_on_a_cluster(fleet, dev, logout):
    assert exchanges(dev) == 8  # the replicas found every token in the cluster
    before, returned = log_out(
        fleet.here, fleet.sessions[::2] if logout == "forget" else fleet.sessions, logout
    )
    time.sleep(0.5)
    results = [served(proc) for proc in fleet.procs]
    logged_out_everywhere(results, dev, fleet.users, before, returned)
    for result in results:
        assert result["stats"]["first_level_hits"] > 1000
        for session in set(fleet.sessions) - set(returned):
            assert list(result["served"][session]) == [fleet.old[session]]
    # One new token per session logged out, for everyone.
    assert exchanges(dev) == 8 + len(returned)


def remembered(first, timeout: float = 30.0):
    """The epoch `first` remembers, once it does (None if it did not within `timeout`)."""
    deadline = time.monotonic() + timeout
    while first.remembered_epoch() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return first.remembered_epoch()


def test_a_clear_reaches_a_replica_that_remembers_the_epoch_and_one_that_does_not(
    cluster, dev, replicas
):
    """Without a lease the epoch is read beside the token (from its own primary); with one,
    the remembered epoch spares that read, and a clear() elsewhere still ends the token."""
    session = dev.create_session(user="ada")[0]
    lone = replicas(cluster.url, dev_systems(dev), **dict(ON_CLUSTER, lease_ttl=0))
    held = replicas(cluster.url, dev_systems(dev), **dict(ON_CLUSTER, lease_ttl=60))
    old = lone.get_token(session, "mirel")
    assert held.get_token(session, "mirel") == old
    first = held.shared._first
    assert remembered(first) is not None
    # As if the table of leases had been started long ago: no lease it could miss is left,
    # and the clear() waits for the acknowledgement alone.
    admin = redis.cluster.RedisCluster.from_url(cluster.url)
    admin.hset("trevix:{fleet}:leases:since", "born", 0)
    started = time.monotonic()
    lone.clear()
    assert time.monotonic() - started < 30
    # The announcement was heard before clear() returned: the epoch forgotten, or read anew.
    assert first.remembered_epoch() in (None, int(admin.get("trevix:{fleet}:epoch")))
    admin.close()
    for cache in (lone, held):
        new = cache.get_token(session, "mirel")
        assert new != old and owner(dev, new) == ("ada", "mirel")
    assert exchanges(dev) == 2


def test_the_remembered_epoch_outlives_new_connections_and_is_read_again_after_a_clear(
    cluster, dev, replicas
):
    """A lease of 600 s is renewed every 200 s: the epoch must not wait for that renewal."""
    session = dev.create_session(user="ada")[0]
    held = replicas(cluster.url, dev_systems(dev), **dict(ON_CLUSTER, lease_ttl=600))
    lone = replicas(cluster.url, dev_systems(dev), **dict(ON_CLUSTER, lease_ttl=0))
    old = held.get_token(session, "mirel")
    first, client = held.shared._first, held.shared._client
    epoch = remembered(first)
    assert epoch is not None
    # More connections to the primaries it already knows, as threads that meet there open
    # them: nothing changed, nothing is forgotten.
    for node in client.get_primaries():
        pool = client.get_redis_connection(node).connection_pool
        taken = [pool.get_connection() for _ in range(3)]
        for connection in taken:
            pool.release(connection)
    assert first.remembered_epoch() == epoch
    assert held.get_token(session, "mirel") == old
    client.hset("trevix:{fleet}:leases:since", "born", 0)  # no lease the table could miss
    lone.clear()
    # Read again at once, not at the next renewal: the new epoch, never the one before.
    assert first.remembered_epoch() in (None, int(client.get("trevix:{fleet}:epoch")))
    assert remembered(first) == int(client.get("trevix:{fleet}:epoch")) != epoch
    new = held.get_token(session, "mirel")
    assert new != old and owner(dev, new) == ("ada", "mirel")


@pytest.mark.parametrize(
    "whose, how",
    [
        ("a session's", "kill"),
        ("the fleet's", "kill"),
        ("a session's", "hand_over"),
        ("the fleet's", "hang"),
    ],
)
def test_a_primary_lost_under_load_serves_no_stale_or_foreign_token(
    cluster, dev, fleet, whose, how
):
    if whose == "the fleet's":
        victim = cluster.primary_of("trevix:{fleet}:epoch")
    else:
        shared = fleet.here.shared
        victim = cluster.primary_of(
            shared._schema.generation_key(shared._key(fleet.sessions[0], "mirel")[0])
        )
    counted = exchanges(dev)
    getattr(cluster, how)(victim)  # kill -9, CLUSTER FAILOVER on its replica, DEBUG SLEEP
    time.sleep(3 * LEASE)  # the replicas back on the cluster, past the failover
    before, returned = log_out(fleet.here, fleet.sessions[::2], "forget")
    for session in before:
        before[session].add(fleet.old[session])
    time.sleep(0.5)
    results = [served(proc) for proc in fleet.procs]
    logged_out_everywhere(results, dev, fleet.users, before, returned)
    # The bound: while a primary is lost each replica exchanges by itself, once per session
    # each time it leaves Redis (counted as it happened: a slow machine can make a replica
    # leave more than once); beyond those, the new primary counts as a clear() (one more for
    # each session, across the fleet), each logout one, and at most one more per session
    # for an exchange made under the fleet's lock whose token the lost primary never took.
    alone = fleet.here.shared.stats["fallbacks"] + sum(r["stats"]["fallbacks"] for r in results)
    assert alone <= 3 * 3 * len(fleet.sessions)  # each of the 3 replicas leaving 3 times at most
    assert exchanges(dev) - counted - alone <= 2 * len(fleet.sessions) + len(returned)


def test_a_connection_made_to_learn_the_layout_is_checked_before_it_carries_a_read(
    cluster, dev, replicas
):
    """The client keeps in a node's pool the connection it asked the layout on, which was not
    checked then (a command of ours would have waited on the layout). After a failback, a read
    sent on it must not skip the check that counts the returning primary as a clear()."""
    session = dev.create_session(user="ada")[0]
    cache = replicas(cluster.url, dev_systems(dev), **dict(ON_CLUSTER, lease_ttl=0))
    shared = cache.shared
    first = cluster.primary_of(shared._schema.generation_key(shared._key(session, "mirel")[0]))
    second = cluster.replica_of(first)
    old = cache.get_token(session, "mirel")
    cluster.hand_over(first)
    time.sleep(3 * LEASE)
    assert cache.get_token(session, "mirel") != old  # the new primary counted as a clear()
    held = cache.get_token(session, "mirel")
    cluster.hand_over(second)  # and back
    time.sleep(3 * LEASE)
    client = shared._client
    client.nodes_manager.initialize()  # learns the failback: the node's old connections go
    pool = client.get_node(host="127.0.0.1", port=first.port).redis_connection.connection_pool
    for _ in range(200):  # until the layout was asked of that node, on a connection kept
        if any(c._sock is not None for c in pool._available_connections):
            break
        client.nodes_manager.initialize()
    else:
        pytest.skip("the client never asked this node for the layout")
    new = cache.get_token(session, "mirel")
    assert new not in (old, held) and owner(dev, new) == ("ada", "mirel")


@pytest.mark.parametrize("whose", ["a session's", "the fleet's"])
def test_a_primary_that_fails_back_counts_as_a_clear_for_every_replica(
    cluster, dev, replicas, whose
):
    """A primary handed over to its replica and then back keeps its process, but not what was
    written on the other one meanwhile (a logout there may not have reached it): back as a
    primary it is a process not met before, also through the connections a replica kept open
    to it while it was a replica. The replicas here read every token from Redis (a first
    level drops its copy of a session at its logout: what it still holds was never logged
    out)."""
    users = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(4)}
    sessions = list(users)
    fleet = [
        replicas(cluster.url, dev_systems(dev), **dict(ON_CLUSTER, lease_ttl=0)) for _ in range(2)
    ]
    shared = fleet[0].shared
    first = (
        cluster.primary_of("trevix:{fleet}:epoch")
        if whose == "the fleet's"
        else cluster.primary_of(shared._schema.generation_key(shared._key(sessions[0], "mirel")[0]))
    )
    second = cluster.replica_of(first)
    cluster.hand_over(first)  # its replica takes over; every replica counts that as a clear()
    time.sleep(3 * LEASE)
    before = {s: {cache.get_token(s, "mirel") for cache in fleet} for s in sessions}
    assert all(len(tokens) == 1 for tokens in before.values())
    counted = exchanges(dev)
    cluster.hand_over(second)  # and back: `first` is a primary again, the same process
    time.sleep(3 * LEASE)
    for session in sessions:
        for cache in fleet:
            token = cache.get_token(session, "mirel")
            assert token not in before[session]
            assert owner(dev, token) == (users[session], "mirel")
    # The fleet exchanges each session once for the clear(), each replica once more at most
    # while it is between the two primaries.
    assert exchanges(dev) - counted <= len(fleet) * len(sessions) + len(sessions)
