"""``trevix demo``: concurrent token fetching end to end, on this machine only.

In a temporary home the demo starts the development token endpoint on a free loopback
port, logs in, registers a few systems and lets many threads in several processes ask
for the same tokens at the same moment. It then checks, and prints, that:

- each system's token was fetched from the server exactly once (the server's /stats),
  every other request being served from the credential store;
- every caller of a system received the same JWT, signed by the server, with the
  expiry that the store recorded;
- another process (``trevix auth token``) gets the cached JWT without a request;
- ``check_token`` reports each token as valid with its seconds left;
- ``refresh_all`` fetches a new token for every reachable system and records the
  failure of the one system whose endpoint is down, without stopping the others;
- the stateless mode exchanges a session id for a JWT without touching the store, and
  an unknown session is refused.

The exit status is 0 only when every one of these held.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

from trevix._common import REGISTRY_FILE, parse_instant, print_table

__all__ = ["run_demo"]

REACHABLE = ("mirel", "vantor", "quill")
DOWN = "ledger"
TOKEN_TTL = 3600
ROUNDS = 2  # every thread asks for every reachable system this many times
WAIT = 120.0  # seconds before a stuck barrier or worker counts as a failure
LET_GO = 0.5  # seconds an interrupted demo gives its worker processes and threads to end


# -------------------------------------------------------------------- Ctrl-C


class _Interrupts:
    """Ctrl-C while the demo runs.

    Only the main thread takes it.  Inside ``held()`` it waits until the block ends: a
    process half started, or a temporary home made but not yet remembered, would be left
    behind.  Processes started inside ``held()`` never see Ctrl-C at all (SIGINT stays
    blocked for them across exec); the demo stops them itself.  After the first Ctrl-C
    further ones are ignored, so the clean-up runs to its end.
    """

    def __init__(self) -> None:
        self._holding = 0
        self._pending = False

    def _handler(self, signum: int, frame: object) -> None:
        if self._holding:
            self._pending = True
        else:
            self._fire()

    def _fire(self) -> None:
        self._pending = False
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    @contextmanager
    def installed(self) -> Iterator[None]:
        """Take Ctrl-C this way for the block (from the main thread only; elsewhere nothing)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = signal.getsignal(signal.SIGINT)
        if previous is signal.SIG_IGN:  # started with Ctrl-C ignored: keep it so
            yield
            return
        self._pending = False
        signal.signal(signal.SIGINT, self._handler)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)
            self._pending = False  # one held off while another error left the block

    @contextmanager
    def held(self) -> Iterator[None]:
        self._holding += 1
        mask = getattr(signal, "pthread_sigmask", None)
        old = mask(signal.SIG_BLOCK, {signal.SIGINT}) if mask is not None else None
        try:
            yield
        finally:
            if mask is not None and old is not None:
                mask(signal.SIG_SETMASK, old)
            self._holding -= 1
        if self._pending and not self._holding:
            self._fire()


_interrupts = _Interrupts()

# Caller threads of an interrupted run, still finishing a request.  They must be gone before
# the temporary home is removed and before the interpreter exits: a daemon thread frozen at
# exit in the middle of a clean-up (multiprocessing's, run by the garbage collector) would
# leave it half done.
_interrupted_callers: list[threading.Thread] = []


def _wait_for_interrupted_callers() -> None:
    deadline = time.monotonic() + LET_GO
    while _interrupted_callers:
        _interrupted_callers.pop().join(max(deadline - time.monotonic(), 0))


# ------------------------------------------------------------------------ workers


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


def _ask_tokens(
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
        _interrupted_callers.extend(t for t in workers if t.is_alive())
        raise
    return tally.outcome()


def _process_main(
    home: str, aliases: list[str], threads: int, start: Any, counter: Any, seed: int, results: Any
) -> None:
    """Entry point of a worker process: its outcome goes to ``results``, whatever happens."""
    try:
        outcome = _ask_tokens(home, aliases, threads, start, counter, seed)
    except BaseException as exc:  # noqa: BLE001 - the parent must hear of every failure
        start.abort()
        outcome = {
            "jwts": {},
            "calls": {},
            "errors": [f"worker {os.getpid()}: {type(exc).__name__}: {exc}"],
        }
    results.put(outcome)


def _collect(results: Any, children: list[Any]) -> list[dict[str, Any]]:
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


# ----------------------------------------------------------------------- helpers


@dataclass
class _Check:
    ok: bool
    text: str


@dataclass
class _Report:
    checks: list[_Check] = field(default_factory=list)

    def add(self, check: _Check) -> None:
        self.checks.append(_Check(bool(check.ok), check.text))

    @property
    def failed(self) -> int:
        return sum(not c.ok for c in self.checks)


@contextmanager
def _loopback_without_proxy() -> Iterator[None]:
    """Keep HTTP proxies from the environment away from loopback requests (also in children)."""
    saved = {name: os.environ.get(name) for name in ("NO_PROXY", "no_proxy")}
    for name in saved:
        hosts = [h for h in (saved[name] or "").split(",") if h.strip()]
        os.environ[name] = ",".join(hosts + ["127.0.0.1", "localhost"])
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _toml_text(value: str) -> str:
    return json.dumps(value)  # a JSON string of printable text is a TOML basic string


def _write_systems(path: Path, server_url: str, endpoint: str) -> None:
    lines = []
    for key in (*REACHABLE, DOWN):
        lines += [
            "[[systems]]",
            f"alias = {_toml_text(key)}",
            f"system_key = {_toml_text(key)}",
            f"url = {_toml_text(server_url + '/' + key)}",
            f"token_endpoint = {_toml_text(endpoint)}",
            "",
        ]
    path.write_text("\n".join(lines), encoding="utf-8")


class _Progress:
    """A live progress line on ``stream`` when it is a terminal (standard error); the final
    count, a result, goes to ``result`` (standard output) as one line at the end."""

    def __init__(
        self, stream: TextIO, result: TextIO, total: int, counter: Any, fetches: Any, waiting: Any
    ) -> None:
        self.stream, self.total, self.counter, self.fetches = stream, total, counter, fetches
        self.result = result
        self.waiting = waiting
        self.live = bool(getattr(stream, "isatty", lambda: False)())
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._started = time.monotonic()

    def _line(self) -> str:
        done = self.counter.value
        elapsed = time.monotonic() - self._started
        waiting = self.waiting()
        if waiting:
            return f"get_token: waiting for the worker processes to start ({waiting})  [{elapsed:.1f} s]"
        return (
            f"get_token: {done}/{self.total} calls answered, "
            f"{self.fetches()} token requests reached the server  [{elapsed:.1f} s]"
        )

    def _run(self) -> None:
        while not self._stop.wait(0.1):
            self.stream.write("\r" + self._line() + "\x1b[K")
            self.stream.flush()

    def __enter__(self) -> _Progress:
        self._started = time.monotonic()
        if self.live:
            self._thread = threading.Thread(
                target=self._run, name="trevix-demo-progress", daemon=True
            )
            self._thread.start()
        return self

    def __exit__(self, exc_type: object, *exc: object) -> None:
        self._stop.set()
        if exc_type is not None:
            # Interrupted: the counters may be locked by a stopped process; clear the line.
            if self._thread is not None:
                self._thread.join(LET_GO)
            if self.live:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            return
        if self._thread is not None:
            self._thread.join()
        if self.live:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
        print(self._line(), file=self.result, flush=True)


# -------------------------------------------------------------------------- demo


def run_demo(
    *,
    threads: int = 24,
    processes: int = 3,
    latency: float = 0.3,
    keep_home: bool = False,
    out: TextIO | None = None,
    err: TextIO | None = None,
) -> int:
    """Run the demo; returns 0 when every property held, else 1."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    home: Path | None = None
    with _interrupts.installed():
        try:
            with _interrupts.held():
                home = Path(tempfile.mkdtemp(prefix="trevix-demo-"))
            with _loopback_without_proxy():
                report = _demo(home, threads, processes, latency, out, err)
        finally:
            _wait_for_interrupted_callers()
            if home is None:
                pass
            elif keep_home:
                print(f"Home kept at {home}", file=out)
            else:
                _remove(home)
    if report.failed:
        print(f"\n{report.failed} of {len(report.checks)} properties did not hold.", file=out)
        return 1
    print(f"\nAll {len(report.checks)} properties held.", file=out)
    return 0


def _remove(home: Path) -> None:
    """Delete the temporary home, also when an interrupted caller thread has just put a lock
    file into it (it finds the server gone and stops at once)."""
    deadline = time.monotonic() + LET_GO
    shutil.rmtree(home, ignore_errors=True)
    while os.path.lexists(home) and time.monotonic() < deadline:
        time.sleep(0.05)
        shutil.rmtree(home, ignore_errors=True)


def _demo(
    home: Path, threads: int, processes: int, latency: float, out: TextIO, err: TextIO
) -> _Report:
    """The story: set up, run the callers, check each property, show the result."""
    from trevix.devserver import DevServer

    report = _Report()
    with DevServer(latency=latency, token_ttl=TOKEN_TTL, down_systems=[DOWN]) as server:
        setup = _set_up(home, server)
        _announce(setup, threads, processes, latency, out)
        callers = _run_callers(setup, threads, processes, out, err)
        report.add(_fetched_once(callers, threads, processes))
        report.add(_one_signed_jwt(setup, callers))
        report.add(_cached_for_another_process(setup, callers))
        inspected = {alias: setup.tm.check_token(alias) for alias in (*setup.aliases, DOWN)}
        report.add(_check_token_verdict(inspected))
        refreshed = _refresh_all(setup)
        report.add(_refresh_all_verdict(setup, callers, refreshed))
        report.add(_stateless_fetch(setup))
        report.add(_unknown_session_refused(setup))
    _show(callers, inspected, refreshed.results, report, out)
    return report


# ------------------------------------------------------------------ setting up


@dataclass
class _Setup:
    """The demo's world: the server, the login session, the store and a token manager over it."""

    home: Path
    server: Any  # trevix.devserver.DevServer
    session: dict[str, Any]
    store: Any  # trevix.auth.store.CredentialStore
    tm: Any  # TokenManager
    aliases: list[str]


def _set_up(home: Path, server: Any) -> _Setup:
    """Log in at the server and register the systems, as a user would."""
    import httpx

    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.store import CredentialStore
    from trevix.devserver import TOKEN_ENDPOINT

    reply = httpx.post(server.url + "/login", json={"expires_in": 2 * TOKEN_TTL}, timeout=10)
    reply.raise_for_status()
    session = reply.json()
    store = CredentialStore(home)
    store.save_session(session["session_id"], session["expires_at"])
    _write_systems(home / REGISTRY_FILE, server.url, TOKEN_ENDPOINT)
    tm = TokenManager(store, SystemRegistry.from_file(home / REGISTRY_FILE))
    return _Setup(home, server, session, store, tm, list(REACHABLE))


def _announce(setup: _Setup, threads: int, processes: int, latency: float, out: TextIO) -> None:
    print(
        f"trevix demo: {len(REACHABLE) + 1} systems behind a local token endpoint at {setup.server.url}\n"
        f"  {_processes(processes)}, {threads} threads each, ask for the tokens of "
        f"{', '.join(setup.aliases)} at the same moment ({ROUNDS} times each; "
        f"endpoint latency {latency:g} s)",
        file=out,
        flush=True,
    )


def _processes(workers: int) -> str:
    """What ran: the worker processes and the demo's own."""
    return f"{workers} worker process{'' if workers == 1 else 'es'} and the demo's own"


def _fetches(server: Any) -> int:
    """Token requests the server has seen so far, all systems together."""
    return sum(server.stats()["requests"].values())


def _file_locks() -> bool:
    """Whether the token manager takes file locks here (not on Windows)."""
    from trevix.auth.core import token_manager

    return bool(token_manager._FCNTL_AVAILABLE)


# ----------------------------------------------------------------- the callers


@dataclass
class _Callers:
    """What the callers got, and what the server and the store say afterwards."""

    total: int  # get_token calls asked for, all processes together
    calls: dict[str, int]  # answered calls per alias
    seen: dict[str, set[str]]  # JWTs handed out per alias
    errors: list[str]
    fetched: dict[str, int]  # token requests the server saw per alias
    stored: dict[str, dict[str, Any]]  # the store's token record per alias

    def one_jwt(self, alias: str) -> bool:
        return self.seen[alias] == {self.stored[alias].get("jwt")}


class _Workers:
    """The worker processes, and the barrier at which they and the demo's own threads start."""

    def __init__(self, home: Path, aliases: list[str], threads: int, processes: int) -> None:
        ctx = multiprocessing.get_context("spawn")
        self.processes = processes
        self.start = ctx.Barrier(processes + 1)
        self.counter = ctx.Value("q", 0)
        self.results = ctx.Queue()
        self.children = [
            ctx.Process(
                target=_process_main,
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


def _run_callers(setup: _Setup, threads: int, processes: int, out: TextIO, err: TextIO) -> _Callers:
    """Every process's threads ask for the tokens at once; the outcome with the server's count."""
    aliases = setup.aliases
    total = threads * ROUNDS * len(aliases) * (processes + 1)
    workers: _Workers | None = None
    outcomes: list[dict[str, Any]] = []
    interrupted = False
    try:
        with _interrupts.held():
            workers = _Workers(setup.home, aliases, threads, processes)
        # A block of its own: making the shared objects may start multiprocessing's resource
        # tracker, which on 3.10 unblocks SIGINT in this thread when it is done.
        with _interrupts.held():  # no worker started without being known
            for child in workers.children:
                child.start()
        with _Progress(
            err, out, total, workers.counter, lambda: _fetches(setup.server), workers.waiting
        ):
            outcomes.append(
                _ask_tokens(
                    str(setup.home),
                    aliases,
                    threads,
                    workers.start,
                    workers.counter,
                    0,
                    workers.ready,
                )
            )
            outcomes.extend(_collect(workers.results, workers.children))
    except KeyboardInterrupt:
        interrupted = True
        raise
    finally:
        if workers is None:
            pass
        elif interrupted:
            workers.kill()
        else:
            workers.stop()
    stats = setup.server.stats()
    doc = setup.store.load() or {}
    return _Callers(
        total=total,
        calls={alias: sum(o["calls"].get(alias, 0) for o in outcomes) for alias in aliases},
        seen={
            alias: {jwt for o in outcomes for jwt in o["jwts"].get(alias, [])} for alias in aliases
        },
        errors=[e for o in outcomes for e in o["errors"]],
        fetched={alias: stats["requests"].get(alias, 0) for alias in aliases},
        stored={alias: (doc.get("tokens") or {}).get(alias) or {} for alias in aliases},
    )


# ------------------------------------------------------------------ properties


def _fetched_once(callers: _Callers, threads: int, processes: int) -> _Check:
    """Each system fetched once (once per process where there are no file locks)."""
    # Without file locks (Windows) only threads are serialised: one fetch per process at most.
    file_locks = _file_locks()
    most = 1 if file_locks else processes + 1
    answered = sum(callers.calls.values())
    errors = callers.errors
    return _Check(
        not errors
        and answered == callers.total
        and all(1 <= n <= most for n in callers.fetched.values()),
        f"each system was fetched {'exactly once' if file_locks else 'at most once per process'} "
        f"for {answered} get_token calls "
        f"from {_processes(processes)}, {threads} threads each (server /stats: "
        + ", ".join(f"{a} {n}" for a, n in callers.fetched.items())
        + ")"
        + (f"; errors: {errors[:3]}" if errors else ""),
    )


def _one_signed_jwt(setup: _Setup, callers: _Callers) -> _Check:
    """Every caller of a system got the stored JWT, signed by the server with the stored expiry."""
    from trevix.devserver import decode_jwt

    def signed_as_stored(alias: str) -> bool:
        record = callers.stored[alias]
        try:
            claims = decode_jwt(record["jwt"], setup.server.key)
            expires_at = parse_instant(record["expires_at"]).timestamp()
        except (KeyError, ValueError, TypeError):
            return False
        return claims.get("aud") == alias and abs(claims["exp"] - expires_at) <= 5

    return _Check(
        all(callers.one_jwt(a) for a in setup.aliases)
        and all(signed_as_stored(a) for a in setup.aliases),
        "every caller of a system received the same JWT, signed by the server, "
        "expiring when the store says",
    )


def _cached_for_another_process(setup: _Setup, callers: _Callers) -> _Check:
    """Another process (the command-line tool) finds the cached token without a request."""
    alias = setup.aliases[0]
    before = _fetches(setup.server)
    proc: subprocess.Popen[str] | None = None
    try:
        with _interrupts.held():  # the command runs with Ctrl-C blocked: we end it ourselves
            proc = subprocess.Popen(
                [sys.executable, "-m", "trevix", "--home", str(setup.home), "auth", "token", alias],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
        stdout, stderr = proc.communicate(timeout=WAIT)
    except BaseException:
        if proc is not None:
            proc.kill()
            proc.communicate()
        raise
    cli = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    return _Check(
        cli.returncode == 0
        and cli.stdout.strip() == callers.stored[alias].get("jwt")
        and _fetches(setup.server) == before,
        f"another process ('trevix auth token {alias}') got the cached JWT without a request"
        + ("" if cli.returncode == 0 else f" (exit {cli.returncode}: {cli.stderr.strip()[-200:]})"),
    )


def _check_token_verdict(inspected: dict[str, dict[str, Any]]) -> _Check:
    """check_token: the fetched tokens valid with about their lifetime left, the unfetched one not."""
    fetched = [alias for alias in inspected if alias != DOWN]
    return _Check(
        all(
            inspected[a]["valid"] and TOKEN_TTL - 60 < inspected[a]["expires_in"] <= TOKEN_TTL
            for a in fetched
        )
        and inspected[DOWN] == {"valid": False, "expires_in": 0},
        f"check_token: each fetched token valid with about {TOKEN_TTL} s left; "
        f"{DOWN}, never fetched, not valid",
    )


@dataclass
class _Refreshed:
    """refresh_all's result, with the server's counts and the store's tokens afterwards."""

    results: dict[str, str]
    requests: dict[str, int]  # token requests per system, refresh_all's included
    failed_before: int  # requests for DOWN the server failed before refresh_all
    failed_after: int
    jwts: dict[str, Any]  # the stored JWT per reachable alias


def _refresh_all(setup: _Setup) -> _Refreshed:
    failed_before = setup.server.stats()["failed"].get(DOWN, 0)
    results = setup.tm.refresh_all()
    stats = setup.server.stats()
    tokens = (setup.store.load() or {}).get("tokens") or {}
    return _Refreshed(
        results=results,
        requests=stats["requests"],
        failed_before=failed_before,
        failed_after=stats["failed"].get(DOWN, 0),
        jwts={a: (tokens.get(a) or {}).get("jwt") for a in setup.aliases},
    )


def _refresh_all_verdict(setup: _Setup, callers: _Callers, refreshed: _Refreshed) -> _Check:
    """refresh_all: a new token for each reachable system; the down one's failure recorded."""
    aliases, results = setup.aliases, refreshed.results
    # The failure is recognised by its kind: an entry other than "ok", for the one request
    # the server failed; the texts are the module's own.
    down_recorded = (
        isinstance(results.get(DOWN), str)
        and results.get(DOWN) != "ok"
        and refreshed.failed_after == refreshed.failed_before + 1
    )
    return _Check(
        all(results.get(a) == "ok" for a in aliases)
        and down_recorded
        and all(refreshed.requests.get(a) == callers.fetched[a] + 1 for a in aliases)
        and all(refreshed.jwts[a] != callers.stored[a].get("jwt") for a in aliases),
        f"refresh_all: a new token for each reachable system; {DOWN}'s failure recorded, "
        "the others unaffected",
    )


def _stateless_fetch(setup: _Setup) -> _Check:
    """A session id from the caller gives a fresh JWT; nothing is read or written locally."""
    from trevix.auth.exceptions import TokenFetchError
    from trevix.devserver import decode_jwt

    alias = setup.aliases[0]
    credentials = setup.store.path.read_bytes()
    before = setup.server.stats()["requests"].get(alias, 0)
    try:
        jwt = setup.tm.get_token_by_session(setup.session["session_id"], alias)
        ok = (
            decode_jwt(jwt, setup.server.key).get("aud") == alias
            and setup.store.path.read_bytes() == credentials
            and setup.server.stats()["requests"].get(alias) == before + 1
        )
    except (TokenFetchError, ValueError):
        ok = False
    return _Check(
        ok,
        f"stateless: get_token_by_session gave a fresh JWT for {alias}; credentials file untouched",
    )


def _unknown_session_refused(setup: _Setup) -> _Check:
    """An unknown session id is refused: TokenFetchError, after the server rejected it."""
    from trevix.auth.exceptions import TokenFetchError

    alias = setup.aliases[0]
    rejected_before = setup.server.stats()["rejected"].get(alias, 0)
    try:
        setup.tm.get_token_by_session("no-such-session", alias)
        refused, text = False, "accepted"
    except TokenFetchError as exc:
        refused, text = True, str(exc)
    rejected = setup.server.stats()["rejected"].get(alias, 0) == rejected_before + 1
    return _Check(refused and rejected, f"stateless: an unknown session is refused: {text}")


# ---------------------------------------------------------------------- result


def _show(
    callers: _Callers,
    inspected: dict[str, dict[str, Any]],
    refreshed: dict[str, str],
    report: _Report,
    out: TextIO,
) -> None:
    """The table, one row per system, then the verdict on each property."""
    header = ["SYSTEM", "CALLS", "FETCHED", "CACHE HITS", "ONE JWT", "CHECK_TOKEN", "REFRESH_ALL"]
    rows: list[list[str]] = []
    for alias, calls in callers.calls.items():
        check = inspected[alias]
        fetched = callers.fetched[alias]
        rows.append(
            [
                alias,
                str(calls),
                str(fetched),
                str(calls - fetched),
                "yes" if callers.one_jwt(alias) else "NO",
                f"valid, {check['expires_in']} s left" if check["valid"] else "not valid",
                refreshed.get(alias, "-"),
            ]
        )
    rows.append(
        [
            DOWN,
            "-",
            "-",
            "-",
            "-",
            "not valid" if not inspected[DOWN]["valid"] else "valid",
            refreshed.get(DOWN, "-"),
        ]
    )
    print(file=out)
    print_table(header, rows, out)
    print(
        f"\n(dual-layer lock: threading.Lock per system, "
        f"{'plus flock on .lock_<system>' if _file_locks() else 'no file lock on this platform'})",
        file=out,
    )
    print("\nProperties:", file=out)
    for check_ in report.checks:
        print(f"  {'ok  ' if check_.ok else 'FAIL'}  {check_.text}", file=out)
