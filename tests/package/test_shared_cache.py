"""The Redis-backed session cache against a real redis-server: one exchange per (user, system)
across processes, nothing readable at rest, logout on every replica, outages survived."""

from __future__ import annotations

import contextlib
import json
import logging
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator

import anyio
import pytest

from trevix_dev import SYSTEMS, dev_systems, exchanges, owner
from trevix_fakes import LeanRegistry, LeanStore, Reply, TokenServer, run_threads
from trevix_paths import SUPPORT
from trevix_redis import CACHE_SECRET as SECRET
from trevix_redis import (
    LEASE,
    REDIS_SERVER,
    CutProxy,
    NotRedis,
    RedisServer,
    free_port,
    served,
    serving,
    start_replica,
)

pytest.importorskip("redis", reason="the [redis] extra (redis-py) is not installed")
pytest.importorskip("cryptography", reason="the [redis] extra (cryptography) is not installed")
if REDIS_SERVER is None:
    pytest.skip("redis-server is not installed", allow_module_level=True)

import redis  # noqa: E402

from trevix.auth import SessionTokenCache  # noqa: E402
from trevix.auth.aio import AsyncTokenManager  # noqa: E402
from trevix.auth.exceptions import TokenFetchError  # noqa: E402
from trevix.auth.shared_cache import RedisTokens, SharedCacheError  # noqa: E402
from trevix.devserver import decode_jwt, sign_jwt  # noqa: E402

pytestmark = pytest.mark.usefixtures("cache_env")


@pytest.fixture
def server():
    with RedisServer() as srv:
        yield srv


def run_replica(redis_url: str, systems: list[dict], calls: list, **job) -> subprocess.Popen:
    """A replica in a process of its own (tests/support/trevix_redis.py); its answers are JSON
    lines on its standard output."""
    job.update(redis=redis_url, systems=systems, calls=calls)
    return start_replica(job)


def answers(proc: subprocess.Popen, timeout: float = 90) -> list[dict]:
    out, _ = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, out[-2000:]
    return [json.loads(line) for line in out.splitlines()]


def everything_stored(url: str) -> list[bytes]:
    client = redis.Redis.from_url(url)
    try:
        found = []
        for key in client.scan_iter(count=1000):
            found.append(key)
            kind = client.type(key)
            if kind == b"string":
                found.append(client.get(key) or b"")
            elif kind == b"hash":  # when the table of leases was started
                for field, value in client.hgetall(key).items():
                    found += [field, value]
            elif kind == b"zset":  # the table of leases
                for member, score in client.zrange(key, 0, -1, withscores=True):
                    found += [member, str(score).encode()]
            else:  # pragma: no cover - the cache writes nothing else
                raise AssertionError(f"unexpected {kind!r} at {key!r}")
        return found
    finally:
        client.close()


# ---------------------------------------------------------------------------------------------
# Starting: fail closed


@pytest.mark.parametrize(
    "env, url, message",
    [
        ({}, "redis://127.0.0.1:1", "no shared cache secret: set TREVIX_CACHE_SECRET_FILE"),
        ({"TREVIX_CACHE_SECRET": "short"}, "redis://127.0.0.1:1", "too short"),
        ({"TREVIX_CACHE_SECRET_FILE": "/nonexistent/secret"}, "redis://x", "cannot read"),
        ({"TREVIX_CACHE_SECRET": SECRET}, "http://127.0.0.1:1", "not http://"),
        ({"TREVIX_CACHE_SECRET": SECRET}, "127.0.0.1:6379", "unix://, and this one has no scheme"),
    ],
    ids=["no-secret", "short-secret", "unreadable-file", "http-url", "no-scheme"],
)
def test_refuses_to_start(monkeypatch, env, url, message):
    monkeypatch.delenv("TREVIX_CACHE_SECRET", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(SharedCacheError) as info:
        RedisTokens.from_url(url)
    text = str(info.value)
    assert message in text and "\n" not in text
    assert SECRET not in text


def test_secret_file_is_read(monkeypatch, tmp_path, server, dev, replicas):
    path = tmp_path / "secret"
    path.write_text(SECRET + "\n")
    path.chmod(0o600)
    monkeypatch.setenv("TREVIX_CACHE_SECRET", "another-secret-that-would-not-match-the-file!!")
    monkeypatch.setenv("TREVIX_CACHE_SECRET_FILE", str(path))
    session = dev.create_session(user="ada")[0]
    first = replicas(server.url, dev_systems(dev))
    jwt = first.get_token(session, "mirel")
    # The file wins over the variable: a replica given the same secret directly shares it.
    monkeypatch.delenv("TREVIX_CACHE_SECRET_FILE")
    second = replicas(server.url, dev_systems(dev), secret=SECRET)
    assert second.get_token(session, "mirel") == jwt
    assert exchanges(dev) == 1


# ---------------------------------------------------------------------------------------------
# One exchange per (user, system) across processes, nothing readable at rest


def test_four_processes_fifty_users_four_systems(server, dev):
    sessions = {dev.create_session(user=f"user{i}")[0]: f"user{i}" for i in range(50)}
    pairs = [("get", s, a) for s in sessions for a in SYSTEMS]
    procs = []
    for seed in range(4):
        calls = pairs * 3
        __import__("random").Random(seed).shuffle(calls)
        procs.append(
            run_replica(server.url, dev_systems(dev), calls, threads=6, options={"lock_ttl": 30})
        )
    results = [answers(proc) for proc in procs]

    seen: dict[tuple[str, str], set[str]] = {}
    for result in results:
        assert len(result) == len(pairs) * 3
        for answer in result:
            assert "jwt" in answer, answer
            assert owner(dev, answer["jwt"]) == (sessions[answer["session"]], answer["alias"])
            seen.setdefault((answer["session"], answer["alias"]), set()).add(answer["jwt"])
    assert exchanges(dev) == 200
    assert all(len(jwts) == 1 for jwts in seen.values())  # one JWT per user and system

    # Nothing in Redis holds a session id or a JWT, or any part of one, in the clear.
    stored = b"\n".join(everything_stored(server.url))
    assert stored.count(b"trevix:t:") == 200
    for (session, _), jwts in seen.items():
        assert session.encode() not in stored
        for jwt in jwts:
            for part in jwt.split("."):
                assert part.encode() not in stored


JWT_KEY = b"k" * 32


@contextlib.contextmanager
def mirel_endpoint(held: Callable[[str, int], bool]) -> Iterator[TokenServer]:
    """A token endpoint of the system "mirel" whose replies for which `held(session id, n)` is
    true wait for `endpoint.gate`; each reply is a JWT valid for an hour, its claim `sub` the
    session id and `n` the request's number."""
    gate = threading.Event()

    def respond(rec, n):
        session = rec.body["session_id"]
        claims = {"exp": int(time.time()) + 3600, "sub": session, "n": n}
        wait = gate if held(session, n) else None
        return Reply(body={"jwt": sign_jwt(claims, JWT_KEY)}, gate=wait)

    with TokenServer() as endpoint:
        endpoint.respond("/mirel/token", respond)
        endpoint.gate = gate
        endpoint.systems = [
            {
                "alias": "mirel",
                "system_key": "m",
                "url": endpoint.url,
                "token_endpoint": "/mirel/token",
            }
        ]
        yield endpoint
        gate.set()


@pytest.fixture
def gated():
    """The first reply waits for `gated.gate`."""
    with mirel_endpoint(lambda session, n: n == 1) as endpoint:
        yield endpoint


def number(jwt: str) -> int:
    return decode_jwt(jwt, JWT_KEY)["n"]


def test_killed_holder_is_taken_over_once_its_lock_expires(server, gated, replicas):
    lock_ttl = 2.0
    holder = run_replica(
        server.url, gated.systems, [["get", "sess-kill", "mirel"]], options={"lock_ttl": lock_ttl}
    )
    gated.wait_for("/mirel/token", 1, timeout=60)  # the holder is exchanging now
    client = redis.Redis.from_url(server.url)
    assert list(client.scan_iter("trevix:l:*")), "the holder took no lock"
    client.close()
    holder.send_signal(signal.SIGKILL)
    holder.communicate(timeout=30)  # reaped, its pipes closed

    cache = replicas(server.url, gated.systems, lock_ttl=lock_ttl)
    started = time.monotonic()
    jwt = cache.get_token("sess-kill", "mirel")
    took = time.monotonic() - started
    assert number(jwt) == 2 and gated.count("/mirel/token") == 2
    # Within the lock's expiry plus one exchange (and a generous allowance for a busy host).
    assert took < lock_ttl + 20


def test_waiting_is_bounded_while_a_living_holder_is_stuck(server, gated, replicas):
    holder = replicas(server.url, gated.systems, wait_timeout=60)
    waiter = replicas(server.url, gated.systems, wait_timeout=0.5)
    held: list[str] = []
    thread = threading.Thread(target=lambda: held.append(holder.get_token("s", "mirel")))
    thread.start()
    gated.wait_for("/mirel/token", 1, timeout=60)
    with pytest.raises(TokenFetchError, match=r"did not finish within 0\.5 s"):
        waiter.get_token("s", "mirel")
    gated.gate.set()
    thread.join(60)
    assert [number(j) for j in held] == [1] and gated.count("/mirel/token") == 1


# ---------------------------------------------------------------------------------------------
# Sealing


def test_a_value_copied_to_another_key_or_under_another_secret_is_refused(
    server, dev, replicas, caplog
):
    ada, bob = dev.create_session(user="ada")[0], dev.create_session(user="bob")[0]
    cache = replicas(server.url, dev_systems(dev))
    ada_jwt = cache.get_token(ada, "mirel")
    bob_jwt = cache.get_token(bob, "mirel")
    shared = cache.shared
    client = redis.Redis.from_url(server.url)
    ada_key = shared._value_key(shared._key(ada, "mirel"))
    bob_key = shared._value_key(shared._key(bob, "mirel"))
    client.set(bob_key, client.get(ada_key))  # ada's sealed token under bob's name
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        again = cache.get_token(bob, "mirel")
    assert again != ada_jwt and again != bob_jwt
    assert owner(dev, again) == ("bob", "mirel")
    assert exchanges(dev) == 3
    assert "failed authentication" in caplog.text and bob not in caplog.text

    # A replica with another secret would name keys differently, and its logouts would reach
    # nobody: it is refused at start. With the fleet's digest secret but another secret to
    # seal, it finds ada's value under the same name and refuses it rather than decrypt it to
    # anything.
    with pytest.raises(SharedCacheError, match="digest secret is not the one"):
        replicas(server.url, dev_systems(dev), secret=secrets.token_hex(32))
    other = replicas(
        server.url, dev_systems(dev), secret=secrets.token_hex(32), digest_secret=SECRET
    )
    assert other.shared._value_key(other.shared._key(ada, "mirel")) == ada_key
    jwt = other.get_token(ada, "mirel")
    assert jwt != ada_jwt and owner(dev, jwt) == ("ada", "mirel")
    assert exchanges(dev) == 4
    client.close()


# ---------------------------------------------------------------------------------------------
# Logout


def test_forget_in_another_process_wins(server, dev, replicas):
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev))
    before = {a: here.get_token(session, a) for a in SYSTEMS}
    assert exchanges(dev) == 4
    answers(run_replica(server.url, dev_systems(dev), [["forget", session, ""]]))
    after = {a: here.get_token(session, a) for a in SYSTEMS}
    assert exchanges(dev) == 8
    assert all(after[a] != before[a] and owner(dev, after[a]) == ("ada", a) for a in SYSTEMS)


def test_forget_wins_over_an_exchange_in_flight_on_another_replica(server, gated, replicas):
    a, b, c = (replicas(server.url, gated.systems) for _ in range(3))
    early: list[str] = []
    thread = threading.Thread(target=lambda: early.append(a.get_token("s", "mirel")))
    thread.start()
    gated.wait_for("/mirel/token", 1, timeout=60)
    b.forget("s")
    # A call after forget() returned does not wait for the old exchange, nor take its JWT.
    late = b.get_token("s", "mirel")
    gated.gate.set()
    thread.join(60)
    assert [number(j) for j in (early[0], late)] == [1, 2]
    assert c.get_token("s", "mirel") == late  # the old one was never stored
    assert gated.count("/mirel/token") == 2


def test_clear_reaches_every_replica(server, dev, replicas):
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(3)]
    a, b = replicas(server.url, dev_systems(dev)), replicas(server.url, dev_systems(dev))
    old = [a.get_token(s, "mirel") for s in sessions]
    assert [b.cached(s, "mirel") for s in sessions] == old
    a.clear()
    assert [b.cached(s, "mirel") for s in sessions] == [None] * 3
    new = [b.get_token(s, "mirel") for s in sessions]
    assert not set(new) & set(old) and exchanges(dev) == 6


def test_a_test_server_whose_port_was_taken_meanwhile_starts_on_another(monkeypatch):
    """Another process may bind the port free_port() found before redis-server does: the
    server then starts on another port, and is never taken for the process that holds it."""
    import trevix_redis

    taken = socket.create_server(("127.0.0.1", 0))
    handed = iter([taken.getsockname()[1]])
    monkeypatch.setattr(trevix_redis, "free_port", lambda: next(handed, None) or free_port())
    try:
        with RedisServer() as srv:
            assert srv.port != taken.getsockname()[1]
            client = redis.Redis(port=srv.port, socket_timeout=10)
            assert client.info("server")["process_id"] == srv.proc.pid
    finally:
        taken.close()


# ---------------------------------------------------------------------------------------------
# Redis unavailable


def test_redis_down_from_the_start_then_back(dev, replicas, caplog):
    port = free_port()
    url = f"redis://127.0.0.1:{port}/0"
    session = dev.create_session(user="ada")[0]
    cache = replicas(url, dev_systems(dev), retry_interval=0.3)
    start = threading.Barrier(8)
    got: list[str] = []

    def worker() -> None:
        start.wait()
        got.append(cache.get_token(session, "mirel"))

    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        run_threads([threading.Thread(target=worker) for _ in range(8)], 60)
        assert len(set(got)) == 1 and len(got) == 8 and exchanges(dev) == 1
        cache.forget(session)  # made during the outage: replayed once Redis is back
        assert cache.get_token(session, "mirel") != got[0]
        assert exchanges(dev) == 2
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "Redis unavailable" in warnings[0].getMessage()
    assert session not in caplog.text and SECRET not in caplog.text

    with RedisServer(port=port) as srv:
        deadline = time.monotonic() + 30
        while cache.shared._outage and time.monotonic() < deadline:
            cache.get_token(session, "mirel")
            time.sleep(0.1)
        assert not cache.shared._outage
        assert len(cache) == 0  # the copies made during the outage are gone
        shared_jwt = cache.get_token(session, "mirel")
        other = replicas(srv.url, dev_systems(dev))
        assert other.get_token(session, "mirel") == shared_jwt
        assert exchanges(dev) == 3


def test_redis_killed_and_restarted_during_a_run(server, dev, replicas):
    sessions = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(10)}
    pairs = [(s, a) for s in sessions for a in SYSTEMS[:2]]
    # Every call goes through Redis (no first level in front), to see it survive the restart.
    cache = replicas(server.url, dev_systems(dev), timeout=0.5, retry_interval=0.2, lease_ttl=0)
    stop = threading.Event()
    wrong: list = []
    slow: list[float] = []
    errors: list[str] = []
    calls = [0]

    def worker() -> None:
        while not stop.is_set():
            for session, alias in pairs:
                started = time.monotonic()
                try:
                    jwt = cache.get_token(session, alias)
                except TokenFetchError as exc:
                    errors.append(str(exc))
                    continue
                finally:
                    slow.append(time.monotonic() - started)
                calls[0] += 1
                if owner(dev, jwt) != (sessions[session], alias):
                    wrong.append((session, alias))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        while calls[0] < 200:
            time.sleep(0.05)
        server.kill()
        mark = calls[0]
        while calls[0] < mark + 200:
            time.sleep(0.05)
        server.start()
        deadline = time.monotonic() + 30
        while cache.shared._outage and time.monotonic() < deadline:
            time.sleep(0.05)
        mark = calls[0]
        while calls[0] < mark + 200:
            time.sleep(0.05)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert wrong == [] and errors == []
    assert not cache.shared._outage
    assert max(slow) < 10  # every call answered within its bound (0.5 s commands, generous)
    # Through Redis again: another replica reads what this one exchanged since.
    other = replicas(server.url, dev_systems(dev))
    before = exchanges(dev)
    assert all(other.get_token(s, a) for s, a in pairs)
    assert exchanges(dev) == before


# ---------------------------------------------------------------------------------------------
# asyncio, and the kinds of URL


def test_asyncio_never_touches_redis_on_the_loop(server, dev, replicas):
    import asyncio

    cache = replicas(server.url, dev_systems(dev))
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(10)]
    client = cache.shared._client
    threads_used: set[int] = set()
    real = client.execute_command

    def spy(*args, **kwargs):
        threads_used.add(threading.get_ident())
        return real(*args, **kwargs)

    client.execute_command = spy

    async def main() -> tuple[int, list[str]]:
        manager = cache.shared._manager
        async with AsyncTokenManager(manager, session_cache=cache) as atm:
            jwts = await asyncio.gather(
                *(
                    atm.get_token_by_session(s, a)
                    for s in sessions
                    for a in SYSTEMS
                    for _ in range(5)
                )
            )
        return threading.get_ident(), jwts

    loop_thread, jwts = asyncio.run(main())
    assert threads_used and loop_thread not in threads_used
    assert len(set(jwts)) == 40 and exchanges(dev) == 40


@pytest.fixture
def held_endpoint():
    """Replies for a session named "slow…" wait for `held_endpoint.gate`."""
    with mirel_endpoint(lambda session, n: session.startswith("slow")) as endpoint:
        yield endpoint


def async_replica(tm_mod, url: str, systems: list[dict], made: list) -> tuple:
    manager = tm_mod.TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems))
    shared = RedisTokens.from_url(url, retry_interval=0.2)
    made.append(shared)
    return manager, SessionTokenCache(manager, shared=shared)


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_async_hits_never_queue_behind_exchanges(server, held_endpoint, tm_mod, backend):
    import anyio

    made: list[RedisTokens] = []
    manager, cache = async_replica(tm_mod, server.url, held_endpoint.systems, made)
    hits = [f"fast{i}" for i in range(10)]
    for session in hits:
        cache.get_token(session, "mirel")  # in Redis now
    slow = [f"slow{i}" for i in range(6)]  # three times the exchange workers
    ended: dict[str, str] = {}  # slow session -> the JWT got, or the error's class

    async def main() -> tuple[list[str], dict[str, str]]:
        async with AsyncTokenManager(manager, session_cache=cache, max_workers=2) as atm:

            async def exchange(session: str) -> None:
                try:
                    ended[session] = await atm.get_token_by_session(session, "mirel")
                except TokenFetchError as exc:
                    ended[session] = type(exc).__name__

            async with anyio.create_task_group() as tg:
                for session in slow:
                    tg.start_soon(exchange, session)
                # Both exchange workers are held at the endpoint, four more exchanges queued.
                await anyio.to_thread.run_sync(held_endpoint.wait_for, "/mirel/token", 12)
                got = [await atm.get_token_by_session(s, "mirel") for s in hits]
                ended_before_hits = dict(ended)
                held_endpoint.gate.set()
        return got, ended_before_hits

    try:
        got, ended_before_hits = anyio.run(main, backend=backend)
    finally:
        for shared in made:
            shared.close()
    assert ended_before_hits == {}, "a cached hit waited for the exchanges ahead of it"
    assert [decode_jwt(jwt, JWT_KEY)["sub"] for jwt in got] == hits
    assert {s: decode_jwt(jwt, JWT_KEY)["sub"] for s, jwt in ended.items()} == {s: s for s in slow}
    assert held_endpoint.count("/mirel/token") == len(hits) + len(slow)
    assert not [t for t in threading.enumerate() if t.name.startswith("trevix-aio")]


def test_a_lookup_in_flight_is_not_joined_after_forget(server, held_endpoint, tm_mod):
    import anyio

    made: list[RedisTokens] = []
    manager, cache = async_replica(tm_mod, server.url, held_endpoint.systems, made)
    before = cache.get_token("ada", "mirel")
    # The first lookup has read the token and is held before it answers.
    read, release = threading.Event(), threading.Event()
    real = cache.shared.cached

    def held_lookup(session_id: str, alias: str) -> str | None:
        jwt = real(session_id, alias)
        if not read.is_set():
            read.set()
            release.wait(30)
        return jwt

    cache.shared.cached = held_lookup

    async def main() -> tuple[str, str]:
        async with AsyncTokenManager(manager, session_cache=cache) as atm:
            early: list[str] = []

            async def first() -> None:
                early.append(await atm.get_token_by_session("ada", "mirel"))

            async with anyio.create_task_group() as tg:
                tg.start_soon(first)
                assert await anyio.to_thread.run_sync(read.wait, 30)
                cache.forget("ada")
                late = await atm.get_token_by_session("ada", "mirel")
                release.set()
        return early[0], late

    try:
        early, late = anyio.run(main)
    finally:
        release.set()
        for shared in made:
            shared.close()
    assert early == before  # asked before the logout: the token read then
    assert number(late) == 2 and held_endpoint.count("/mirel/token") == 2


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throw-away self-signed certificate for 127.0.0.1: (cert file, key file)."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    folder = tmp_path_factory.mktemp("tls")
    cert_file, key_file = folder / "cert.pem", folder / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    return str(cert_file), str(key_file)


@pytest.mark.parametrize("kind", ["tcp", "unix", "password", "acl-user", "tls"])
def test_kinds_of_url(kind, dev, replicas, certificate):
    options: dict = {}
    if kind == "tls":
        try:
            server = RedisServer(tls=certificate)
        except RuntimeError as exc:  # a build without TLS refuses the TLS options
            if "tls" not in str(exc).lower():
                raise
            pytest.skip(f"this redis-server does not take TLS: {exc}")
        options["ssl_ca_certs"] = certificate[0]
    elif kind == "unix":
        server = RedisServer(unix=True)
    elif kind == "password":
        server = RedisServer(password=secrets.token_hex(8))
    elif kind == "acl-user":
        server = RedisServer(user="replica", password=secrets.token_hex(8))
    else:
        server = RedisServer()
    with server:
        assert server.url.split(":", 1)[0] == {"tls": "rediss", "unix": "unix"}.get(kind, "redis")
        session = dev.create_session(user="ada")[0]
        a = replicas(server.url, dev_systems(dev), **options)
        b = replicas(server.url, dev_systems(dev), **options)
        jwt = a.get_token(session, "mirel")
        assert b.get_token(session, "mirel") == jwt and exchanges(dev) == 1
        assert not a.shared._outage and not b.shared._outage
        b.forget(session)
        assert a.get_token(session, "mirel") != jwt and exchanges(dev) == 2
        if server.password is not None:
            # A wrong password: refused by Redis, so this replica exchanges by itself.
            wrong = replicas(server.url.replace(server.password, "wrong"), dev_systems(dev))
            assert owner(dev, wrong.get_token(session, "mirel")) == ("ada", "mirel")
            assert wrong.shared._outage and exchanges(dev) == 3


def test_a_forget_refused_by_redis_is_replayed_when_it_answers(server, dev, replicas):
    session = dev.create_session(user="ada")[0]
    a = replicas(server.url, dev_systems(dev), retry_interval=0.2)
    b = replicas(server.url, dev_systems(dev))
    old = a.get_token(session, "mirel")
    admin = redis.Redis.from_url(server.url)
    admin.config_set("min-replicas-to-write", 1)  # every write refused: NOREPLICAS
    try:
        a.forget(session)
        assert a.shared._outage
        # Still the generation the token was written under.
        assert admin.get(a.shared._generation_key(a.shared._key(session, "")[0])) == b"0"
    finally:
        admin.config_set("min-replicas-to-write", 0)
    deadline = time.monotonic() + 30
    while a.shared._outage and time.monotonic() < deadline:
        a.cached(session, "mirel")
        time.sleep(0.05)
    assert not a.shared._outage
    new = b.get_token(session, "mirel")  # another replica: the replayed forget reached it
    assert new != old and owner(dev, new) == ("ada", "mirel") and exchanges(dev) == 2
    admin.close()


def test_a_hanging_redis_costs_a_call_its_timeout_only(server, dev, replicas):
    session = dev.create_session(user="ada")[0]
    cache = replicas(server.url, dev_systems(dev), timeout=0.3)
    jwt = cache.get_token(session, "mirel")
    admin = redis.Redis.from_url(server.url, socket_timeout=60)
    pause = 6.0
    admin.client_pause(int(pause * 1000), all=True)  # every command waits, none is refused
    started = time.monotonic()
    again = cache.get_token(session, "vantor")
    took = time.monotonic() - started
    assert owner(dev, again) == ("ada", "vantor") and cache.shared._outage
    assert took < pause - 2  # answered without waiting for Redis (0.3 s, generously)
    admin.ping()  # returns once the pause is over
    admin.close()
    assert jwt


class _ClientEnd:
    """The client's end of one relayed connection: an MGET read from it while its proxy is
    `halving` has the reply to it cut half way, the rest held by the proxy."""

    def __init__(self, proxy: HalfReply, sock) -> None:
        self.proxy, self.sock, self.cut_next = proxy, sock, False

    def recv(self, size: int) -> bytes:
        data: bytes = self.sock.recv(size)
        if b"MGET" in data and self.proxy.halving.is_set():
            self.proxy.halving.clear()
            self.cut_next = True  # before the command is passed on, so before its reply
        return data

    def sendall(self, data: bytes) -> None:
        if self.cut_next:
            self.cut_next = False
            self.proxy.held.append((self.sock, data[len(data) // 2 :]))
            data = data[: len(data) // 2]
        self.sock.sendall(data)

    def shutdown(self, how: int) -> None:
        self.sock.shutdown(how)


class HalfReply(CutProxy):
    """A relay to Redis that, once `halving` is set, passes half of the reply to the next
    MGET; `release()` sends the rest late, on the same connection."""

    def __init__(self, port: int) -> None:
        self.halving = threading.Event()
        self.held: list[tuple[object, bytes]] = []
        self._ends: dict[object, _ClientEnd] = {}
        super().__init__(port)

    def _pipe(self, source, sink) -> None:
        from_redis = source.getpeername()[1] == self.target
        client = sink if from_redis else source
        end = self._ends.setdefault(client, _ClientEnd(self, client))
        super()._pipe(*((source, end) if from_redis else (end, sink)))

    def release(self) -> None:
        for sock, rest in self.held:
            with contextlib.suppress(OSError):
                sock.sendall(rest)  # type: ignore[attr-defined]


def test_a_hit_whose_reply_stops_half_way_is_never_read_as_another_answer(server, dev, replicas):
    ada, bob = dev.create_session(user="ada")[0], dev.create_session(user="bob")[0]
    with HalfReply(server.port) as proxy:
        cache = replicas(proxy.url(), dev_systems(dev), timeout=0.3, lease_ttl=0)
        stored = {s: cache.get_token(s, "mirel") for s in (ada, bob)}
        proxy.halving.set()
        started = time.monotonic()
        during = cache.get_token(ada, "mirel")
        took = time.monotonic() - started
        assert cache.shared._outage and took < 2  # the read's bound, then an exchange here
        assert owner(dev, during) == ("ada", "mirel")
        proxy.release()  # the rest of that reply, late: for a connection that must be gone
        deadline = time.monotonic() + 30
        while cache.shared._outage and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not cache.shared._outage
        # Each read again answers its own call, from Redis: no reply is read twice or late.
        assert [cache.get_token(s, "mirel") for s in (bob, ada, bob)] == [
            stored[bob],
            stored[ada],
            stored[bob],
        ]
    assert exchanges(dev) == 3


def test_an_interrupted_leader_keeps_its_interrupt(server, dev, replicas, waiting):
    session = dev.create_session(user="ada")[0]
    cache = replicas(server.url, dev_systems(dev))
    manager = cache.shared._manager
    real = manager.get_token_by_session
    calls = []

    class Interrupting:
        def get_token_by_session(self, session_id, alias):
            calls.append(alias)
            if len(calls) == 1:
                waiting(1)  # a caller now waits for the flight
                raise KeyboardInterrupt
            return real(session_id, alias)

        def token_status(self, record):
            return manager.token_status(record)

    cache.shared._manager = Interrupting()
    outcomes: dict[str, object] = {}

    def ask(name: str) -> None:
        try:
            outcomes[name] = cache.get_token(session, "mirel")
        except BaseException as exc:  # noqa: B036 - what each thread received is the point
            outcomes[name] = exc

    leader = threading.Thread(target=ask, args=("leader",))
    leader.start()
    while not calls:
        time.sleep(0.01)
    waiter = threading.Thread(target=ask, args=("waiter",))
    waiter.start()
    leader.join(60)
    waiter.join(60)
    assert isinstance(outcomes["leader"], KeyboardInterrupt)
    assert owner(dev, outcomes["waiter"]) == ("ada", "mirel")
    assert len(calls) == 2


@pytest.mark.parametrize(
    "lifetime, kept",
    [(10 * 365 * 86400, True), (3600, True), (200, False), (None, False)],
    ids=["ten-years", "an-hour", "inside-the-threshold", "no-exp"],
)
def test_an_entry_leaves_redis_when_its_token_leaves_state_valid(
    server, tm_mod, replicas, lifetime, kept
):
    def respond(rec, n):
        claims = {"n": n} if lifetime is None else {"n": n, "exp": int(time.time()) + lifetime}
        return Reply(body={"jwt": sign_jwt(claims, JWT_KEY)})

    with TokenServer() as endpoint:
        endpoint.respond("/mirel/token", respond)
        systems = [
            {
                "alias": "mirel",
                "system_key": "m",
                "url": endpoint.url,
                "token_endpoint": "/mirel/token",
            }
        ]
        cache = replicas(server.url, systems)
        cache.get_token("s", "mirel")
        cache.get_token("s", "mirel")
        assert endpoint.count("/mirel/token") == (1 if kept else 2)
    client = redis.Redis.from_url(server.url)
    ttl = client.pttl(cache.shared._value_key(cache.shared._key("s", "mirel")))
    client.close()
    if not kept:
        assert ttl == -2  # never written
        return
    # Until the token stops being "valid": its exp, capped like every stored lifetime.
    end = min(lifetime, tm_mod.MAX_JWT_TTL) - tm_mod.REFRESH_THRESHOLD
    assert end * 1000 - 60_000 < ttl <= end * 1000


FORKED = """
import json, os, sys
from trevix_fakes import LeanRegistry, LeanStore
from trevix.auth import SessionTokenCache
from trevix.auth.core.token_manager import TokenManager
from trevix.auth.shared_cache import RedisTokens

job = json.loads(sys.argv[1])
manager = TokenManager(LeanStore(None, saving=False), LeanRegistry(*job["systems"]))
cache = SessionTokenCache(manager, shared=RedisTokens.from_url(job["redis"]))
first = cache.get_token(job["a"], "mirel")  # the parent's threads and connections now exist
pid = os.fork()
if pid == 0:  # the child: its own state, the same Redis
    ok = cache.get_token(job["a"], "mirel") == first and cache.shared.stats["exchanges"] == 1
    cache.get_token(job["b"], "mirel")
    cache.forget(job["a"])
    os._exit(0 if ok and cache.shared.stats["exchanges"] == 2 else 1)
_, status = os.waitpid(pid, 0)
again = cache.get_token(job["a"], "mirel")  # forgotten by the child
cache.shared.close()
sys.exit(os.waitstatus_to_exitcode(status) or (again == first) * 2)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_worker_shares_the_cache_with_its_parent(server, dev):
    # In a process of its own: forking the threaded test process is unsafe.
    sessions = [dev.create_session(user=u)[0] for u in ("ada", "bob")]
    job = {"redis": server.url, "systems": dev_systems(dev), "a": sessions[0], "b": sessions[1]}
    env = dict(os.environ, PYTHONPATH=str(SUPPORT))
    proc = subprocess.run(
        [sys.executable, "-c", FORKED, json.dumps(job)], env=env, timeout=90, capture_output=True
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    assert exchanges(dev) == 3


# ---------------------------------------------------------------------------------------------
# A logout on another replica reaches this one's calls in flight


def forget_elsewhere(server: RedisServer, systems: list[dict], session: str) -> None:
    """forget() on a replica in a process of its own; returns once it returned there."""
    assert answers(run_replica(server.url, systems, [["forget", session, ""]]))[0]["forgot"]


def test_a_logout_elsewhere_ends_this_replicas_flight_for_new_calls(server, gated, replicas):
    cache = replicas(server.url, gated.systems)
    got: dict[str, int] = {}

    def ask(name: str) -> None:
        got[name] = number(cache.get_token("s", "mirel"))

    early = threading.Thread(target=ask, args=("early",))
    early.start()
    gated.wait_for("/mirel/token", 1, timeout=60)  # this replica exchanges now
    forget_elsewhere(server, gated.systems, "s")
    late = threading.Thread(target=ask, args=("late",))
    late.start()
    late.join(20)
    # Answered by an exchange of its own while the one from before the logout is still held.
    assert got == {"late": 2}
    gated.gate.set()
    early.join(60)
    assert got == {"late": 2, "early": 1}
    assert cache.get_token("s", "mirel") == cache.cached("s", "mirel")
    assert number(cache.get_token("s", "mirel")) == 2


def test_a_logout_elsewhere_ends_the_shared_async_call_for_new_tasks(server, gated, replicas):
    cache = replicas(server.url, gated.systems)

    async def main() -> dict[str, int]:
        got: dict[str, int] = {}
        async with AsyncTokenManager(cache.shared._manager, session_cache=cache) as atm:

            async def ask(name: str) -> None:
                got[name] = number(await atm.get_token_by_session("s", "mirel"))

            async with anyio.create_task_group() as group:
                group.start_soon(ask, "early")
                await anyio.to_thread.run_sync(gated.wait_for, "/mirel/token", 1, 60)
                await anyio.to_thread.run_sync(forget_elsewhere, server, gated.systems, "s")
                with anyio.move_on_after(5):
                    await ask("late")
                seen = dict(got)
                gated.gate.set()
        return {**seen, "after": got["early"]}

    assert anyio.run(main) == {"late": 2, "after": 1}


# ---------------------------------------------------------------------------------------------
# Logouts made while Redis cannot take them


def refuse_writes(admin: redis.Redis, refused: bool) -> None:
    admin.config_set("min-replicas-to-write", 1 if refused else 0)  # NOREPLICAS on every write


def test_a_logout_made_during_the_replay_is_delivered_too(server, dev, replicas):
    victim, other = dev.create_session(user="victim")[0], dev.create_session(user="other")[0]
    here = replicas(server.url, dev_systems(dev), timeout=8, retry_interval=0.2)
    old = here.get_token(victim, "mirel")
    admin = redis.Redis.from_url(server.url, socket_timeout=30)
    refuse_writes(admin, True)
    here.forget(other)  # refused: recorded, to be replayed
    assert here.shared._outage
    # The replay's writes now wait in Redis for 3 s, while the replica is back in touch.
    pause = 3.0
    admin.client_pause(int(pause * 1000), all=False)
    paused_until = time.monotonic() + pause
    refuse_writes(admin, False)
    time.sleep(0.6)  # the replay has begun and waits
    answered: list[float] = []

    def call() -> None:
        here.cached(victim, "vantor")
        answered.append(time.monotonic())

    caller = threading.Thread(target=call)
    caller.start()
    time.sleep(0.3)
    here.forget(victim)  # made during the replay
    caller.join(30)
    # The replay ran in no caller: the call was answered while the replay still waited.
    assert answered and answered[0] < paused_until - 1
    deadline = time.monotonic() + 30
    while here.shared._outage and time.monotonic() < deadline:
        here.cached(victim, "vantor")
        time.sleep(0.1)
    assert not here.shared._outage
    got = answers(run_replica(server.url, dev_systems(dev), [["get", victim, "mirel"]]))
    assert got[0]["jwt"] != old and owner(dev, got[0]["jwt"]) == ("victim", "mirel")
    admin.close()


@pytest.mark.parametrize("delivered_by", ["an-idle-replica", "close"])
def test_pending_logouts_reach_redis_without_a_call(server, dev, replicas, delivered_by):
    session = dev.create_session(user="ada")[0]
    # An idle replica tries again on its own; one closing delivers at once.
    retry = 0.2 if delivered_by == "an-idle-replica" else 600
    here = replicas(server.url, dev_systems(dev), retry_interval=retry)
    old = here.get_token(session, "mirel")
    admin = redis.Redis.from_url(server.url)
    refuse_writes(admin, True)
    here.forget(session)
    refuse_writes(admin, False)
    generation = here.shared._generation_key(here.shared._key(session, "")[0])
    before = admin.get(generation)
    if delivered_by == "close":
        here.shared.close()
    deadline = time.monotonic() + 20
    while admin.get(generation) == before and time.monotonic() < deadline:
        time.sleep(0.05)
    got = answers(run_replica(server.url, dev_systems(dev), [["get", session, "mirel"]]))
    assert got[0]["jwt"] != old and owner(dev, got[0]["jwt"]) == ("ada", "mirel")
    admin.close()


# ---------------------------------------------------------------------------------------------
# What Redis holds or answers is not always what we wrote


HOSTILE = {
    "text": b"abc",
    "fraction": b"1.5",
    "negative": b"-1",
    "too-large": str(2**64).encode(),
    "list": None,  # a list where a number was
}


@pytest.mark.parametrize("where", ["epoch", "generation"])
@pytest.mark.parametrize("value", list(HOSTILE), ids=list(HOSTILE))
def test_hostile_generations_cost_an_exchange_never_a_failure(
    server, dev, replicas, caplog, where, value
):
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev))
    there = replicas(server.url, dev_systems(dev))
    old = here.get_token(session, "mirel")
    shared = here.shared
    name = (
        shared._schema.epoch_key
        if where == "epoch"
        else shared._generation_key(shared._key(session, "")[0])
    )
    admin = redis.Redis.from_url(server.url)
    admin.delete(name)
    if HOSTILE[value] is None:
        admin.rpush(name, "x")
    else:
        admin.set(name, HOSTILE[value])
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        assert here.cached(session, "mirel") is None  # not trusted
        new = here.get_token(session, "mirel")
        assert new != old and owner(dev, new) == ("ada", "mirel")
        # Repaired: shared again, through Redis, by every replica; forget() works.
        assert there.get_token(session, "mirel") == new
        there.forget(session)
        assert here.get_token(session, "mirel") not in (old, new)
    assert not shared._outage and not there.shared._outage
    found = [r for r in caplog.records if "did not write" in r.getMessage()]
    assert len(found) == 1
    admin.close()


@pytest.mark.parametrize("key", ["trevix:canary", "trevix:run"])
def test_a_list_at_a_key_of_the_fleet_keeps_no_replica_off_redis(server, dev, replicas, key):
    admin = redis.Redis.from_url(server.url)
    admin.rpush(key, "x")
    cache = replicas(server.url, dev_systems(dev))
    session = dev.create_session(user="ada")[0]
    jwt = cache.get_token(session, "mirel")
    assert not cache.shared._outage
    assert replicas(server.url, dev_systems(dev)).get_token(session, "mirel") == jwt
    admin.close()


def test_a_client_that_decodes_replies_is_refused(server):
    with pytest.raises(SharedCacheError, match="decode_responses=False"):
        RedisTokens.from_url(server.url, decode_responses=True)


def test_a_token_whose_generation_is_gone_is_not_trusted(server, dev, replicas):
    # Evicted, expired or deleted: the token that generation guarded may predate a logout.
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev))
    old = here.get_token(session, "mirel")
    admin = redis.Redis.from_url(server.url)
    admin.delete(here.shared._generation_key(here.shared._key(session, "")[0]))
    new = here.get_token(session, "mirel")
    assert new != old and exchanges(dev) == 2
    admin.close()


def test_a_foreign_key_at_a_lock_never_holds_callers(server, dev, replicas):
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev), wait_timeout=60)
    shared = here.shared
    admin = redis.Redis.from_url(server.url)
    epoch = admin.get(shared._schema.epoch_key)
    lock = shared._schema.lock_name(shared._key(session, "mirel"), 0, int(epoch or 0))
    admin.rpush(lock, "x")  # no expiry: never one of ours
    started = time.monotonic()
    assert owner(dev, here.get_token(session, "mirel")) == ("ada", "mirel")
    assert time.monotonic() - started < 30  # not the whole wait_timeout
    admin.close()


@pytest.mark.parametrize(
    "reply, byte_every",
    [(b"+OK\r\n", None), (b":1\r\n", None), (b"+PONG\r\n" * 40, 0.15)],
    ids=["simple-string", "integer", "a-byte-at-a-time"],
)
def test_something_else_on_the_redis_port_is_an_outage(dev, replicas, caplog, reply, byte_every):
    session = dev.create_session(user="ada")[0]
    with NotRedis(reply, byte_every) as fake, caplog.at_level(logging.WARNING):
        started = time.monotonic()
        cache = replicas(fake.url, dev_systems(dev), timeout=0.5)
        jwt = cache.get_token(session, "mirel")
        took = time.monotonic() - started
        assert owner(dev, jwt) == ("ada", "mirel")
        assert cache.cached(session, "mirel") in (None, jwt)
        cache.forget(session)
        assert cache.shared._outage
    # A command is bounded as a whole: a reply trickling in does not stretch it.
    assert took < 5
    unavailable = [r for r in caplog.records if "Redis unavailable" in r.getMessage()]
    assert len(unavailable) == 1


# ---------------------------------------------------------------------------------------------
# A Redis that can lose what a logout wrote


@pytest.mark.parametrize("policy", ["allkeys-random", "allkeys-lru", "volatile-ttl"])
def test_an_evicting_redis_is_refused_at_start(server, policy):
    admin = redis.Redis.from_url(server.url)
    admin.config_set("maxmemory-policy", policy)
    with pytest.raises(SharedCacheError, match=f"maxmemory-policy is {policy}.*noeviction"):
        RedisTokens.from_url(server.url)
    admin.close()


def test_eviction_accepted_explicitly_warns_once(server, dev, replicas, caplog):
    admin = redis.Redis.from_url(server.url)
    admin.config_set("maxmemory-policy", "allkeys-lru")
    session = dev.create_session(user="ada")[0]
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        cache = replicas(server.url, dev_systems(dev), allow_eviction=True)
        jwt = cache.get_token(session, "mirel")
        assert cache.get_token(session, "mirel") == jwt and not cache.shared._outage
    assert len([r for r in caplog.records if "allkeys-lru" in r.getMessage()]) == 1
    admin.close()


def test_an_evicting_policy_set_later_is_refused_on_reconnect(server, dev, replicas, caplog):
    session = dev.create_session(user="ada")[0]
    cache = replicas(server.url, dev_systems(dev), retry_interval=0.2)
    cache.get_token(session, "mirel")
    admin = redis.Redis.from_url(server.url)
    admin.config_set("maxmemory-policy", "allkeys-random")
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        admin.client_kill_filter(skipme=True)  # every replica connects anew
        jwt = cache.get_token(session, "vantor")
        assert owner(dev, jwt) == ("ada", "vantor") and cache.shared._outage
        time.sleep(1)  # the replica tries again meanwhile, and is refused again
    told = [r for r in caplog.records if "maxmemory-policy is allkeys-random" in r.getMessage()]
    assert len(told) == 1
    admin.config_set("maxmemory-policy", "noeviction")
    deadline = time.monotonic() + 20
    while cache.shared._outage and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not cache.shared._outage
    admin.close()


def test_a_generation_outlives_the_tokens_it_guards(server, gated, tm_mod):
    client = redis.Redis.from_url(server.url)
    made = []

    def replica() -> SessionTokenCache:
        shared = RedisTokens(redis.Redis.from_url(server.url), generation_ttl=2)
        made.append(shared)
        manager = tm_mod.TokenManager(LeanStore(None, saving=False), LeanRegistry(*gated.systems))
        return SessionTokenCache(manager, shared=shared)

    gated.gate.set()
    here, there = replica(), replica()
    old = here.get_token("s", "mirel")  # valid for an hour
    here.forget("s")
    time.sleep(2.5)  # the generation's own lifetime is over, the token's is not
    assert number(there.get_token("s", "mirel")) == 2 and old != there.cached("s", "mirel")
    shared = here.shared
    generation = client.pttl(shared._generation_key(shared._key("s", "")[0]))
    token = client.pttl(shared._value_key(shared._key("s", "mirel")))
    assert generation >= token > 0
    for shared in made:
        shared.close()
    client.close()


@pytest.mark.parametrize("logout", ["forget", "clear"])
def test_a_redis_restored_from_a_snapshot_brings_no_logout_back(
    server, dev, replicas, caplog, logout
):
    sessions = [dev.create_session(user=u)[0] for u in ("ada", "bob")]
    here = replicas(server.url, dev_systems(dev))
    old = {s: here.get_token(s, "mirel") for s in sessions}
    admin = redis.Redis.from_url(server.url)
    admin.save()  # the snapshot holds the tokens from before the logout
    admin.close()
    if logout == "forget":
        here.forget(sessions[0])
        out = [sessions[0]]
    else:
        here.clear()
        out = sessions
    server.kill()
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        server.start()  # loads the snapshot
        new = answers(run_replica(server.url, dev_systems(dev), [["get", s, "mirel"] for s in out]))
        assert [a["jwt"] for a in new] != [old[s] for s in out]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            jwts = [here.get_token(s, "mirel") for s in out]
            if not here.shared._outage:
                break
            time.sleep(0.1)
        assert not set(jwts) & set(old.values())
        assert all(owner(dev, j)[0] in ("ada", "bob") for j in jwts)
    assert "not seen before" in caplog.text


@pytest.mark.parametrize(
    "appendonly, appendfsync, told",
    [
        ("no", "everysec", "appendonly no"),
        ("yes", "everysec", "appendfsync everysec"),
        ("yes", "always", None),
    ],
    ids=["snapshots-only", "log-every-second", "log-every-write"],
)
def test_what_redis_does_not_keep_is_told_once_at_start(
    server, dev, replicas, caplog, appendonly, appendfsync, told
):
    admin = redis.Redis.from_url(server.url)
    admin.config_set("appendfsync", appendfsync)
    admin.config_set("appendonly", appendonly)
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        session = dev.create_session(user="ada")[0]
        replicas(server.url, dev_systems(dev)).get_token(session, "mirel")
        replicas(server.url, dev_systems(dev)).get_token(session, "vantor")
    found = [r.getMessage() for r in caplog.records if "restart is treated" in r.getMessage()]
    assert found == ([] if told is None else [found[0]] * 2)  # once per replica
    assert told is None or told in found[0]
    assert SECRET not in caplog.text
    admin.close()


# ---------------------------------------------------------------------------------------------
# What names a token: the system, and the fleet's secret


def test_one_alias_pointing_at_two_systems_gets_each_its_own_token(server, dev, replicas):
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev))
    assert owner(dev, here.get_token(session, "mirel")) == ("ada", "mirel")
    # Another replica's registry points the alias "mirel" at the system "vantor".
    elsewhere = [dict(s, alias="mirel") for s in dev_systems(dev) if s["alias"] == "vantor"]
    got = answers(run_replica(server.url, elsewhere, [["get", session, "mirel"]]))
    assert owner(dev, got[0]["jwt"]) == ("ada", "vantor")


def test_a_replica_with_another_secret_says_so_once(server, dev, replicas, caplog):
    session = dev.create_session(user="ada")[0]
    answers(run_replica(server.url, dev_systems(dev), [["get", session, "mirel"]]))
    with caplog.at_level(logging.WARNING, "trevix.auth.shared_cache"):
        same = replicas(server.url, dev_systems(dev))
        assert same.get_token(session, "mirel")
        assert "secret is not" not in caplog.text
        # Naming keys as the fleet does (with another digest secret it would not start at
        # all: test_cache_rotation.py), but holding none of its secrets to seal and open.
        stranger = replicas(
            server.url, dev_systems(dev), secret=secrets.token_hex(32), digest_secret=SECRET
        )
        stranger.get_token(session, "mirel")
        stranger.get_token(session, "vantor")
    told = [r for r in caplog.records if "secret is not the one" in r.getMessage()]
    assert len(told) == 1 and SECRET not in caplog.text


@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604, 0o620])
def test_a_secret_file_open_to_others_is_refused(monkeypatch, tmp_path, mode):
    path = tmp_path / "secret"
    path.write_text(SECRET)
    path.chmod(mode)
    monkeypatch.setenv("TREVIX_CACHE_SECRET_FILE", str(path))
    with pytest.raises(SharedCacheError, match=f"mode {mode:04o}.*chmod 600 {path}"):
        RedisTokens.from_url("redis://127.0.0.1:1")


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to chown")
def test_a_secret_file_of_another_user_is_refused(monkeypatch, tmp_path):
    path = tmp_path / "secret"
    path.write_text(SECRET)
    path.chmod(0o600)
    os.chown(path, 4321, -1)
    monkeypatch.setenv("TREVIX_CACHE_SECRET_FILE", str(path))
    with pytest.raises(SharedCacheError, match=r"owned by another user \(uid 4321\).*chown 0"):
        RedisTokens.from_url("redis://127.0.0.1:1")


@pytest.mark.parametrize("max_ttl", [float("nan"), 0, "86400", None])
def test_an_unusable_cap_keeps_nothing_in_redis_either(
    server, dev, replicas, tm_mod, monkeypatch, max_ttl
):
    monkeypatch.setattr(tm_mod, "MAX_JWT_TTL", max_ttl)
    session = dev.create_session(user="ada")[0]
    cache = replicas(server.url, dev_systems(dev))
    cache.get_token(session, "mirel")
    cache.get_token(session, "mirel")
    assert exchanges(dev) == 2
    admin = redis.Redis.from_url(server.url)
    assert admin.exists(cache.shared._value_key(cache.shared._key(session, "mirel"))) == 0
    admin.close()


def test_the_release_channel_outlives_the_command_deadline(server, dev, replicas):
    # A subscriber's messages come whenever they come: the bound of a command's reply must
    # not cut one that arrives later than `timeout` after the subscription, in pieces.
    cache = replicas(server.url, dev_systems(dev), timeout=0.3, retry_interval=30)
    locks = cache.shared._locks
    locks.start()
    assert locks.subscribed.wait(10)
    woken: list[str] = []
    locks._wake = woken.append  # what the listener reads, whatever it is
    time.sleep(0.6)
    admin = redis.Redis.from_url(server.url)
    admin.publish(locks.channel, "x" * 300_000)  # more than one read of the socket
    deadline = time.monotonic() + 10
    while not woken and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(woken) == 1 and locks.subscribed.is_set()
    admin.close()


# ---------------------------------------------------------------------------------------------
# The first level: answers from a replica's memory under a lease that every logout waits out


def test_a_logout_reaches_replicas_answering_from_memory(server, dev, replicas):
    users = {dev.create_session(user=f"u{i}")[0]: f"u{i}" for i in range(12)}
    sessions = list(users)
    here = replicas(server.url, dev_systems(dev), lease_ttl=LEASE)
    old = {s: here.get_token(s, "mirel") for s in sessions}
    procs = [serving(server.url, dev_systems(dev), sessions) for _ in range(3)]
    time.sleep(0.2)  # every replica's threads answering from memory
    returned = {}
    for session in sessions[::2]:
        here.forget(session)
        returned[session] = time.monotonic()  # the same clock as the replicas'
    time.sleep(0.3)
    for result in [served(proc) for proc in procs]:
        assert result["stats"]["first_level_hits"] > 1000
        for session in sessions:
            spans = result["served"][session]
            assert all(owner(dev, jwt) == (users[session], "mirel") for jwt in spans)
            if session in returned:
                # No call that started after forget() returned received the old token.
                assert spans.get(old[session], [0, 0])[1] < returned[session]
                assert len(set(spans) - {old[session]}) == 1
            else:
                assert list(spans) == [old[session]]
    assert exchanges(dev) == 12 + 6  # one new token per session logged out, for everyone


def test_a_replica_cut_off_stops_answering_from_memory_when_its_lease_runs_out(
    server, dev, replicas
):
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(2)]
    here = replicas(server.url, dev_systems(dev), lease_ttl=LEASE)
    old = {s: here.get_token(s, "mirel") for s in sessions}
    with CutProxy(server.port) as proxy:
        proc = serving(proxy.url(), dev_systems(dev), sessions, timeout=0.3, retry_interval=0.2)
        proxy.cut()
        cut = time.monotonic()
        here.forget(sessions[0])
        returned = time.monotonic()
        time.sleep(LEASE)
        # Stopped while still cut off: once Redis answers again, the token it keeps for the
        # second session is rightly served again, from Redis.
        result = served(proc)
        proxy.mend()
    # The logout waited for the lease of the replica that could not hear it, no longer.
    assert returned - cut <= LEASE + 0.5
    spans = result["served"]
    assert spans[sessions[0]][old[sessions[0]]][1] < returned
    # Nothing was answered from memory once the lease ran out: the token kept in Redis was
    # not heard of again until Redis answered, the calls exchanged by themselves meanwhile.
    assert spans[sessions[1]][old[sessions[1]]][1] < cut + LEASE
    assert result["stats"]["fallbacks"] >= 1


def test_a_replica_killed_holding_a_lease_delays_a_logout_by_its_lease_at_most(
    server, dev, replicas
):
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev), lease_ttl=LEASE)
    old = here.get_token(session, "mirel")
    proc = serving(server.url, dev_systems(dev), [session])
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=30)
    started = time.monotonic()
    here.forget(session)
    assert time.monotonic() - started <= LEASE + 0.5
    assert here.get_token(session, "mirel") != old


@pytest.mark.parametrize("logout", ["forget", "clear"])
def test_a_logout_every_holder_acknowledges_does_not_wait_out_their_leases(
    server, dev, replicas, logout
):
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(3)]
    here, *holders = (replicas(server.url, dev_systems(dev), lease_ttl=60) for _ in range(3))
    old = {s: here.get_token(s, "mirel") for s in sessions}
    for holder in holders:
        while holder.shared.stats["first_level_hits"] < len(sessions):
            for session in sessions:
                assert holder.get_token(session, "mirel") == old[session]
            time.sleep(0.01)
    # As if the table of leases had been started long ago: no lease it could miss is left.
    redis.Redis.from_url(server.url).hset("trevix:leases:since", "born", 0)
    time.sleep(1.5)  # longer than a command's timeout: the subscriptions still hear
    started = time.monotonic()
    for session in sessions:
        if logout == "forget":
            here.forget(session)
        else:
            here.clear()
        assert all(holder.cached(session, "mirel") is None for holder in holders)
    assert time.monotonic() - started < 30  # acknowledged, not waited out (60 s each)


def holding_copies(cache: SessionTokenCache, sessions: list[str]) -> None:
    """Wait until `cache` answers every session's "mirel" token from its first level."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        before = cache.shared.stats["first_level_hits"]
        for session in sessions:
            cache.get_token(session, "mirel")
        if cache.shared.stats["first_level_hits"] - before == len(sessions):
            return
        time.sleep(0.01)
    raise AssertionError("no lease within 30 s")


def test_a_replica_that_missed_announcements_drops_every_copy(server, dev, replicas):
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(2)]
    here, there = (replicas(server.url, dev_systems(dev), lease_ttl=LEASE) for _ in range(2))
    old = {s: here.get_token(s, "mirel") for s in sessions}
    holding_copies(there, sessions)
    admin = redis.Redis.from_url(server.url)
    admin.client_kill_filter(_type="pubsub")  # every subscription: announcements go unheard
    admin.close()
    here.forget(sessions[0])
    assert there.get_token(sessions[0], "mirel") != old[sessions[0]]
    assert there.get_token(sessions[1], "mirel") == old[sessions[1]]  # read again from Redis


def test_a_logout_after_redis_lost_the_table_of_leases_waits_out_those_it_cannot_see(
    server, dev, replicas
):
    session = dev.create_session(user="ada")[0]
    here, there = (replicas(server.url, dev_systems(dev), lease_ttl=5) for _ in range(2))
    old = here.get_token(session, "mirel")
    holding_copies(there, [session])
    server.kill()
    server.start()  # empty, on the same port: the table of leases is gone
    for _ in range(2):  # the first command finds its connection dead, the next one a new Redis
        try:
            here.shared._client.ping()
        except redis.ConnectionError:
            pass
    here.forget(session)
    assert there.get_token(session, "mirel") != old


@pytest.mark.parametrize(
    "key, write",
    [
        ("trevix:leases", lambda c, k: c.set(k, "x")),
        ("trevix:leases:since", lambda c, k: c.rpush(k, "x")),
        ("trevix:leases:since", lambda c, k: c.hset(k, mapping={"run": "", "born": "soon"})),
        ("trevix:seq", lambda c, k: c.set(k, "abc")),
        ("trevix:seq", lambda c, k: c.rpush(k, "1")),
    ],
    ids=["leases-string", "since-list", "since-not-a-time", "seq-text", "seq-list"],
)
def test_what_is_not_ours_in_the_lease_keys_stops_no_logout(server, dev, replicas, key, write):
    sessions = [dev.create_session(user=f"u{i}")[0] for i in range(2)]
    here, there = (replicas(server.url, dev_systems(dev), lease_ttl=LEASE) for _ in range(2))
    old = {s: here.get_token(s, "mirel") for s in sessions}
    holding_copies(there, sessions)
    admin = redis.Redis.from_url(server.url)
    admin.delete(key)
    write(admin, key)
    admin.close()
    for session in sessions:
        here.forget(session)
        assert there.get_token(session, "mirel") != old[session]
    holding_copies(there, sessions)  # leases are taken again


def test_a_logout_the_first_levels_did_not_hear_is_delivered_again(
    server, dev, replicas, monkeypatch
):
    session = dev.create_session(user="ada")[0]
    here, there = (replicas(server.url, dev_systems(dev), lease_ttl=LEASE) for _ in range(2))
    old = here.get_token(session, "mirel")
    holding_copies(there, [session])
    first = here.shared._first
    announce = first._announce
    failures = [redis.ConnectionError("lost after the raise")]

    def lost_once(**kwargs):
        if failures:
            raise failures.pop()
        return announce(**kwargs)

    monkeypatch.setattr(first, "_announce", lost_once)
    here.forget(session)  # the generation was raised, the announcement lost: recorded
    deadline = time.monotonic() + 30
    while here.shared._outage and time.monotonic() < deadline:
        time.sleep(0.01)
    # Delivered again with the announcement: the copy elsewhere is dropped, not kept for good
    # under a lease renewed again and again.
    while there.get_token(session, "mirel") == old and time.monotonic() < deadline:
        time.sleep(0.01)
    assert there.get_token(session, "mirel") != old


def test_a_replica_without_a_first_level_still_waits_for_those_with_one(server, dev, replicas):
    session = dev.create_session(user="ada")[0]
    here = replicas(server.url, dev_systems(dev), lease_ttl=0)
    there = replicas(server.url, dev_systems(dev), lease_ttl=LEASE)
    old = here.get_token(session, "mirel")
    holding_copies(there, [session])
    here.forget(session)
    assert there.get_token(session, "mirel") != old
    assert here.shared.stats["first_level_hits"] == 0


def _replica_of(node, primary) -> None:
    """Make `node` (a redis.Redis) copy `primary` (a RedisServer), or a primary with None, and
    wait until it has a copy."""
    if primary is None:
        node.execute_command("REPLICAOF", "NO", "ONE")
        return
    node.execute_command("REPLICAOF", "127.0.0.1", primary.port)
    deadline = time.monotonic() + 30
    while node.info("replication").get("master_link_status") != "up":
        assert time.monotonic() < deadline, "the replica did not catch up"
        time.sleep(0.05)


def _failover_and_back(server, meanwhile: float = 0.0) -> None:
    """A failover from `server` to another Redis, `server` a replica of it for `meanwhile`
    seconds, and back."""
    with RedisServer() as other:
        first, second = redis.Redis(port=server.port), redis.Redis(port=other.port)
        try:
            _replica_of(second, server)
            _replica_of(second, None)  # failover
            _replica_of(first, other)
            time.sleep(meanwhile)
            _replica_of(first, None)  # and back
            _replica_of(second, server)
        finally:
            first.close()
            second.close()


def test_a_redis_handed_back_to_after_it_was_a_replica_counts_as_a_clear(server, dev, replicas):
    """A failover to the other Redis and back, no replica of ours connected in between: the
    first one keeps its process but took the other's copy, which may lack writes it had
    acknowledged before it was demoted (a logout among them)."""
    session = dev.create_session(user="ada")[0]
    old = replicas(server.url, dev_systems(dev), lease_ttl=0).get_token(session, "mirel")
    _failover_and_back(server)
    new = replicas(server.url, dev_systems(dev), lease_ttl=0).get_token(session, "mirel")
    assert new != old and owner(dev, new) == ("ada", "mirel")
    assert exchanges(dev) == 2


def test_a_replica_connected_through_a_failover_and_back_counts_it_as_a_clear(
    server, dev, replicas
):
    """Our replica stays connected while its Redis is made a replica of the other and then a
    primary again: the writes it had taken before may be lost with the other's copy. Its
    connections refuse writes meanwhile (its lease renewals): each one is checked again
    before its next command, and the one that meets the primary again counts a clear."""
    session = dev.create_session(user="ada")[0]
    cache = replicas(server.url, dev_systems(dev), lease_ttl=LEASE)
    old = cache.get_token(session, "mirel")
    assert cache.get_token(session, "mirel") == old  # answered by connections now open
    _failover_and_back(server, meanwhile=3 * LEASE)  # lease renewals meet a replica
    new = cache.get_token(session, "mirel")
    assert new != old and owner(dev, new) == ("ada", "mirel")
    assert exchanges(dev) == 2
