"""The session cache's metrics, read through the OpenTelemetry SDK's in-memory reader: what is
counted and timed, under which attributes, and that no attribute names a user."""

from __future__ import annotations

import json
import os
import re
import secrets
import subprocess
import sys
import threading
import time
from collections import Counter

import pytest

from trevix_fakes import LeanRegistry, LeanStore, Reply, TokenServer
from trevix_paths import SUPPORT
from trevix_redis import REDIS_SERVER, RedisServer, free_port

otel = pytest.importorskip("opentelemetry.metrics", reason="the SDK is in the test extra")
sdk = pytest.importorskip("opentelemetry.sdk.metrics")
from opentelemetry.sdk.metrics.export import InMemoryMetricReader  # noqa: E402

from trevix.auth import SessionTokenCache  # noqa: E402
from trevix.auth._cache import metrics  # noqa: E402
from trevix.auth.exceptions import TokenFetchError  # noqa: E402
from trevix.devserver import sign_jwt  # noqa: E402

WORDS = {
    "first_level",
    "redis",
    "memory",
    "outage",
    "ok",
    "refused",
    "failed",
    "refused_remembered",
    "skipped",
    "down",
    "up",
    "invalid",
    "unknown_key",
}
_reader: list[InMemoryMetricReader] = []


@pytest.fixture(scope="module")
def reader():
    """The reader of the process's one MeterProvider (a provider is set once per process)."""
    if not _reader:
        _reader.append(InMemoryMetricReader())
        otel.set_meter_provider(sdk.MeterProvider(metric_readers=[_reader[0]]))
    return _reader[0]


pytestmark = pytest.mark.usefixtures("cache_env")


def points(reader) -> Counter:
    """(metric, attributes) -> value (a sum's value, a histogram's count), cumulative."""
    found: Counter = Counter()
    data = reader.get_metrics_data()
    for resource in getattr(data, "resource_metrics", None) or ():
        for scope in resource.scope_metrics:
            if scope.scope.name != metrics.METER:
                continue
            for metric in scope.metrics:
                for p in metric.data.data_points:
                    value = p.count if hasattr(p, "bucket_counts") else p.value
                    found[
                        (
                            metric.name.removeprefix("trevix.session_cache."),
                            *sorted(p.attributes.values()),
                        )
                    ] += value
    return found


class Delta:
    """What the metrics gained between entering and `now()`."""

    def __init__(self, reader) -> None:
        self.reader = reader
        self.before = points(reader)

    def now(self) -> dict:
        after = points(self.reader)
        return {k: v - self.before[k] for k, v in after.items() if v != self.before[k]}


@pytest.fixture
def endpoint():
    """A token endpoint for "mirel": 401 for the session "bogus", else a JWT valid an hour;
    the first reply waits for `endpoint.gate` when `endpoint.gated` is set."""
    gate = threading.Event()

    def respond(rec, n):
        if rec.body.get("session_id") == "bogus":
            return Reply(status=401, body={"error": "unknown session"})
        jwt = sign_jwt({"exp": int(time.time()) + 3600, "n": n}, b"k" * 32)
        return Reply(body={"jwt": jwt}, gate=gate if endpoint.gated and n == 1 else None)

    with TokenServer() as endpoint:
        endpoint.respond("/t", respond)
        endpoint.gate, endpoint.gated = gate, False
        endpoint.systems = [
            {"alias": "mirel", "system_key": "m", "url": endpoint.url, "token_endpoint": "/t"}
        ]
        yield endpoint
        gate.set()


def manager(tm_mod, systems):
    return tm_mod.TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems))


def test_the_in_process_cache(reader, endpoint, tm_mod):
    cache = SessionTokenCache(manager(tm_mod, endpoint.systems))
    delta = Delta(reader)
    cache.get_token("ada", "mirel")
    cache.get_token("ada", "mirel")
    assert cache.cached("ada", "mirel")
    for _ in range(2):
        with pytest.raises(TokenFetchError):
            cache.get_token("bogus", "mirel")
    assert delta.now() == {
        ("misses", "memory"): 3,  # ada's first call, and bogus's two
        ("hits", "memory"): 2,
        ("exchanges", "ok"): 1,
        ("exchanges", "refused"): 1,
        ("exchanges", "refused_remembered"): 1,
        ("exchange.duration", "ok"): 1,
        ("exchange.duration", "refused"): 1,
    }


redis_only = pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed")


@pytest.fixture
def shared(tm_mod):
    pytest.importorskip("redis", reason="the [redis] extra is not installed")
    from trevix.auth.shared_cache import RedisTokens

    made: list = []

    def make(url: str, systems: list[dict], **options) -> SessionTokenCache:
        backend = RedisTokens.from_url(url, retry_interval=0.2, **options)
        made.append(backend)
        return SessionTokenCache(manager(tm_mod, systems), shared=backend)

    yield make
    for backend in made:
        backend.close()


@redis_only
def test_replicas_through_redis(reader, endpoint, shared):
    import redis

    with RedisServer() as server:
        a, b = shared(server.url, endpoint.systems), shared(server.url, endpoint.systems)
        delta = Delta(reader)
        endpoint.gated = True
        first = threading.Thread(target=a.get_token, args=("ada", "mirel"))
        first.start()
        endpoint.wait_for("/t", 1)
        waiting = threading.Thread(target=b.get_token, args=("ada", "mirel"))
        waiting.start()
        deadline = time.monotonic() + 30
        while not delta.now().get(("lock_waits",)) and time.monotonic() < deadline:
            time.sleep(0.01)
        endpoint.gate.set()
        first.join(30)
        waiting.join(30)
        assert b.get_token("ada", "mirel") == a.cached("ada", "mirel")
        got = delta.now()
        assert got[("lock_waits",)] == 1
        assert got[("exchanges", "ok")] == 1 and got[("exchange.duration", "ok")] == 1
        # Each replica's first lookup missed; b's second and a's cached() hit.
        assert got[("misses", "redis")] == 2 and got[("hits", "redis")] == 2
        assert got[("lookup.duration", "redis")] == 4

        # A value copied under another user's name is refused.
        client = redis.Redis.from_url(server.url)
        backend = a.shared
        a.get_token("bob", "mirel")  # bob's own token (and generation), then ada's over it
        bob = backend._value_key(backend._key("bob", "mirel"))
        client.set(bob, client.get(backend._value_key(backend._key("ada", "mirel"))))
        client.close()
        delta = Delta(reader)
        a.get_token("bob", "mirel")
        got = delta.now()
        assert got[("refused_seals", "invalid")] >= 1  # once per read of it
        assert ("refused_seals", "unknown_key") not in got


@redis_only
def test_outage_transitions(reader, endpoint, shared):
    port = free_port()
    delta = Delta(reader)
    cache = shared(f"redis://127.0.0.1:{port}/0", endpoint.systems)
    cache.get_token("ada", "mirel")
    cache.get_token("ada", "mirel")
    got = delta.now()
    assert got[("outages", "down")] == 1 and ("outages", "up") not in got
    assert got[("hits", "outage")] == 1 and got[("exchanges", "ok")] == 1
    with RedisServer(port=port):
        deadline = time.monotonic() + 30
        while cache.shared._outage and time.monotonic() < deadline:
            cache.get_token("ada", "mirel")
            time.sleep(0.05)
        assert delta.now()[("outages", "up")] == 1


def test_no_attribute_names_a_user(reader, endpoint, tm_mod):
    session = "sess-" + secrets.token_hex(8)
    cache = SessionTokenCache(manager(tm_mod, endpoint.systems))
    jwt = cache.get_token(session, "mirel")
    text = metrics.prometheus_text(reader)
    assert session not in text and jwt not in text and "mirel" not in text
    for key in points(reader):
        assert set(key[1:]) <= WORDS, key


def test_prometheus_text(reader, endpoint, tm_mod):
    cache = SessionTokenCache(manager(tm_mod, endpoint.systems))
    cache.get_token("ada", "mirel")
    lines = metrics.prometheus_text(reader).splitlines()
    assert "# TYPE trevix_session_cache_exchanges_total counter" in lines
    assert any(
        re.fullmatch(r'trevix_session_cache_hits_total\{level="memory"\} \d+', x) for x in lines
    )
    name = "trevix_session_cache_exchange_duration_seconds"
    assert f"# TYPE {name} histogram" in lines
    ok = [x for x in lines if x.startswith(f'{name}_bucket{{outcome="ok",le=')]
    assert len(ok) == len(metrics.BUCKETS) + 1 and ok[-1].split(",")[1].startswith('le="+Inf"')
    counts = [int(x.rsplit(" ", 1)[1]) for x in ok]
    assert counts == sorted(counts) and counts[0] == 0  # cumulative; no exchange in 0.1 ms
    total = next(x for x in lines if x.startswith(f'{name}_count{{outcome="ok"}}'))
    assert int(total.rsplit(" ", 1)[1]) == counts[-1] > 0
    # Every sample line is "name{labels} number".
    sample = re.compile(r'[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? [-+0-9.eInf]+')
    assert all(x.startswith("# ") or sample.fullmatch(x) for x in lines), lines


@pytest.mark.parametrize("api", ["missing", "no-sdk"])
def test_without_an_sdk_nothing_is_recorded(api, tmp_path):
    # In a process of its own: this one has a provider set.
    code = f"""
import json, sys
if {api!r} == "missing":
    sys.modules["opentelemetry"] = None  # as if the otel extra were not installed
from trevix.auth._cache import metrics
metrics.hit("memory")
assert metrics.exchanged(lambda: "jwt") == "jwt"
metrics.lookup_took(0.001)
print(json.dumps(type(metrics._EXCHANGES).__name__))
"""
    env = dict(os.environ, PYTHONPATH=str(SUPPORT))
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    kind = json.loads(out.stdout)
    assert (kind == "_Nothing") == (api == "missing")  # else the API's own instruments
