"""SessionTokenCache: one exchange per (session, system) while the token is valid, each user
only ever their own token, a bound, no failure kept, no session id kept in the clear."""

from __future__ import annotations

import base64
import gc
import json
import random
import signal
import threading
import time
import types

import anyio
import pytest

from trevix.auth import SessionTokenCache
from trevix.auth.aio import AsyncTokenManager
from trevix.auth.session_cache import jwt_expiry
from trevix.devserver import DevServer, decode_jwt
from trevix_dev import SYSTEMS, dev_systems, exchanges, owner
from trevix_fakes import Reply, run_threads
from trevix_memory import MemoryRegistry, MemoryStore, unique_key


def fake_jwt(claims) -> str:
    def part(value) -> str:
        raw = value if isinstance(value, bytes) else json.dumps(value).encode()
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    return f"{part({'alg': 'none'})}.{part(claims)}.sig"


@pytest.mark.parametrize(
    "jwt, expected",
    [
        (fake_jwt({"exp": 2000000000}), 2000000000.0),
        (fake_jwt({"exp": 1.5e9}), 1.5e9),
        (fake_jwt({"sub": "u"}), None),  # no exp: not cached
        (fake_jwt({"exp": "2000000000"}), None),
        (fake_jwt({"exp": True}), None),
        (fake_jwt({"exp": None}), None),
        (fake_jwt({"exp": 10**400}), None),
        (fake_jwt([1, 2]), None),
        (fake_jwt(b"\xff\xfe"), None),
        ("a.b", None),
        ("a.!!!.c", None),
        ("", None),
        (None, None),
    ],
)
def test_expiry_is_the_exp_claim(jwt, expected):
    assert jwt_expiry(jwt) == expected


# ---------------------------------------------------------------------------------------------
# Against the development server: real exchanges, real JWTs


@pytest.fixture
def dev_tm(tm_module, dev, tmp_path):
    return tm_module.TokenManager(MemoryStore(None, tmp_path), MemoryRegistry(dev_systems(dev)))


def users(dev: DevServer, n: int) -> dict[str, str]:
    return {dev.create_session(user=f"user{i}")[0]: f"user{i}" for i in range(n)}


def test_fifty_users_four_systems_from_many_threads(dev, dev_tm):
    cache = SessionTokenCache(dev_tm)
    sessions = users(dev, 50)
    wrong: list[tuple] = []
    start = threading.Barrier(8)

    def worker(seed: int) -> None:
        pairs = [(s, a) for s in sessions for a in SYSTEMS] * 3
        random.Random(seed).shuffle(pairs)
        start.wait()
        for session_id, alias in pairs:
            jwt = cache.get_token(session_id, alias)
            if owner(dev, jwt) != (sessions[session_id], alias):
                wrong.append((sessions[session_id], alias))

    run_threads([threading.Thread(target=worker, args=(i,)) for i in range(8)])
    assert wrong == []
    assert exchanges(dev) == 200
    assert len(cache) == 200


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_fifty_users_four_systems_from_many_tasks(dev, dev_tm, backend):
    pytest.importorskip(backend)
    sessions = users(dev, 50)

    async def main():
        wrong = []
        cache = SessionTokenCache(dev_tm)

        async def ask(session_id, alias):
            jwt = await atm.get_token_by_session(session_id, alias)
            if owner(dev, jwt) != (sessions[session_id], alias):
                wrong.append(alias)

        async with AsyncTokenManager(dev_tm, session_cache=cache) as atm:
            async with anyio.create_task_group() as tg:
                for _ in range(5):
                    for session_id in sessions:
                        for alias in SYSTEMS:
                            tg.start_soon(ask, session_id, alias)
        return wrong

    assert anyio.run(main, backend=backend) == []
    assert exchanges(dev) == 200


def test_a_token_past_its_refresh_point_is_fetched_again_once(dev, dev_tm):
    time_machine = pytest.importorskip("time_machine")
    cache = SessionTokenCache(dev_tm)
    (session_id,) = users(dev, 1)
    first = cache.get_token(session_id, "mirel")
    assert cache.get_token(session_id, "mirel") == first
    threshold = 300  # the module's default
    # Still valid one second before the refresh point, stale one second after it: both instants
    # from the token's own expiry, however long the first exchange took.
    refresh_point = decode_jwt(first, dev.key)["exp"] - threshold
    with time_machine.travel(refresh_point - 1, tick=False):
        assert cache.get_token(session_id, "mirel") == first
    with time_machine.travel(refresh_point + 1, tick=False):
        got = []
        threads = [
            threading.Thread(target=lambda: got.append(cache.get_token(session_id, "mirel")))
            for _ in range(10)
        ]
        run_threads(threads)
        assert len(set(got)) == 1 and got[0] != first
    assert exchanges(dev) == 2


def test_failures_are_never_kept(dev, dev_tm, tm_module):
    # Without the short memory of refused sessions (test_refused_sessions.py).
    cache = SessionTokenCache(dev_tm, refused_ttl=0)
    for _ in range(2):
        with pytest.raises(tm_module.TokenFetchError, match="获取 mirel JWT 失败: 401"):
            cache.get_token("no-such-session", "mirel")
    assert exchanges(dev) == 2 and len(cache) == 0


@pytest.mark.parametrize(
    "session_id, alias, message",
    [
        (None, "mirel", "Argument 'session_id' has incorrect type (expected str, got NoneType)"),
        ("s", ["mirel"], "Argument 'alias' has incorrect type (expected str, got list)"),
    ],
)
def test_arguments_are_refused_by_the_manager(dev_tm, session_id, alias, message):
    with pytest.raises(TypeError) as info:
        SessionTokenCache(dev_tm).get_token(session_id, alias)
    assert str(info.value) == message


def test_forget_and_clear(dev, dev_tm):
    cache = SessionTokenCache(dev_tm)
    a, b = users(dev, 2)
    for session_id in (a, b):
        for alias in SYSTEMS[:2]:
            cache.get_token(session_id, alias)
    cache.forget(a)
    assert cache.cached(a, "mirel") is None and cache.cached(b, "mirel") is not None
    assert len(cache) == 2
    cache.clear()
    assert len(cache) == 0
    cache.get_token(b, "mirel")
    assert exchanges(dev) == 5


def test_a_forgotten_session_is_not_stored_by_the_exchange_in_flight(dev, dev_tm):
    cache = SessionTokenCache(dev_tm)
    (session_id,) = users(dev, 1)
    manager = dev_tm

    class Forgetting:
        def get_token_by_session(self, sid, alias):
            jwt = manager.get_token_by_session(sid, alias)
            cache.forget(sid)  # a logout while the exchange ran
            return jwt

    cache._manager = Forgetting()
    assert cache.get_token(session_id, "mirel")
    assert len(cache) == 0


# ---------------------------------------------------------------------------------------------
# Logout and interrupts against an exchange held at a real token endpoint


def subject(jwt: str) -> str:
    claims = jwt.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(claims + "=" * (-len(claims) % 4)))["sub"]


@pytest.fixture
def held(tm_module, token_server, tmp_path):
    """A manager whose first exchange waits at the token endpoint until `gate` is set; the
    JWT of the n-th exchange has the subject "n<n>"."""
    gate = threading.Event()

    def respond(rec, n):
        body = {"jwt": fake_jwt({"sub": f"n{n}", "exp": time.time() + 3600})}
        return Reply(body=body, gate=gate if n == 1 else None)

    token_server.respond("/mirel/token", respond)
    system = {
        "alias": "mirel",
        "system_key": unique_key(),
        "url": token_server.url,
        "token_endpoint": "/mirel/token",
    }
    manager = tm_module.TokenManager(MemoryStore(None, tmp_path), MemoryRegistry([system]))
    yield types.SimpleNamespace(manager=manager, gate=gate)
    gate.set()


def logout(cache: SessionTokenCache, how: str) -> None:
    if how == "forget":
        cache.forget("sess-1")
    else:
        cache.clear()


@pytest.mark.parametrize("how", ["forget", "clear"])
def test_a_call_after_logout_makes_its_own_exchange(held, token_server, waiting, how):
    cache = SessionTokenCache(held.manager)
    got: dict[str, str] = {}

    def ask(name: str) -> None:
        got[name] = subject(cache.get_token("sess-1", "mirel"))

    leader = threading.Thread(target=ask, args=("leader",))
    leader.start()
    token_server.wait_for("/mirel/token")
    early = threading.Thread(target=ask, args=("early",))
    early.start()
    waiting(1)  # `early` waits for the exchange held at the endpoint
    logout(cache, how)
    late = threading.Thread(target=ask, args=("late",))
    late.start()
    late.join(30)
    # Answered by an exchange of its own while the first one is still held.
    assert got == {"late": "n2"}
    held.gate.set()
    leader.join(30)
    early.join(30)
    # The first exchange answers the calls that waited for it, and is not kept.
    assert got == {"late": "n2", "leader": "n1", "early": "n1"}
    assert subject(cache.cached("sess-1", "mirel")) == "n2"
    assert token_server.count("/mirel/token") == 2


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
@pytest.mark.parametrize("how", ["forget", "clear"])
def test_a_task_after_logout_makes_its_own_exchange(held, token_server, backend, how):
    pytest.importorskip(backend)
    cache = SessionTokenCache(held.manager)

    async def main():
        got: dict[str, str] = {}
        joined = anyio.Event()

        async def ask(name: str) -> None:
            if name == "early":
                joined.set()  # the call below joins before this task next yields
            got[name] = subject(await atm.get_token_by_session("sess-1", "mirel"))

        async with AsyncTokenManager(held.manager, session_cache=cache) as atm:
            try:
                async with anyio.create_task_group() as tg:
                    tg.start_soon(ask, "leader")
                    await anyio.to_thread.run_sync(token_server.wait_for, "/mirel/token")
                    tg.start_soon(ask, "early")
                    await joined.wait()
                    logout(cache, how)
                    with anyio.fail_after(30):
                        await ask("late")
                    assert got == {"late": "n2"}
                    held.gate.set()
            finally:
                held.gate.set()
        return got

    assert anyio.run(main, backend=backend) == {"late": "n2", "leader": "n1", "early": "n1"}
    assert subject(cache.cached("sess-1", "mirel")) == "n2"
    assert token_server.count("/mirel/token") == 2


def _exit_on_signal(signum, frame):
    raise SystemExit(3)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize(
    "signum, handler, interrupt",
    [
        (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
        (signal.SIGUSR1, _exit_on_signal, SystemExit),
    ],
    ids=["KeyboardInterrupt", "SystemExit"],
)
def test_an_interrupted_leader_keeps_its_interrupt(
    held, token_server, waiting, signum, handler, interrupt
):
    # A real signal to the main thread while it leads the exchange held at the endpoint.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    cache = SessionTokenCache(held.manager)
    got: list = []

    def wait_in_line() -> None:
        try:
            got.append(subject(cache.get_token("sess-1", "mirel")))
        except BaseException as exc:
            got.append(type(exc))

    others = [threading.Thread(target=wait_in_line) for _ in range(3)]
    main = threading.main_thread().ident

    def interrupt_the_leader() -> None:
        token_server.wait_for("/mirel/token")
        for t in others:
            t.start()
        waiting(3)
        signal.pthread_kill(main, signum)

    previous = signal.signal(signum, handler)
    try:
        helper = threading.Thread(target=interrupt_the_leader)
        helper.start()
        with pytest.raises(interrupt):
            cache.get_token("sess-1", "mirel")
    finally:
        helper.join(30)
        signal.signal(signum, previous)
    for t in others:
        t.join(30)
    # The others led (and shared) a new exchange; none saw an interrupt of its own.
    assert got == ["n2"] * 3
    assert token_server.count("/mirel/token") == 2
    assert subject(cache.cached("sess-1", "mirel")) == "n2"


# ---------------------------------------------------------------------------------------------
# The bound, the lifetime and the rule, with tokens made to measure


@pytest.fixture
def mint(tm_module, tmp_path):
    """Makes a token manager of the module under test whose tokens expire `ttl[alias]` seconds
    after they are made (its own rule and its own cap apply); `calls` lists the exchanges."""

    class Minting(tm_module.TokenManager):
        def get_token_by_session(self, session_id, alias):
            self.calls.append(alias)
            return fake_jwt({"sub": session_id, "exp": time.time() + self.ttl[alias]})

    def make(ttl):
        manager = Minting(MemoryStore(None, tmp_path), MemoryRegistry())
        manager.ttl, manager.calls = ttl, []
        return manager

    return make


def test_least_recently_used_goes_first(mint):
    minting = mint({"a": 3600, "b": 3600, "c": 3600})
    cache = SessionTokenCache(minting, max_entries=2)
    cache.get_token("s", "a")
    cache.get_token("s", "b")
    cache.get_token("s", "a")  # a is now the more recently used
    cache.get_token("s", "c")  # b goes
    assert [cache.cached("s", x) is not None for x in "abc"] == [True, False, True]
    assert len(cache) == 2


def test_stale_tokens_go_before_the_least_recently_used(mint):
    time_machine = pytest.importorskip("time_machine")
    minting = mint({"a": 3600, "b": 1000, "c": 3600})
    cache = SessionTokenCache(minting, max_entries=2)
    with time_machine.travel(time.time(), tick=False) as traveller:
        cache.get_token("s", "a")
        cache.get_token("s", "b")
        traveller.shift(800)  # b now has 200 s left, under the threshold; a is older
        cache.get_token("s", "c")
        assert [cache.cached("s", x) is not None for x in "abc"] == [True, False, True]
    assert minting.calls == ["a", "b", "c"]


def test_short_lived_tokens_are_not_kept(mint):
    minting = mint({"a": 100})
    cache = SessionTokenCache(minting)
    cache.get_token("s", "a")
    cache.get_token("s", "a")
    assert minting.calls == ["a", "a"] and len(cache) == 0


@pytest.mark.parametrize("bad", [0, -5, 2.0, "10", None, True])
def test_max_entries_must_be_a_positive_integer(mint, bad):
    with pytest.raises(ValueError, match="max_entries"):
        SessionTokenCache(mint({}), max_entries=bad)


def test_the_manager_must_have_the_token_managers_rule():
    class Exchanging:  # no token_status: nothing to judge a token by
        def get_token_by_session(self, session_id, alias):
            return fake_jwt({"exp": time.time() + 3600})

    with pytest.raises(TypeError, match=r"manager must be a TokenManager: it has no token_status"):
        SessionTokenCache(Exchanging())


# Shared objects reachable from anything: not the cache's own structures.
SKIP = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType)


def test_no_session_id_is_held_in_the_clear(mint):
    minting = mint({"a": 3600})
    cache = SessionTokenCache(minting)
    secret = "sess-" + "q" * 30
    cache.get_token(secret, "a")
    minting.calls.clear()
    assert secret not in repr(cache)
    seen: set[int] = set()
    todo: list[object] = [cache]
    while todo:
        obj = todo.pop()
        if id(obj) in seen or obj is minting or isinstance(obj, SKIP):
            continue
        seen.add(id(obj))
        assert not (isinstance(obj, str) and secret in obj.encode("utf-8", "replace").decode()), (
            "the cache holds the session id"
        )
        if isinstance(obj, bytes):
            assert secret.encode() not in obj
        todo.extend(gc.get_referents(obj))


def test_each_process_digests_with_its_own_key(mint):
    minting = mint({"a": 3600})
    one, two = SessionTokenCache(minting), SessionTokenCache(minting)
    assert one._key("s", "a") != two._key("s", "a")
    assert one._key("s", "a") == one._key("s", "a")


@pytest.mark.parametrize("threshold, kept", [(300, True), (3599, True), (3601, False)])
def test_the_modules_threshold_rules_at_each_use(mint, tm_module, monkeypatch, threshold, kept):
    minting = mint({"a": 3600})
    cache = SessionTokenCache(minting)
    monkeypatch.setattr(tm_module, "REFRESH_THRESHOLD", threshold)
    cache.get_token("s", "a")
    cache.get_token("s", "a")
    assert minting.calls == (["a"] if kept else ["a", "a"])
    if kept:  # read again at each use
        monkeypatch.setattr(tm_module, "REFRESH_THRESHOLD", 3601)
        assert cache.cached("s", "a") is None


def test_valid_is_what_the_managers_token_status_says(mint):
    minting = mint({"a": 3600})
    seen = []

    def token_status(record):
        seen.append(sorted(record))
        return "needs_refresh" if len(seen) > 1 else "valid"

    minting.token_status = token_status  # an override on the instance takes effect
    cache = SessionTokenCache(minting)
    cache.get_token("s", "a")  # kept: "valid" when it landed
    assert cache.cached("s", "a") is None  # no longer, by the manager's word
    assert seen == [["expires_at", "jwt"]] * 2 and len(cache) == 0


TEN_YEARS = 10 * 365 * 86400


@pytest.mark.parametrize("max_ttl", [None, 3600])
def test_a_lifetime_is_capped_by_the_modules_max_jwt_ttl(mint, tm_module, monkeypatch, max_ttl):
    time_machine = pytest.importorskip("time_machine")
    if max_ttl is not None:
        monkeypatch.setattr(tm_module, "MAX_JWT_TTL", max_ttl)
    cap = tm_module.MAX_JWT_TTL  # 86400 unless the environment says otherwise
    minting = mint({"a": TEN_YEARS})
    cache = SessionTokenCache(minting)
    with time_machine.travel(time.time(), tick=False) as traveller:
        cache.get_token("s", "a")
        # Valid while more than the threshold is left of the capped lifetime.
        traveller.shift(cap - tm_module.REFRESH_THRESHOLD - 1)
        assert cache.cached("s", "a") is not None
        traveller.shift(2)
        assert cache.cached("s", "a") is None
        cache.get_token("s", "a")
    assert minting.calls == ["a", "a"]


@pytest.mark.parametrize("max_ttl", [0, -5, "86400", None, float("nan")])
def test_an_unusable_cap_keeps_nothing(mint, tm_module, monkeypatch, max_ttl):
    monkeypatch.setattr(tm_module, "MAX_JWT_TTL", max_ttl)
    cache = SessionTokenCache(mint({"a": 3600}))
    cache.get_token("s", "a")
    assert len(cache) == 0
