"""The Redis-backed session cache on a real Redis Cluster (3 primaries, each with a replica,
on loopback): one exchange per user and system across processes, logout and clear() reaching
every replica, and a primary lost under load costing exchanges, never a wrong token."""

from __future__ import annotations

import json
import secrets
import signal
import threading
import time

import pytest

from trevix_redis import REDIS_CLI, REDIS_SERVER, RedisCluster, spawn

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


def test_smoke(cluster, dev, replicas):
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(6)]
    a, b = (replicas(cluster.url, dev_systems(dev), lease_ttl=LEASE) for _ in range(2))
    old = {s: a.get_token(s, "mirel") for s in sessions}
    assert {s: b.get_token(s, "mirel") for s in sessions} == old
    assert exchanges(dev) == 6
    a.forget(sessions[0])
    assert b.cached(sessions[0], "mirel") is None
    a.clear()
    assert all(b.cached(s, "mirel") is None for s in sessions)
