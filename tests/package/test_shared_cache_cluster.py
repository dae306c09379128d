"""The Redis-backed session cache on a real Redis Cluster (3 primaries, each with a replica,
on loopback): one exchange per user and system across processes, logout and clear() reaching
every replica, and a primary lost under load costing exchanges, never a wrong token."""

from __future__ import annotations

import json
import secrets
import time

import pytest

from trevix_redis import REDIS_CLI, REDIS_SERVER, RedisCluster, start_replica

pytest.importorskip("redis", reason="the [redis] extra (redis-py) is not installed")
pytest.importorskip("cryptography", reason="the [redis] extra (cryptography) is not installed")
if REDIS_SERVER is None or REDIS_CLI is None:
    pytest.skip("redis-server and redis-cli are needed for a cluster", allow_module_level=True)

import redis.cluster  # noqa: E402

from trevix.auth import SessionTokenCache  # noqa: E402
from trevix.auth.shared_cache import RedisTokens  # noqa: E402
from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt  # noqa: E402
from trevix_fakes import LeanRegistry, LeanStore  # noqa: E402

SYSTEMS = ["mirel", "vantor"]
SECRET = secrets.token_hex(32)
LEASE = 1.0


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("TREVIX_CACHE_SECRET", SECRET)
    monkeypatch.delenv("TREVIX_CACHE_SECRET_FILE", raising=False)


@pytest.fixture
def cluster():
    with RedisCluster(primaries=3, replicas_each=1) as made:
        yield made


@pytest.fixture
def dev():
    with DevServer() as srv:
        yield srv


def dev_systems(dev: DevServer) -> list[dict]:
    return [
        {"alias": a, "system_key": a, "url": dev.system_url(a), "token_endpoint": TOKEN_ENDPOINT}
        for a in SYSTEMS
    ]


def exchanges(dev: DevServer) -> int:
    return sum(dev.stats()["requests"].values())


def owner(dev: DevServer, jwt: str) -> tuple[str, str]:
    claims = decode_jwt(jwt, dev.key)
    return claims["sub"], claims["aud"]


@pytest.fixture
def replicas(tm_mod):
    """replica(url, systems, **options): a SessionTokenCache over its own RedisTokens on the
    cluster; all closed at the end."""
    made: list[RedisTokens] = []

    def make(url: str, systems: list[dict], **options) -> SessionTokenCache:
        options.setdefault("retry_interval", 0.2)
        shared = RedisTokens.from_url(url, cluster=True, **options)
        made.append(shared)
        manager = tm_mod.TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems))
        return SessionTokenCache(manager, shared=shared)

    yield make
    for shared in made:
        shared.close()


def serving(url: str, dev: DevServer, sessions: list[str], **options):
    """A replica in a process of its own that answers the sessions' "mirel" tokens again and
    again (from its first level while it holds its lease) until `served()` stops it."""
    options.update(cluster=True, lease_ttl=LEASE)
    options.setdefault("retry_interval", 0.2)
    job = {"sessions": sessions, "aliases": ["mirel"], "threads": 2}
    proc = start_replica(
        dict(redis=url, systems=dev_systems(dev), calls=[], loop=job, options=options)
    )
    assert proc.stdout is not None
    ready = json.loads(proc.stdout.readline())
    assert ready["ready"]["first_level_hits"] > 0
    return proc


def served(proc) -> dict:
    """{session: {jwt: [first, last start of a call that received it]}}, after stopping."""
    out, _ = proc.communicate("stop\n", timeout=60)
    assert proc.returncode == 0, out[-2000:]
    result = json.loads(out.splitlines()[-1])
    assert result["failures"] == []
    return result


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
def test_hits_and_logouts_across_replicas_on_a_cluster(cluster, dev, replicas, logout):
    users = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(8)}
    sessions = list(users)
    here = replicas(cluster.url, dev_systems(dev), lease_ttl=LEASE)
    old = {s: here.get_token(s, "mirel") for s in sessions}
    procs = [serving(cluster.url, dev, sessions) for _ in range(2)]
    assert exchanges(dev) == 8  # the replicas found every token in the cluster
    before, returned = log_out(here, sessions[::2] if logout == "forget" else sessions, logout)
    time.sleep(0.5)
    results = [served(proc) for proc in procs]
    logged_out_everywhere(results, dev, users, before, returned)
    for result in results:
        assert result["stats"]["first_level_hits"] > 1000
        for session in set(sessions) - set(returned):
            assert list(result["served"][session]) == [old[session]]
    # One new token per session logged out, for everyone.
    assert exchanges(dev) == 8 + len(returned)


def test_a_clear_reaches_a_replica_that_remembers_the_epoch_and_one_that_does_not(
    cluster, dev, replicas
):
    """Without a lease the epoch is read beside the token (from its own primary); with one,
    the remembered epoch spares that read, and a clear() elsewhere still ends the token."""
    session = dev.create_session(user="ada")[0]
    lone = replicas(cluster.url, dev_systems(dev), lease_ttl=0)
    held = replicas(cluster.url, dev_systems(dev), lease_ttl=60)
    old = lone.get_token(session, "mirel")
    assert held.get_token(session, "mirel") == old
    first = held.shared._first
    deadline = time.monotonic() + 10
    while first.remembered_epoch() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert first.remembered_epoch() is not None
    # As if the table of leases had been started long ago: no lease it could miss is left,
    # and the clear() waits for the acknowledgement alone.
    admin = redis.cluster.RedisCluster.from_url(cluster.url)
    admin.hset("trevix:{fleet}:leases:since", "born", 0)
    admin.close()
    started = time.monotonic()
    lone.clear()
    assert time.monotonic() - started < 30
    assert first.remembered_epoch() is None  # the announcement was heard before clear() returned
    for cache in (lone, held):
        new = cache.get_token(session, "mirel")
        assert new != old and owner(dev, new) == ("ada", "mirel")
    assert exchanges(dev) == 2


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
    cluster, dev, replicas, whose, how
):
    users = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(8)}
    sessions = list(users)
    here = replicas(cluster.url, dev_systems(dev), lease_ttl=LEASE)
    old = {s: here.get_token(s, "mirel") for s in sessions}
    procs = [serving(cluster.url, dev, sessions) for _ in range(2)]
    if whose == "the fleet's":
        victim = cluster.primary_of("trevix:{fleet}:epoch")
    else:
        shared = here.shared
        victim = cluster.primary_of(
            shared._schema.generation_key(shared._key(sessions[0], "mirel")[0])
        )
    counted = exchanges(dev)
    getattr(cluster, how)(victim)  # kill -9, CLUSTER FAILOVER on its replica, DEBUG SLEEP
    time.sleep(3 * LEASE)  # the replicas back on the cluster, past the failover
    before, returned = log_out(here, sessions[::2], "forget")
    for session in before:
        before[session].add(old[session])
    time.sleep(0.5)
    results = [served(proc) for proc in procs]
    logged_out_everywhere(results, dev, users, before, returned)
    # The bound: while a primary is lost each of the 3 replicas exchanges each session once
    # by itself; the new primary counts as a clear() (one more for each session, across the
    # fleet); each logout one.
    assert exchanges(dev) - counted <= 3 * len(sessions) + len(sessions) + len(returned)
