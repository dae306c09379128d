"""The callers: threads in this process and in worker processes, started at one moment."""

from __future__ import annotations

import multiprocessing
import os
import queue
import random
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from trevix._common import REGISTRY_FILE
from trevix._demo import LET_GO, ROUNDS, WAIT
from trevix._demo.interrupts import interrupted_callers


class _Tally:
    """What the threads of one process got, gathered under a lock."""

    def __init__(self, aliases: list[str]) -> None:
        self.jwts: dict[str, set[str]] = {alias: set() for alias in aliases}
        self.calls = dict.fromkeys(aliases, 0)
        self.errors: list[str] = []
        self._guard = threading.Lock()

    def got(self, alias: str, jwt: Any) -> None:
        with self._guard:
            self.calls[alias] += 1
            self.jwts[alias].add(str(jwt))

    def failed(self, text: str) -> None:
        with self._guard:
            self.errors.append(text)

    def outcome(self) -> dict[str, Any]:
        return {
            "jwts": {a: sorted(v) for a, v in self.jwts.items()},
            "calls": self.calls,
            "errors": self.errors,
        }


def _ask_in_thread(
    tm: Any,
    order: list[str],
    go: threading.Barrier,
    stop: threading.Event,
    counter: Any,
    tally: _Tally,
) -> None:
    """One caller thread: wait for the common start, then ask for each alias of ``order``."""
    try:
        go.wait(WAIT)
    except threading.BrokenBarrierError:
        return
    for alias in order:
        if stop.is_set():
            return
        try:
            jwt = tm.get_token(alias)
        except Exception as exc:  # reported in the demo's result, not raised
            tally.failed(f"{alias}: {type(exc).__name__}: {exc}")
            continue
        finally:
            with counter.get_lock():
                counter.value += 1
        tally.got(alias, jwt)


def ask_tokens(
    home: str,
    aliases: list[str],
    threads: int,
    start: Any,
    counter: Any,
    seed: int,
    others_ready: Callable[[], None] | None = None,
) -> dict[str, Any]:
    """Let ``threads`` threads of this process ask for every alias ROUNDS times at once.

    ``start`` is a barrier shared with the other processes: no thread asks before every
    process is ready. ``others_ready``, when given, returns once the other processes wait
    at ``start`` (or breaks it). Returns the JWTs seen per alias, the call counts and any
    errors.
    """
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore

    store = CredentialStore(home)
    tm = TokenManager(store, SystemRegistry.from_file(Path(home) / REGISTRY_FILE))
    tally = _Tally(aliases)
    go = threading.Barrier(threads + 1)
    stop = threading.Event()
    workers = []
    for n in range(threads):
        order = [alias for alias in aliases for _ in range(ROUNDS)]
        random.Random(seed * 1000 + n).shuffle(order)
        # daemon: a thread stuck on a lock that a stopped worker process held must not
        # keep an interrupted demo from exiting
        workers.append(
            threading.Thread(
                target=_ask_in_thread, args=(tm, order, go, stop, counter, tally), daemon=True
            )
        )
    try:
        for t in workers:
            t.start()
        try:
            if others_ready is not None:
                others_ready()
            start.wait(WAIT)
            go.wait(WAIT)
        except threading.BrokenBarrierError:
            go.abort()
            tally.failed("the worker processes did not all get ready")
        for t in workers:
            t.join()
    except BaseException:
        # Interrupted: no thread asks again; one in the middle of a request ends when the
        # server stops, which follows at once, and is waited for after that.
        stop.set()
        go.abort()
        interrupted_callers.extend(t for t in workers if t.is_alive())
        raise
    return tally.outcome()


def process_main(
    home: str, aliases: list[str], threads: int, start: Any, counter: Any, seed: int, results: Any
) -> None:
    """Entry point of a worker process: its outcome goes to ``results``, whatever happens."""
    try:
        outcome = ask_tokens(home, aliases, threads, start, counter, seed)
    except BaseException as exc:  # noqa: BLE001 - the parent must hear of every failure
        start.abort()
        outcome = {
            "jwts": {},
            "calls": {},
            "errors": [f"worker {os.getpid()}: {type(exc).__name__}: {exc}"],
        }
    results.put(outcome)


def collect(results: Any, children: list[Any]) -> list[dict[str, Any]]:
    """One outcome per worker process; a worker that died without one counts as a failure."""
    outcomes: list[dict[str, Any]] = []
    deadline = time.monotonic() + WAIT
    while len(outcomes) < len(children) and time.monotonic() < deadline:
        try:
            outcomes.append(results.get(timeout=0.2))
            continue
        except queue.Empty:
            pass
        if not any(child.is_alive() for child in children):
            # Every worker has exited, so whatever they sent is in the pipe by now.
            try:
                while len(outcomes) < len(children):
                    outcomes.append(results.get(timeout=1.0))
            except queue.Empty:
                break
    missing = len(children) - len(outcomes)
    if missing:
        outcomes.append(
            {"jwts": {}, "calls": {}, "errors": [f"{missing} worker process(es) gave no result"]}
        )
    return outcomes


class Workers:
    """The worker processes, and the barrier at which they and the demo's own threads start."""

    def __init__(
        self,
        home: Path,
        aliases: list[str],
        threads: int,
        processes: int,
        main: Callable[..., None] = process_main,
    ) -> None:
        """``main`` is each worker process's entry point (``process_main``'s arguments)."""
        ctx = multiprocessing.get_context("spawn")
        self.processes = processes
        self.start = ctx.Barrier(processes + 1)
        self.counter = ctx.Value("q", 0)
        self.results = ctx.Queue()
        self.children = [
            ctx.Process(
                target=main,
                args=(str(home), aliases, threads, self.start, self.counter, n + 1, self.results),
                name=f"trevix-demo-worker-{n + 1}",
                daemon=True,  # ended at exit should anything still hold one
            )
            for n in range(processes)
        ]

    def waiting(self) -> str:
        """For the progress line: how many processes are ready, while not all are."""
        ready = self.start.n_waiting
        if self.counter.value or self.start.broken or not 0 < ready <= self.processes:
            return ""
        return f"{ready} of {self.processes + 1} ready"

    def ready(self) -> None:
        """Return once every worker waits at the start; break the start if one cannot."""
        # A worker that dies before the start would leave us waiting at the barrier.
        deadline = time.monotonic() + WAIT
        while self.start.n_waiting < self.processes and not self.start.broken:
            if time.monotonic() > deadline or not all(child.is_alive() for child in self.children):
                self.start.abort()
                return
            time.sleep(0.02)

    def stop(self) -> None:
        self.start.abort()  # nobody may still be waiting once we get here
        for child in self.children:
            if child.pid is None:  # never started
                continue
            child.join(WAIT)
            if child.is_alive():
                child.kill()
                child.join()
        self.results.close()
        self.results.join_thread()

    def kill(self) -> None:
        """After Ctrl-C: end the workers without touching what they share with us.

        An interrupt may have come in the middle of a barrier or queue operation, so their
        state cannot be trusted; the workers do not see Ctrl-C themselves.
        """
        started = [child for child in self.children if child.pid is not None]
        for child in started:
            child.terminate()
        deadline = time.monotonic() + LET_GO
        for child in started:
            child.join(max(deadline - time.monotonic(), 0))
            if child.is_alive():
                child.kill()
                child.join()
