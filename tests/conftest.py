"""Shared fixtures and hooks: the module under test, a real token server, in-memory
collaborators. The helpers they stand on live in tests/support/, where the tests import them."""

from __future__ import annotations

import os
import signal
import threading
from pathlib import Path
from typing import Any

import certifi
import pytest

from trevix_fakes import TokenServer, refused_port
from trevix_locks import lock_file_free, open_fds_to, thread_lock_free
from trevix_memory import MemoryRegistry, MemoryStore, make_session, unique_key
from trevix_modules import is_twin, load_native, load_twin

# A runner started in the background by a shell (`cmd &`) inherits Ctrl-C ignored, and so would
# every process the tests start, where the tests of Ctrl-C need it delivered. A handler of our
# own here goes back to the default in each child at exec, as with a runner in the foreground.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# One run split over several processes (scripts/release.sh test --shards): TREVIX_SHARD=I/N keeps
# every Nth test of the collection, starting at the Ith, so each shard gets a share of every file.
SHARD = os.environ.get("TREVIX_SHARD", "")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if not SHARD:
        return
    parts = SHARD.split("/")
    if len(parts) != 2 or not all(p.isdigit() for p in parts) or int(parts[0]) >= int(parts[1]):
        raise pytest.UsageError(f"TREVIX_SHARD must be I/N with 0 <= I < N, not {SHARD!r}")
    index, count = int(parts[0]), int(parts[1])
    kept = items[index::count]
    dropped = [item for position, item in enumerate(items) if position % count != index]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = kept


def pytest_report_header(config: pytest.Config) -> str:
    """Which Redis the shared cache's tests meet (TREVIX_REDIS_SERVER picks it), and the client
    that makes their cluster: a run's log tells what it tested against."""
    from trevix_redis import REDIS_CLI, REDIS_SERVER, server_version

    if REDIS_SERVER is None:
        return "redis server: none (the shared cache's tests skip)"
    return f"redis server: {server_version()} ({REDIS_SERVER}); cluster made by {REDIS_CLI}"


# ---------------------------------------------------------------------------
# The module under test
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tm_mod():
    """The native module only; its tests are skipped when it is not built."""
    try:
        return load_native()
    except ImportError as exc:  # pragma: no cover - the native build is missing
        pytest.skip(f"native module not importable: {exc}")


@pytest.fixture(params=["native", "twin"])
def tm_module(request):
    """The token manager module: the native extension and its pure-Python twin."""
    if request.param == "twin":
        return load_twin()
    try:
        return load_native()
    except ImportError as exc:
        pytest.skip(f"native module not importable: {exc}")


@pytest.fixture
def module_kind(tm_module):
    return "twin" if is_twin(tm_module) else "native"


@pytest.fixture(scope="session", autouse=True)
def small_ca_bundle(tmp_path_factory):
    """Give the HTTP client a one-certificate CA bundle.

    httpx loads the CA bundle each time a client is made (every `httpx.post`);
    with a full system bundle that is some 30 ms per request, most of the
    suite's run time. The tests speak plain HTTP to 127.0.0.1 only, so TLS
    trust does not matter to them.
    """
    text = Path(certifi.where()).read_text(encoding="ascii", errors="replace")
    end = "-----END CERTIFICATE-----"
    first = text[text.index("-----BEGIN CERTIFICATE-----") : text.index(end) + len(end)]
    bundle = tmp_path_factory.mktemp("ca") / "one.pem"
    bundle.write_text(first + "\n", encoding="ascii")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("SSL_CERT_FILE", str(bundle))
        mp.delenv("SSL_CERT_DIR", raising=False)
        yield


# ---------------------------------------------------------------------------
# A login session
# ---------------------------------------------------------------------------


@pytest.fixture
def session():
    """A login session that is valid for another hour."""
    return make_session()


# ---------------------------------------------------------------------------
# Token server
# ---------------------------------------------------------------------------


@pytest.fixture
def token_server(monkeypatch):
    """A token endpoint on 127.0.0.1 (see trevix_fakes.TokenServer), reached without a proxy."""
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    server = TokenServer()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def refused_url():
    """An http address on 127.0.0.1 where nothing listens, nor can, during the test."""
    with refused_port() as port:
        yield f"http://127.0.0.1:{port}"


# ---------------------------------------------------------------------------
# Collaborators
# ---------------------------------------------------------------------------


@pytest.fixture
def make_store(tmp_path):
    def make(data: Any = None, base_dir: Any = tmp_path) -> MemoryStore:
        return MemoryStore(data, base_dir)

    return make


@pytest.fixture
def store(make_store, session):
    """An in-memory store with a valid login session and no tokens."""
    return make_store(dict(session))


@pytest.fixture
def make_system(token_server):
    """System record factory pointing at the token server."""

    def make(
        alias: str = "mirel",
        system_key: str | None = None,
        endpoint: str | None = None,
        url: str | None = None,
    ) -> dict:
        return {
            "alias": alias,
            "system_key": system_key or unique_key(alias),
            "url": token_server.url if url is None else url,
            "token_endpoint": f"/{alias}/token" if endpoint is None else endpoint,
        }

    return make


@pytest.fixture
def system(make_system):
    """The system "mirel" (with a key of its own) served by the token server."""
    return make_system("mirel")


@pytest.fixture
def registry(system):
    return MemoryRegistry([system])


@pytest.fixture
def tm(tm_module, store, registry):
    return tm_module.TokenManager(store, registry)


# ---------------------------------------------------------------------------
# Calls that wait for an exchange led by another
# ---------------------------------------------------------------------------


@pytest.fixture
def waiting(monkeypatch):
    """`waiting(n)` returns once threads have waited n times for an exchange led by another."""
    from trevix.auth._cache import flight

    cond = threading.Condition()
    count = [0]

    class Done(threading.Event):
        def wait(self, timeout=None):
            with cond:
                count[0] += 1
                cond.notify_all()
            return super().wait(timeout)

    class Flight(flight.Flight):
        __slots__ = ()

        def __init__(self) -> None:
            super().__init__()
            self.done = Done()

    monkeypatch.setattr(flight, "Flight", Flight)

    def wait_for(n: int) -> None:
        with cond:
            assert cond.wait_for(lambda: count[0] >= n, 30), "nobody waits for the exchange"

    return wait_for


# ---------------------------------------------------------------------------
# Lock inspection
# ---------------------------------------------------------------------------


@pytest.fixture
def assert_locks_free(tmp_path):
    """Check that both lock layers of a system key are free and the lock file closed."""

    def check(module, key: str, base_dir: Path = tmp_path) -> None:
        assert thread_lock_free(module, key), "thread lock still held"
        lock_path = Path(base_dir) / f".lock_{key}"
        if lock_path.exists():
            assert not open_fds_to(lock_path), "lock file left open"
            assert lock_file_free(lock_path), "lock file still locked"

    return check


# ---------------------------------------------------------------------------
# Session caches: in this process, or replicas over one real redis-server
# ---------------------------------------------------------------------------


@pytest.fixture
def cache_env(monkeypatch):
    """No proxy for 127.0.0.1, and the shared cache secret of this run (CACHE_SECRET) in the
    environment, where every replica finds it, those in processes of their own too."""
    from trevix_redis import CACHE_SECRET

    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("TREVIX_CACHE_SECRET", CACHE_SECRET)
    monkeypatch.delenv("TREVIX_CACHE_SECRET_FILE", raising=False)


@pytest.fixture
def dev(monkeypatch):
    """The development server (trevix.devserver) on 127.0.0.1, reached without a proxy."""
    from trevix.devserver import DevServer

    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    with DevServer() as server:
        yield server


@pytest.fixture
def replicas(tm_mod, cache_env):
    """replicas(url, systems, **options): a SessionTokenCache over a RedisTokens and a manager
    of its own, as one replica of a server would have (`options` go to RedisTokens.from_url,
    retry_interval 0.2 s unless given); all closed at the end."""
    from trevix.auth import SessionTokenCache
    from trevix.auth.shared_cache import RedisTokens
    from trevix_fakes import LeanRegistry, LeanStore

    made: list = []

    def make(url: str, systems: list[dict], **options: Any) -> SessionTokenCache:
        options.setdefault("retry_interval", 0.2)
        shared = RedisTokens.from_url(url, **options)
        made.append(shared)
        manager = tm_mod.TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems))
        return SessionTokenCache(manager, shared=shared)

    yield make
    for shared in made:
        shared.close()


@pytest.fixture
def session_caches(tm_mod, cache_env):
    """session_caches(kind, systems, n=1, manager=None, **options): n SessionTokenCaches, each
    over a manager of its own (`manager(systems)`, else a TokenManager of the native module):
    kind "memory" in this process, "redis" replicas sharing one redis-server (`options` go to
    RedisTokens.from_url, else to SessionTokenCache). Everything is closed at the end."""
    from trevix.auth import SessionTokenCache
    from trevix_fakes import LeanRegistry, LeanStore
    from trevix_redis import REDIS_SERVER, RedisServer

    backends: list = []
    servers: list = []

    def make(kind: str, systems: list, n: int = 1, manager: Any = None, **options: Any) -> list:
        caches = []
        for _ in range(n):
            if manager is not None:
                tm = manager(systems)
            else:
                tm = tm_mod.TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems))
            if kind == "memory":
                caches.append(SessionTokenCache(tm, **options))
                continue
            pytest.importorskip("redis", reason="the [redis] extra is not installed")
            if REDIS_SERVER is None:
                pytest.skip("redis-server is not installed")
            if not servers:
                servers.append(RedisServer())
            from trevix.auth.shared_cache import RedisTokens

            options.setdefault("retry_interval", 0.2)
            backends.append(RedisTokens.from_url(servers[0].url, **options))
            caches.append(SessionTokenCache(tm, shared=backends[-1]))
        return caches

    yield make
    for backend in backends:
        backend.close()
    for server in servers:
        server.stop()
