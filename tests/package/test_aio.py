"""AsyncTokenManager: the same outcomes as the blocking operations, one shared call per key,
a loop that keeps running while calls wait, cancellation that touches nobody else."""

from __future__ import annotations

import contextlib
import threading
from typing import Any

import anyio
import httpx
import pytest

from trevix.auth import aio
from trevix.auth.aio import AsyncTokenManager
from trevix_fakes import run_threads
from trevix_memory import MemoryRegistry, MemoryStore, make_session, token_record, unique_key

BACKENDS = ["asyncio", "trio"]
pytest.importorskip("trio")

FAR = "2099-01-01T00:00:00+00:00"


def run(backend: str, fn, *args):
    return anyio.run(fn, *args, backend=backend)


def outcome(fn) -> tuple:
    try:
        return ("ok", fn())
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def aio_threads(kind: str = "") -> list[threading.Thread]:
    """Threads of the managers' pools: the workers, or with kind="" every one."""
    return [t for t in threading.enumerate() if t.name.startswith(f"trevix-aio{kind}")]


# (operation, arguments, store document, server reply on the system's path).
# Each case runs once through the blocking manager and once through the coroutine, each on a
# fresh store, and must end the same way: the same result, or the same class and message.
OK = {"jwt": "fresh-jwt", "expires_in": 600}
CASES = {
    "get_token_stored": ("get_token", ("mirel",), "stored", None),
    "get_token_fetches": ("get_token", ("mirel",), "session", OK),
    "get_token_rejected": ("get_token", ("mirel",), "session", 401),
    "get_token_no_login": ("get_token", ("mirel",), None, OK),
    "get_token_unknown": ("get_token", ("nowhere",), "session", OK),
    "get_token_not_text": ("get_token", (None,), "session", OK),
    "get_token_unhashable": ("get_token", ([],), "session", OK),
    "check_token_stored": ("check_token", ("mirel",), "stored", None),
    "check_token_none": ("check_token", ("mirel",), "session", None),
    "refresh_token": ("refresh_token", ("mirel",), "stored", OK),
    "refresh_token_no_jwt": ("refresh_token", ("mirel",), "stored", {"nojwt": 1}),
    "refresh_all": ("refresh_all", (), "session", OK),
    "refresh_all_rejected": ("refresh_all", (), "session", 503),
    "by_session": ("get_token_by_session", ("sess-x", "mirel"), None, OK),
    "by_session_rejected": ("get_token_by_session", ("sess-x", "mirel"), None, 401),
    "by_session_not_text": ("get_token_by_session", (b"sess", "mirel"), None, OK),
    "session_id": ("get_session_id", (), "session", None),
    "session_id_expired": ("get_session_id", (), "expired", None),
    "session_id_none": ("get_session_id", (), None, None),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_same_outcome_as_the_blocking_call(tm_module, token_server, tmp_path, case, backend):
    op, args, doc, reply = CASES[case]
    system = {
        "alias": "mirel",
        "system_key": unique_key(),
        "url": token_server.url,
        "token_endpoint": "/mirel/token",
    }
    if isinstance(reply, int):
        token_server.reply("/mirel/token", status=reply, body={"error": "no"})
    elif reply is not None:
        token_server.reply("/mirel/token", body=reply)

    def fresh_manager():
        data: Any = {
            None: None,
            "session": make_session(),
            "expired": make_session(expires_in=-5),
            "stored": {**make_session(), "tokens": {system["system_key"]: token_record()}},
        }[doc]
        if doc == "stored":
            data["tokens"][system["system_key"]]["expires_at"] = FAR
        return tm_module.TokenManager(MemoryStore(data, tmp_path), MemoryRegistry([system]))

    expected = outcome(lambda: getattr(fresh_manager(), op)(*args))

    async def through_async():
        async with AsyncTokenManager(fresh_manager()) as atm:
            return await getattr(atm, op)(*args)

    got = outcome(lambda: run(backend, through_async))
    if op == "check_token" and expected[0] == "ok" and expected[1]["valid"]:
        # the whole seconds left may tick over between the two calls
        assert got[1]["valid"] and abs(got[1]["expires_in"] - expected[1]["expires_in"]) <= 1
    else:
        assert got == expected


# ---------------------------------------------------------------------------------------------
# One call per key


def requests_seen(server, n: int) -> None:
    with server._cond:
        assert server._cond.wait_for(lambda: len(server.requests) >= n, 10)


@pytest.fixture
def gated(tm_module, token_server, tmp_path):
    """A manager over `aliases` systems whose token replies wait for `gate`."""
    gate = threading.Event()

    def make(aliases=("mirel",), **kw):
        systems = []
        for alias in aliases:
            token_server.reply(f"/{alias}/token", body={"jwt": f"jwt-{alias}"}, gate=gate)
            systems.append(
                {
                    "alias": alias,
                    "system_key": unique_key(alias),
                    "url": token_server.url,
                    "token_endpoint": f"/{alias}/token",
                }
            )
        store = MemoryStore(make_session(), tmp_path)
        tm = tm_module.TokenManager(store, MemoryRegistry(systems))
        return AsyncTokenManager(tm, **kw), store

    @contextlib.contextmanager
    def opened():
        """Open the gate when the block ends, also when an assertion in it failed (closing
        the manager waits for the calls held at the gate)."""
        try:
            yield
        finally:
            gate.set()

    make.gate = gate
    make.opened = opened
    yield make
    gate.set()


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_thousand_tasks_one_request_one_thread(gated, token_server, backend):
    atm, store = gated()

    async def main():
        results = []

        async def ask():
            results.append(await atm.get_token("mirel"))

        async with atm, anyio.create_task_group() as tg:
            for _ in range(1000):
                tg.start_soon(ask)
            # The loop runs on while the request waits: it is what opens the gate.
            with gated.opened():
                await anyio.to_thread.run_sync(token_server.wait_for, "/mirel/token")
                assert len(aio_threads("-worker")) == 1
        return results

    assert run(backend, main) == ["jwt-mirel"] * 1000
    assert token_server.count("/mirel/token") == 1
    assert len(store.saves) == 1
    assert aio_threads() == []  # closing ended the worker threads


@pytest.mark.parametrize("backend", BACKENDS)
def test_different_keys_share_a_bounded_pool(gated, token_server, backend):
    aliases = [f"s{i}" for i in range(10)]
    atm, store = gated(aliases, max_workers=3)

    async def main():
        async with atm, anyio.create_task_group() as tg:
            for alias in aliases:
                for _ in range(20):
                    tg.start_soon(atm.get_token, alias)
            # Which three start first is the scheduler's choice.
            with gated.opened():
                await anyio.to_thread.run_sync(requests_seen, token_server, 3)
                assert len(aio_threads("-worker")) == 3

    run(backend, main)
    assert [token_server.count(f"/{a}/token") for a in aliases] == [1] * 10
    assert len(store.saves) == 10


@pytest.mark.parametrize("backend", BACKENDS)
def test_waiting_on_a_held_key_lock_leaves_the_loop_free(tm_module, tm, system, backend):
    # Another thread holds the system's lock; the loop itself gives it back.
    lock = tm_module._get_thread_lock(system["system_key"])
    lock.acquire()

    async def main():
        async with AsyncTokenManager(tm) as atm, anyio.create_task_group() as tg:
            got = []

            async def ask():
                got.append(await atm.get_token("mirel"))

            tg.start_soon(ask)
            await anyio.sleep(0)
            lock.release()
        return got

    assert run(backend, main) == ["jwt-1"]


# ---------------------------------------------------------------------------------------------
# Cancellation, sharing, closing


@pytest.mark.parametrize("backend", BACKENDS)
def test_cancelling_one_waiter_leaves_the_others(gated, token_server, backend):
    atm, store = gated()

    async def main():
        got = []

        async def ask(scope_box=None):
            with anyio.CancelScope() as scope:
                if scope_box is not None:
                    scope_box.append(scope)
                got.append(await atm.get_token("mirel"))

        async with atm:
            cancelled: list[anyio.CancelScope] = []
            async with anyio.create_task_group() as tg:
                tg.start_soon(ask, cancelled)
                tg.start_soon(ask)
                tg.start_soon(ask)
                with gated.opened():
                    await anyio.to_thread.run_sync(token_server.wait_for, "/mirel/token")
                    cancelled[0].cancel()
                    await anyio.sleep(0)
        return got

    assert run(backend, main) == ["jwt-mirel", "jwt-mirel"]
    assert token_server.count("/mirel/token") == 1


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_token_nobody_waits_for_any_more_is_still_saved(gated, token_server, backend):
    atm, store = gated()

    async def main():
        async with atm:
            async with anyio.create_task_group() as tg:
                for _ in range(5):
                    tg.start_soon(atm.get_token, "mirel")
                await anyio.to_thread.run_sync(token_server.wait_for, "/mirel/token")
                tg.cancel_scope.cancel()
            with gated.opened():
                assert atm._calls  # the call goes on without waiters
        # close() waited for it
        assert atm._calls == {}

    run(backend, main)
    assert [s[1] for s in store.saves] == ["jwt-mirel"]
    assert aio_threads() == []


@pytest.mark.parametrize("backend", BACKENDS)
def test_waiters_get_their_own_exception_and_mapping(gated, token_server, tm_module, backend):
    atm, store = gated(["bad", "mirel"])
    token_server.reply("/bad/token", status=401, body={}, gate=gated.gate)

    async def main():
        errors: list[BaseException] = []
        checks: list[dict] = []

        async def fail():
            try:
                await atm.get_token("bad")
            except Exception as exc:
                errors.append(exc)

        async def check():
            checks.append(await atm.check_token("mirel"))

        async with atm, anyio.create_task_group() as tg:
            for _ in range(3):
                tg.start_soon(fail)
                tg.start_soon(check)
            with gated.opened():
                await anyio.to_thread.run_sync(token_server.wait_for, "/bad/token")
        return errors, checks

    errors, checks = run(backend, main)
    assert len({id(e) for e in errors}) == 3
    assert {(type(e), str(e)) for e in errors} == {
        (tm_module.TokenFetchError, "获取 " + store_key(atm, "bad") + " JWT 失败: 401")
    }
    assert all(type(e.__context__) is httpx.HTTPStatusError for e in errors)
    assert len({id(c) for c in checks}) == 3
    checks[0]["valid"] = "changed"
    assert checks[1] == {"valid": False, "expires_in": 0}


def store_key(atm: AsyncTokenManager, alias: str) -> str:
    return atm.manager._registry.get(alias)["system_key"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_closed_manager_refuses_calls(tm, backend):
    async def main():
        atm = AsyncTokenManager(tm)
        async with atm:
            await atm.get_session_id()
        with pytest.raises(RuntimeError, match="closed"):
            await atm.get_session_id()

    run(backend, main)


@pytest.mark.parametrize("name", ["max_workers", "lookup_workers"])
@pytest.mark.parametrize("bad", [0, -1, 1.5, "4", True])
def test_pool_sizes_must_be_positive_integers(tm, name, bad):
    with pytest.raises(ValueError, match=name):
        AsyncTokenManager(tm, **{name: bad})


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_loop_starts_no_worker_thread(gated, token_server, monkeypatch, backend):
    # Thread.start() waits until the new thread runs: the loop starts one spawner, no more.
    aliases = [f"s{i}" for i in range(6)]
    atm, store = gated(aliases)
    started: list[tuple[str, str]] = []  # (by, started)
    real_start = threading.Thread.start

    def start(thread):
        started.append((threading.current_thread().name, thread.name))
        real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", start)
    loop_thread = threading.current_thread().name

    async def main():
        async with atm, anyio.create_task_group() as tg:
            for alias in aliases:
                tg.start_soon(atm.get_token, alias)
            with gated.opened():
                await anyio.to_thread.run_sync(requests_seen, token_server, len(aliases))

    run(backend, main)
    ours = [(by == loop_thread, name.rsplit("-", 1)[0]) for by, name in started if "aio" in name]
    assert sorted(ours) == [(False, "trevix-aio-worker")] * 6 + [(True, "trevix-aio")]
    assert len(store.saves) == 6


# ---------------------------------------------------------------------------------------------
# An exit out of a shared call; closing while another loop makes its first call


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("leader", ["waits", "cancelled"])
def test_an_exit_out_of_a_shared_call_reaches_only_the_task_that_started_it(
    gated, token_server, backend, leader
):
    atm, store = gated()
    gated.gate.set()  # the endpoint answers at once
    entered, release = threading.Event(), threading.Event()
    real_load = store.load

    def load():
        if not entered.is_set():  # the first call, in the worker thread, exits
            entered.set()
            release.wait(30)
            raise SystemExit(3)
        return real_load()

    store.load = load

    async def main():
        got: list = []
        joined = anyio.Event()
        scopes: list[anyio.CancelScope] = []

        async def first():
            with anyio.CancelScope() as scope:
                scopes.append(scope)
                try:
                    got.append(await atm.get_token("mirel"))
                except SystemExit:
                    got.append("exit")

        async def other():
            waiting.append(1)
            if len(waiting) == 3:
                joined.set()  # the call below joins before this task next yields
            got.append(await atm.get_token("mirel"))

        waiting: list[int] = []
        async with atm, anyio.create_task_group() as tg:
            tg.start_soon(first)
            await anyio.to_thread.run_sync(entered.wait, 30)
            for _ in range(3):
                tg.start_soon(other)
            await joined.wait()
            if leader == "cancelled":
                scopes[0].cancel()
                await anyio.sleep(0)
            release.set()
        return got

    got = run(backend, main)
    expected = ["jwt-mirel"] * 3 + (["exit"] if leader == "waits" else [])
    assert sorted(got) == sorted(expected)
    assert token_server.count("/mirel/token") == 1
    assert aio_threads() == []


class WatchedLock:
    """A lock that tells when a thread had to wait for it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.contended = threading.Event()

    def __enter__(self) -> None:
        if not self._lock.acquire(blocking=False):
            self.contended.set()
            self._lock.acquire()

    def __exit__(self, *exc: object) -> None:
        self._lock.release()


class HeldJobs:
    """The pool's job queue, whose first put waits for `release` after setting `reached`."""

    def __init__(self, jobs) -> None:
        self._jobs = jobs
        self.reached, self.release = threading.Event(), threading.Event()
        self.get, self.get_nowait = jobs.get, jobs.get_nowait

    def put(self, item) -> None:
        if not self.reached.is_set():
            self.reached.set()
            assert self.release.wait(30)
        self._jobs.put(item)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("order", ["the call is queued first", "close() comes first"])
def test_close_racing_a_first_call_from_another_loop(tm, monkeypatch, order):
    pools: list = []
    made = threading.Event()

    class Pool(aio._Pool):
        def __init__(self, max_workers: int) -> None:
            super().__init__(max_workers)
            self._lock = WatchedLock()
            self._jobs = HeldJobs(self._jobs)
            self.before_submit = threading.Event()
            pools.append(self)
            made.set()

        def submit(self, fn, *args):
            if order == "close() comes first":
                self.before_submit.set()
                assert self._jobs.release.wait(30)
            return super().submit(fn, *args)

    monkeypatch.setattr(aio, "_Pool", Pool)
    atm = AsyncTokenManager(tm)
    got: list = []

    def call() -> None:
        try:
            got.append(anyio.run(atm.get_session_id))
        except RuntimeError as exc:
            got.append(str(exc))

    caller = threading.Thread(target=call)
    closer = threading.Thread(target=anyio.run, args=(atm.close,))
    caller.start()
    if order == "the call is queued first":
        # The call holds the pool's lock between starting the spawner and queueing itself;
        # close() comes from another loop and has to wait for that lock.
        assert made.wait(30) and pools[0]._jobs.reached.wait(30)
        closer.start()
        assert pools[0]._lock.contended.wait(30)
        pools[0]._jobs.release.set()
        expected = "sess-1"
    else:
        # The call has its pool but has not handed its job over; close() ends everything.
        assert made.wait(30) and pools[0].before_submit.wait(30)
        closer.start()
        closer.join(30)
        assert not closer.is_alive()
        pools[0]._jobs.release.set()
        expected = "AsyncTokenManager is closed"
    caller.join(30)
    closer.join(30)
    assert got == [expected]
    assert aio_threads() == []
    run("asyncio", atm.close)  # a second close() is harmless
    with pytest.raises(RuntimeError, match="closed"):
        run("asyncio", atm.get_session_id)
    assert aio_threads() == []


@pytest.mark.thread_unsafe
def test_close_and_first_calls_race_from_other_loops(tm):
    for _ in range(200):
        atm = AsyncTokenManager(tm)
        start = threading.Barrier(3)
        got: list = []

        def call(atm=atm, start=start, got=got) -> None:
            start.wait()
            try:
                got.append(anyio.run(atm.get_session_id))
            except RuntimeError as exc:
                got.append(str(exc))

        def close(atm=atm, start=start) -> None:
            start.wait()
            anyio.run(atm.close)

        run_threads([threading.Thread(target=f) for f in (call, call, close)], 30)
        assert set(got) <= {"sess-1", "AsyncTokenManager is closed"} and len(got) == 2
        assert aio_threads() == []
