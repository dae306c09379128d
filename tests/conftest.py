"""Shared fixtures: the module under test, a real token server, in-memory collaborators."""

from __future__ import annotations

import copy
import ctypes
import importlib
import itertools
import os
import signal
import socket
import subprocess
import sys
import threading
import warnings
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import certifi
import pytest

from trevix_fakes import TokenServer

# A runner started in the background by a shell (`cmd &`) inherits Ctrl-C ignored, and so would
# every process the tests start, where the tests of Ctrl-C need it delivered. A handler of our
# own here goes back to the default in each child at exec, as with a runner in the foreground.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = Path(__file__).resolve().parents[1]
TWIN_DIR = ROOT / "twin"  # on sys.path through pytest's `pythonpath` setting
TWIN_NAME = "pure_token_manager"
NATIVE_NAME = "trevix.auth.core.token_manager"

# Named by the wrapper that runs an arm64 CPython under user-mode emulation (scripts/release.sh).
EMULATED = os.environ.get("TREVIX_EMULATED", "")


def not_under_emulation(reason: str) -> pytest.MarkDecorator:
    """Skips a test only where the interpreter runs emulated, where what it measures is the
    emulator's own behaviour, not the module's."""
    return pytest.mark.skipif(bool(EMULATED), reason=f"under {EMULATED} emulation: {reason}")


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


# ---------------------------------------------------------------------------
# The module under test
# ---------------------------------------------------------------------------

_loaded: dict[str, Any] = {}


def load_twin():
    if "twin" not in _loaded:
        _loaded["twin"] = importlib.import_module(TWIN_NAME)
    return _loaded["twin"]


def load_native():
    if "native" not in _loaded:
        with warnings.catch_warnings():
            # A build made for another minor version announces itself with a
            # RuntimeWarning at import; that is the import tests' business.
            warnings.simplefilter("ignore", RuntimeWarning)
            _loaded["native"] = importlib.import_module(NATIVE_NAME)
    return _loaded["native"]


def tp_name(cls: type) -> str:
    """The C-level name of a type (tp_name), which the module's messages give: a class made in
    Python by its name, a type of a C module with its module (collections.OrderedDict). Read from
    the type object itself: 3.12 made collections.defaultdict a heap type and kept its tp_name, so
    no rule on __flags__ gives the same answer on every version. tp_name follows the variable-size
    object header, whose size the host reports (larger on free-threaded builds)."""
    offset = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)
    return ctypes.c_char_p.from_address(id(cls) + offset).value.decode()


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
    return "twin" if tm_module is _loaded.get("twin") else "native"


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
# Time helpers
# ---------------------------------------------------------------------------


def utc_in(seconds: float) -> str:
    """ISO text of the instant `seconds` from now, with a +00:00 offset."""
    return (datetime.now(timezone.utc) + timedelta(seconds=seconds)).isoformat()


def make_session(session_id: str = "sess-1", expires_in: float = 3600) -> dict:
    return {"session_id": session_id, "session_expires_at": utc_in(expires_in)}


def token_record(jwt: Any = "stored-jwt", expires_in: float = 3600) -> dict:
    return {"jwt": jwt, "expires_at": utc_in(expires_in)}


# Documents in which the system (by its key) has no record the token manager can use:
# check_token calls it not valid without a request, get_token fetches a new token.
NO_USABLE_RECORD = [
    pytest.param(lambda key: None, id="load-None"),
    pytest.param(lambda key: {}, id="load-empty"),
    pytest.param(lambda key: make_session(), id="no-tokens"),
    pytest.param(lambda key: {"tokens": {}}, id="no-record"),
    pytest.param(lambda key: {"tokens": {"other": token_record()}}, id="other-system"),
    pytest.param(lambda key: {"tokens": {key: None}}, id="record-None"),
    pytest.param(lambda key: {"tokens": {key: {}}}, id="record-empty"),
    pytest.param(lambda key: {"tokens": {key: ""}}, id="record-empty-text"),
    pytest.param(lambda key: {"tokens": {key: {"jwt": "t"}}}, id="no-expires-at"),
    pytest.param(
        lambda key: {"tokens": {key: {"jwt": "t", "expires_at": ""}}}, id="expires-at-empty"
    ),
    pytest.param(
        lambda key: {"tokens": {key: {"jwt": "t", "expires_at": "tomorrow"}}},
        id="expires-at-odd",
    ),
    pytest.param(
        lambda key: {"tokens": {key: {"jwt": "t", "expires_at": "2030-02-30T00:00:00"}}},
        id="expires-at-impossible-date",
    ),
]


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
    """An http address on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


# ---------------------------------------------------------------------------
# Collaborators
# ---------------------------------------------------------------------------


class MemoryStore:
    """Credential store kept in memory.

    `load()` returns a copy of `data`, or the next entry of `script` while it
    lasts (an exception entry is raised); `save_token` logs the call and
    writes a token record into `data`.
    """

    def __init__(self, data: Any = None, base_dir: Any = None) -> None:
        self.data = data
        self.base_dir = base_dir
        self.script: list[Any] = []
        self.loads = 0
        self.saves: list[tuple] = []
        self.load_error: BaseException | None = None
        self.save_error: BaseException | None = None
        self._lock = threading.Lock()

    def load(self):
        with self._lock:
            self.loads += 1
            if self.load_error is not None:
                raise self.load_error
            if self.script:
                item = self.script.pop(0)
                if isinstance(item, BaseException):
                    raise item
                return item
            return copy.deepcopy(self.data)

    def save_token(self, system_key, jwt, expires_in):
        with self._lock:
            self.saves.append((system_key, jwt, expires_in))
            if self.save_error is not None:
                raise self.save_error
            if not isinstance(self.data, dict):
                self.data = {}
            lifetime = max(-(10**9), min(expires_in, 10**9))  # keep far-off lifetimes representable
            self.data.setdefault("tokens", {})[system_key] = {
                "jwt": jwt,
                "expires_at": utc_in(lifetime),
            }


class MemoryRegistry:
    """System registry over a list of system records."""

    class UnknownSystem(LookupError):
        pass

    def __init__(self, systems: list | None = None) -> None:
        self.systems = list(systems or [])
        self.gets: list[str] = []

    def get(self, alias):
        self.gets.append(alias)
        for rec in self.systems:
            if rec.get("alias") == alias:
                return rec
        raise MemoryRegistry.UnknownSystem(f"unknown system: {alias}")

    def list_all(self):
        return list(self.systems)


_key_numbers = itertools.count(1)


def unique_key(prefix: str = "mirel") -> str:
    """A system key not used by any other test, so that a leaked lock cannot spread."""
    return f"{prefix}-{next(_key_numbers)}"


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


class Collides:
    """A dict key that hashes like `name` and, once armed, runs `action` the first time a
    lookup of `name` compares it: host code that runs in the middle of a lookup."""

    def __init__(self, name):
        self.hash = hash(name)
        self.action = None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False


# ---------------------------------------------------------------------------
# Lock inspection
# ---------------------------------------------------------------------------

_FLOCK_PROBE = """
import fcntl, sys
with open(sys.argv[1], "a") as f:
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(3)
    fcntl.flock(f, fcntl.LOCK_UN)
"""


def lock_file_free(path: Path) -> bool:
    """Whether another process can take the exclusive lock of `path` at once."""
    proc = subprocess.run([sys.executable, "-c", _FLOCK_PROBE, str(path)], timeout=30)
    assert proc.returncode in (0, 3), proc
    return proc.returncode == 0


def open_fds_to(path: Path) -> list[str]:
    """The descriptors of this process that refer to `path`."""
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(fd)
        except OSError:
            pass
    return found


def thread_lock_free(module, key: str) -> bool:
    lock = module._get_thread_lock(key)
    if not lock.acquire(blocking=False):
        return False
    lock.release()
    return True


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
    """No proxy for 127.0.0.1, and a shared cache secret of this test's own."""
    import secrets

    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("TREVIX_CACHE_SECRET", secrets.token_hex(32))
    monkeypatch.delenv("TREVIX_CACHE_SECRET_FILE", raising=False)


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
