"""The token manager's operations as coroutines, for asyncio and trio programs.

Every blocking call runs in a worker thread of the manager's own pool, so the event loop never
waits on the network or on a lock. Tasks that ask for the same thing at the same time share
one call: a thousand tasks awaiting one alias cost one request and occupy one thread.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import queue
import threading
from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING, Any, TypeVar, cast

import anyio

from trevix.auth._shared import raise_own

if TYPE_CHECKING:
    from types import TracebackType

    from trevix.auth.core.token_manager import TokenManager, _CheckResult
    from trevix.auth.session_cache import SessionTokenCache

__all__ = ["DEFAULT_LOOKUP_WORKERS", "DEFAULT_MAX_WORKERS", "AsyncTokenManager"]

T = TypeVar("T")

DEFAULT_MAX_WORKERS = 16
# Threads that only read a shared session cache: a read is bounded by the backend's own
# timeout and never waits for an exchange, so a few serve every cached hit.
DEFAULT_LOOKUP_WORKERS = 4


def _running_loop() -> Hashable:
    """What names the running event loop: the asyncio loop, or trio's token."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        import trio

        return trio.lowlevel.current_trio_token()


def _waker(loop: Hashable, event: anyio.Event) -> Callable[[], None]:
    """A callable that any thread may use to set `event` on `loop`."""
    if isinstance(loop, asyncio.AbstractEventLoop):

        def wake() -> None:
            try:
                loop.call_soon_threadsafe(event.set)
            except RuntimeError:  # the loop was closed: nobody is left to wake
                pass

        return wake

    import trio

    def wake_trio() -> None:
        try:
            loop.run_sync_soon(event.set)  # type: ignore[attr-defined]
        except trio.RunFinishedError:
            pass

    return wake_trio


class _Call:
    """One blocking call shared by every task that asked for its key while it ran."""

    __slots__ = ("future", "wakers", "landed")

    def __init__(self) -> None:
        self.future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        # event loop -> (event, waker): one wake-up per loop, however many tasks wait there
        self.wakers: dict[Hashable, tuple[anyio.Event, Callable[[], None]]] = {}
        self.landed = False


def _run(
    future: concurrent.futures.Future[Any], fn: Callable[..., Any], args: tuple[Any, ...]
) -> None:
    if not future.set_running_or_notify_cancel():
        return
    try:
        result = fn(*args)
    except BaseException as exc:
        future.set_exception(exc)
    else:
        future.set_result(result)


_CLOSED = "AsyncTokenManager is closed"


class _Pool:
    """Worker threads for blocking calls; `submit` never waits for a thread to start.

    `threading.Thread.start()` waits until the new thread runs, which on a busy machine means
    waiting for the GIL to come back, several milliseconds per thread. So the loop starts only
    one thread itself, a spawner (on the first call); the spawner adds workers while calls wait
    and fewer than `max_workers` exist.

    Closing may race calls from other threads or event loops. Each call is queued, and the
    spawner started, under the same lock that `shutdown` takes to close the pool; so a call is
    either refused with the closed error or queued ahead of the signals that end the workers,
    which run it first. Whatever no worker took (a worker could not be started) runs in the
    closing thread: no call accepted is left unanswered.
    """

    def __init__(self, max_workers: int, name: str = "trevix-aio") -> None:
        self._max_workers = max_workers
        self._name = name
        self._lock = threading.Lock()  # held only for counts and queue puts, never across a call
        self._jobs: queue.SimpleQueue[tuple[Callable[..., Any], tuple[Any, ...]] | None] = (
            queue.SimpleQueue()
        )
        self._spawns: queue.SimpleQueue[bool] = queue.SimpleQueue()
        self._workers: list[threading.Thread] = []
        self._spawner: threading.Thread | None = None  # set once it has started
        self._queued = 0  # calls not yet taken by a worker
        self._idle = 0  # workers waiting for a call
        self._planned = 0  # workers started or asked of the spawner
        self._closed = False
        self._shutting = threading.Lock()  # one shutdown does the work, the others wait for it
        self._ended = False

    def submit(self, fn: Callable[..., Any], *args: Any) -> None:
        """Queue `fn(*args)`, or raise RuntimeError when the pool is closed."""
        with self._lock:
            if self._closed:
                raise RuntimeError(_CLOSED)
            if self._spawner is None:
                spawner = threading.Thread(
                    target=self._spawn_workers, name=f"{self._name}-spawner", daemon=True
                )
                spawner.start()  # once per pool; nothing else waits for this lock yet
                self._spawner = spawner
            self._jobs.put((fn, args))
            self._queued += 1
            if self._queued > self._idle and self._planned < self._max_workers:
                self._planned += 1
                self._spawns.put(True)

    def _spawn_workers(self) -> None:
        while self._spawns.get():
            worker = threading.Thread(
                target=self._work, name=f"{self._name}-worker-{len(self._workers)}", daemon=True
            )
            worker.start()
            with self._lock:
                self._workers.append(worker)

    def _work(self) -> None:
        while True:
            with self._lock:
                self._idle += 1
            job = self._jobs.get()
            with self._lock:
                self._idle -= 1
                if job is not None:
                    self._queued -= 1
            if job is None:
                return
            fn, args = job
            fn(*args)
            del job, fn, args

    def shutdown(self) -> None:
        """Let the queued calls finish, then end every thread the pool started; blocks. A later
        or concurrent call waits for the first one's work."""
        with self._shutting:
            if self._ended:
                return
            with self._lock:
                self._closed = True
                spawner = self._spawner
            if spawner is not None:
                # Every request for a worker was made before `closed` was set: the spawner
                # serves them all before it reads this.
                self._spawns.put(False)
                spawner.join()
                for _ in self._workers:
                    self._jobs.put(None)
                for worker in self._workers:
                    worker.join()
            while True:  # calls no worker took
                try:
                    job = self._jobs.get_nowait()
                except queue.Empty:
                    break
                if job is not None:
                    job[0](*job[1])
            self._ended = True


class AsyncTokenManager:
    """Awaitable operations of a `TokenManager`: the same names, arguments, results and
    exceptions, run in worker threads.

    Calls with the same operation and arguments that overlap share one call. Different keys
    run in parallel on at most `max_workers` threads; the rest wait their turn without
    blocking the loop. A cancelled task stops waiting; the shared call goes on for the other
    waiters, and its outcome (a token saved in the store or in `session_cache`) is kept even
    when nobody waits for it any more. A KeyboardInterrupt or SystemExit out of a shared call
    is raised only in the task that started it (as it would be in a thread making the call);
    the other tasks ask again. After `session_cache.forget()` or `clear()` returned, no task
    joins a call for that session made before.

    With a shared `session_cache` (tokens in Redis) each task makes its own calls, and the
    cache joins the exchanges of one key itself, knowing the session's generation in Redis. A
    lookup of a cached token reads Redis in a pool of its own, `lookup_workers` threads: a hit
    never waits for a worker that an exchange holds, however many exchanges are slow.

    Use it as `async with AsyncTokenManager(tm) as atm:`, or call `await atm.close()`, which
    waits for calls in flight and ends the worker threads. A call racing `close()` from
    another thread or event loop either completes or raises the closed error.
    """

    def __init__(
        self,
        manager: TokenManager,
        *,
        session_cache: SessionTokenCache | None = None,
        max_workers: int = DEFAULT_MAX_WORKERS,
        lookup_workers: int = DEFAULT_LOOKUP_WORKERS,
    ) -> None:
        for name, value in (("max_workers", max_workers), ("lookup_workers", lookup_workers)):
            if type(value) is not int or value < 1:
                raise ValueError(f"{name} must be a positive integer")
        self._manager = manager
        self._session_cache = session_cache
        self._max_workers = max_workers
        self._lookup_workers = lookup_workers
        self._lock = threading.Lock()  # held only for dict updates, never across a call
        self._calls: dict[Hashable, _Call] = {}
        self._pool: _Pool | None = None
        self._lookup_pool: _Pool | None = None  # made on the first read of a shared cache
        self._closed = False
        if session_cache is not None:
            session_cache._watch(self)

    @property
    def manager(self) -> TokenManager:
        return self._manager

    @property
    def session_cache(self) -> SessionTokenCache | None:
        return self._session_cache

    # ---------------------------------------------------------------------------------------

    async def get_token(self, alias: str) -> str:
        """A JWT usable now: the stored one while valid, else a new one."""
        return await self._shared(("get_token", alias), self._manager.get_token, alias)

    async def check_token(self, alias: str) -> _CheckResult:
        """Whether the stored token is unexpired and its whole seconds left."""
        return await self._shared(("check_token", alias), self._manager.check_token, alias)

    async def refresh_token(self, alias: str) -> str:
        """Fetch and store a new JWT for one system."""
        return await self._shared(("refresh_token", alias), self._manager.refresh_token, alias)

    async def refresh_all(self) -> dict[str, str]:
        """Refresh every registered system: alias -> "ok" or the failure text."""
        return await self._shared(("refresh_all",), self._manager.refresh_all)

    async def get_session_id(self) -> str:
        """The current login session id."""
        return await self._shared(("get_session_id",), self._manager.get_session_id)

    async def get_token_by_session(self, session_id: str, alias: str) -> str:
        """Stateless mode: a JWT for a caller-supplied session id; through the session cache
        when one was given."""
        cache = self._session_cache
        if cache is None:
            return await self._shared(
                ("get_token_by_session", session_id, alias),
                self._manager.get_token_by_session,
                session_id,
                alias,
            )
        if cache.shared is None:
            jwt = cache.cached(session_id, alias)  # a dict lookup: fine on the loop
        else:
            # Redis is read in a worker thread of the lookup pool, never behind the exchange
            # workers, which slow exchanges may all hold; each task reads for itself, as it
            # exchanges for itself (below).
            jwt = await self._shared((object(),), cache.cached, session_id, alias, lookup=True)
        if jwt is not None:
            return jwt
        # A shared cache joins the calls of one key itself, knowing the session's generation
        # in Redis: a call shared here could predate a logout made on another replica.
        key = ("session_cache", session_id, alias) if cache.shared is None else (object(),)
        return await self._shared(key, cache.get_token, session_id, alias)

    # ---------------------------------------------------------------------------------------

    async def close(self) -> None:
        """Wait for the calls in flight, then end the worker threads. Later calls fail with
        RuntimeError; a call that raced close() from another thread or event loop either
        completes or fails the same way. Closing again waits for the same end."""
        with self._lock:
            self._closed = True
            pools = [p for p in (self._pool, self._lookup_pool) if p is not None]
        for pool in pools:
            await anyio.to_thread.run_sync(pool.shutdown)

    async def __aenter__(self) -> AsyncTokenManager:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()

    def _shared_key(self, key: tuple[Any, ...]) -> Hashable:
        # Only exact texts make a key: anything else goes to the manager on its own, which
        # refuses it with its own message (an unhashable argument must not fail here first).
        if all(type(part) is str for part in key):
            return key
        return object()

    def _pool_for(self, lookup: bool) -> _Pool:
        # The caller holds the lock.
        if lookup:
            if self._lookup_pool is None:
                self._lookup_pool = _Pool(self._lookup_workers, "trevix-aio-lookup")
            return self._lookup_pool
        if self._pool is None:
            self._pool = _Pool(self._max_workers)
        return self._pool

    async def _shared(
        self, key: tuple[Any, ...], fn: Callable[..., T], *args: Any, lookup: bool = False
    ) -> T:
        """`fn(*args)` in a worker thread, shared with every task asking for `key` meanwhile;
        in the lookup pool when `lookup`."""
        shared_key = self._shared_key(key)
        while True:
            pool = None
            with self._lock:
                if self._closed:
                    raise RuntimeError(_CLOSED)
                call = self._calls.get(shared_key)
                if call is None:
                    call = self._calls[shared_key] = _Call()
                    pool = self._pool_for(lookup)
                event = None
                if not call.landed:
                    loop = _running_loop()
                    waker = call.wakers.get(loop)
                    if waker is None:
                        event = anyio.Event()
                        call.wakers[loop] = (event, _waker(loop, event))
                    else:
                        event = waker[0]
            leading = pool is not None  # this task starts the call
            if leading:
                self._start(shared_key, call, pool, fn, args)  # type: ignore[arg-type]
            if event is not None:
                await event.wait()
            future = call.future
            if future.cancelled():
                continue  # never run: the task that started it was interrupted first
            exc = future.exception()
            if exc is not None and not isinstance(exc, Exception) and not leading:
                # A KeyboardInterrupt or SystemExit out of the call belongs to the task that
                # started it, as it would to a thread making the call itself; the others ask
                # again.
                continue
            return cast(T, self._outcome(future))

    def _start(
        self,
        key: Hashable,
        call: _Call,
        pool: _Pool,
        fn: Callable[..., Any],
        args: tuple[Any, ...],
    ) -> None:
        try:
            call.future.add_done_callback(lambda _: self._land(key, call))
            pool.submit(_run, call.future, fn, args)
        except Exception as exc:  # not queued: the pool is closed, or no thread could start
            call.future.set_exception(exc)
        except BaseException:
            # Interrupted on the way: the call may not be queued. Unless a worker already
            # runs it, it is cancelled (a worker skips it) and its waiters ask again.
            if call.future.cancel():
                self._land(key, call)
            raise

    def _land(self, key: Hashable, call: _Call) -> None:
        # Runs on the worker thread once the call has its outcome.
        with self._lock:
            if self._calls.get(key) is call:
                del self._calls[key]
            call.landed = True
            wakers = list(call.wakers.values())
            call.wakers.clear()
        for _, wake in wakers:
            wake()

    def _session_forgotten(self, session_id: str | None) -> None:
        """The session cache forgot `session_id` (None: every session). Shared calls for it
        in flight go on for the tasks already waiting; later tasks start their own."""
        with self._lock:
            stale = [
                key
                for key in self._calls
                if type(key) is tuple
                and key[0] == "session_cache"
                and (session_id is None or key[1] == session_id)
            ]
            for key in stale:
                del self._calls[key]

    @staticmethod
    def _outcome(future: concurrent.futures.Future[Any]) -> Any:
        exc = future.exception()
        if exc is not None:
            raise_own(exc)
        result = future.result()
        # Each waiter gets its own mapping, as each synchronous call would.
        if type(result) is dict:
            return dict(result)
        return result
