#!/usr/bin/env python
"""Many callers, one system, nothing stored: one backend request, and no waiting beyond it.

    python benchmarks/bench_contention.py              # 7 rounds per scenario
    python benchmarks/bench_contention.py --rounds 3 --impl native
    python benchmarks/bench_contention.py --hot        # threads on stored tokens, best of 5
    python benchmarks/bench_contention.py --hot --json hot.json   # the rows as JSON too

A token endpoint on 127.0.0.1 takes 50 ms per request and counts the requests.  Each
round starts from a fresh trevix home (a real ``CredentialStore`` with a login session
and no token) and lets every caller ask ``get_token`` for the same system at once:

* one caller, a thread of this process: the reference for the threads;
* 32 threads of this process (the thread lock);
* one fresh process: the reference for the processes, whose first request sets up a
  cold HTTP client;
* 4 fresh processes sharing the home (the lock file);
* 4 fresh processes with 8 threads each (both layers).

Reported per scenario: the requests made (must be 1 in every round), the median wall
time from the common start to the last caller's return, and that time against the one
request.  Everything runs for the native module and for the pure-Python twin.

``--hot`` measures the other side of the key's lock: threads that find a valid token
stored (an in-memory store, nothing fetched) and call as fast as they can, all on one
key or each on its own (1, 2, 8 and 32 threads), beside the host's own lock doing the least
a call under a key's lock can do (``with lock: d.get(k)``, one ``threading.Lock`` per key,
"host" in the table): where that convoys, the interpreter itself does.  ``--json FILE``
writes every row as JSON.  A fixed number of calls is shared out among the threads;
reported are the calls per second from the common start to the last thread's end and
that rate against one thread making the same calls alone, the same for the calls per
second of the process's CPU time, and the voluntary context switches per 1,000 calls
(the best of the rounds for each).  Scenarios take turns within each round.  On a
machine that other work keeps busy, the wall-clock rates follow the share of the CPU the
process is given (more threads are given more); the CPU-time rates and the context
switches show a lock convoy all the same.
"""

from __future__ import annotations

import argparse
import itertools
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time
import warnings
from datetime import datetime, timedelta, timezone
from typing import Any, NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)  # the checkout
# the pure-Python twin, and the token endpoint that the tests use too
for _path in (os.path.join(ROOT, "twin"), os.path.join(ROOT, "tests", "support")):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from trevix_fakes import Recorded, Reply, TokenServer  # noqa: E402

DELAY = 0.05
ALIAS = "mirel"
SYSTEM_KEY = "mirel-prod"
ENDPOINT = "/api/auth/token"

Span = tuple[float, float, str]  # start, end (time.monotonic, system-wide), token


# ------------------------------------------------------------------------- endpoint


def _answer(request: Recorded, n: int) -> Reply:
    """Every request waits DELAY seconds; one with a login session gets a numbered JWT."""
    if not (isinstance(request.body, dict) and request.body.get("session_id")):
        return Reply(status=401, raw=b'{"error": "no session"}', delay=DELAY)
    return Reply(body={"jwt": f"jwt-{n}", "expires_in": 3600}, delay=DELAY)


def token_endpoint() -> TokenServer:
    """The token endpoint of the system: any other path is answered 404 after DELAY seconds."""
    server = TokenServer(default=Reply(status=404, raw=b'{"error": "not found"}', delay=DELAY))
    server.respond(ENDPOINT, _answer)
    return server


# ------------------------------------------------------------------------- callers


def _module(impl: str) -> Any:
    if impl == "native":
        with warnings.catch_warnings():
            warnings.filterwarnings(
                "ignore", message="compile time Python version", category=RuntimeWarning
            )
            from trevix.auth.core import token_manager
        return token_manager
    import pure_token_manager

    return pure_token_manager


class _Registry:
    def __init__(self, url: str) -> None:
        self._system = {
            "alias": ALIAS,
            "system_key": SYSTEM_KEY,
            "url": url,
            "token_endpoint": ENDPOINT,
        }

    def get(self, alias: str) -> dict[str, str]:
        if alias != ALIAS:
            raise KeyError(alias)
        return self._system


def _manager(impl: str, home: str, url: str) -> Any:
    from trevix.auth.store import CredentialStore

    return _module(impl).TokenManager(CredentialStore(home), _Registry(url))


def _callers(tm: Any, threads: int, go: Any) -> list[Span]:
    """`threads` threads of this process call get_token once `go()` returns."""
    spans: list[Span] = []
    errors: list[BaseException] = []
    start = threading.Barrier(threads + 1)

    def call() -> None:
        try:
            start.wait()
            t0 = time.monotonic()
            token = tm.get_token(ALIAS)
            spans.append((t0, time.monotonic(), token))
        except BaseException as exc:  # reported by the caller of _callers
            errors.append(exc)

    workers = [threading.Thread(target=call) for _ in range(threads)]
    for w in workers:
        w.start()
    try:
        go()
    finally:
        start.wait()
        for w in workers:
            w.join()
    if errors:
        raise errors[0]
    return spans


def _child(impl: str, home: str, url: str, threads: int, barrier: Any, out: Any) -> None:
    """One process of the multi-process scenarios: waits for the others, then calls."""
    try:
        tm = _manager(impl, home, url)  # imports done before the common start
        # a sibling that failed before the start breaks the barrier instead of hanging us
        out.put(("ok", _callers(tm, threads, lambda: barrier.wait(60))))
    except BaseException as exc:
        out.put(("error", repr(exc)))


# ------------------------------------------------------------------------- hot calls

HOT_CALLS = 200_000  # calls per scenario and round, shared out among its threads
# ... but at least this many per thread: threads that each finish within the host's switch
# interval (5 ms) hardly ever run at the same time, and would show no contention at all.
HOT_CALLS_PER_THREAD = 25_000
HOT_OPERATIONS = ("get_token", "check_token", "token_status")
# operation, threads, keys (thread i calls for key i % keys)
HOT_SCENARIOS = [
    ("get_token", 1, 1),
    ("get_token", 2, 1),
    ("get_token", 8, 1),
    ("get_token", 32, 1),
    ("get_token", 2, 2),
    ("get_token", 8, 8),
    ("get_token", 32, 32),
    ("check_token", 1, 1),
    ("check_token", 2, 2),
    ("token_status", 1, 1),
    ("token_status", 2, 2),
]


def _hot_manager(impl: str, keys: int) -> tuple[Any, list[str], list[dict[str, str]]]:
    """A manager over an in-memory store holding a valid token for each of `keys` systems."""
    from trevix_fakes import LeanRegistry, LeanStore

    if impl == "host":
        return HostLock(keys), [f"hot-{k}" for k in range(keys)], [{} for _ in range(keys)]

    now = datetime.now(timezone.utc)
    later = (now + timedelta(days=7)).isoformat()
    systems = [
        {
            "alias": f"hot-{k}",
            "system_key": f"hot-{k}-prod",
            "url": "http://127.0.0.1:9",  # nothing listens: a fetch would fail loudly
            "token_endpoint": ENDPOINT,
        }
        for k in range(keys)
    ]
    # Each token has its own expiry text, as records read from a store do: threads on
    # different keys then share no argument object (an object two threads use at once costs
    # both of them on a free-threaded build, whatever is done with it).
    records = [
        {"jwt": f"jwt-{k}", "expires_at": (now + timedelta(days=7, seconds=k)).isoformat()}
        for k in range(keys)
    ]
    doc = {
        "session_id": "bench-session",
        "session_expires_at": later,
        "tokens": {s["system_key"]: r for s, r in zip(systems, records)},
    }
    tm = _module(impl).TokenManager(LeanStore(doc, saving=False), LeanRegistry(*systems))
    for k, system in enumerate(systems):
        if tm.get_token(system["alias"]) != f"jwt-{k}" or tm.token_status(records[k]) != "valid":
            raise AssertionError(f"{impl}: the stored token of {system['alias']} is not served")
    return tm, [s["alias"] for s in systems], records


class HostLock:
    """The host's own lock around a dict read, ``with lock: d.get(k)``, one lock per key: what
    the interpreter allows threads on one key before any token manager is involved."""

    def __init__(self, keys: int) -> None:
        self.locks = {f"hot-{k}": threading.Lock() for k in range(keys)}
        self.values = {f"hot-{k}": f"jwt-{k}" for k in range(keys)}


def _hot_loop(tm: Any, operation: str, alias: str, record: dict[str, str], n: int) -> None:
    if isinstance(tm, HostLock):
        lock, d = tm.locks[alias], tm.values
        for _ in range(n):
            with lock:
                d.get(alias)
        return
    if operation == "token_status":
        status = tm.token_status
        for _ in range(n):
            status(record)
    else:
        call = getattr(tm, operation)
        for _ in range(n):
            call(alias)


class HotRound(NamedTuple):
    rate: float  # calls per second of wall-clock time
    cpu_rate: float  # calls per second of the process's CPU time
    switches: float  # voluntary context switches per 1,000 calls


def hot_round(impl: str, operation: str, threads: int, keys: int) -> HotRound:
    """`threads` threads sharing HOT_CALLS calls of `operation` (HOT_CALLS_PER_THREAD each at
    least)."""
    import resource

    tm, aliases, records = _hot_manager(impl, keys)
    share = max(HOT_CALLS // threads, HOT_CALLS_PER_THREAD)
    start = threading.Barrier(threads + 1)
    starts: list[float] = []
    ends: list[float] = []
    errors: list[BaseException] = []

    def work(i: int) -> None:
        try:
            # The thread's own copies of its arguments: on a free-threaded build every
            # reference the loop takes to an object made by another thread is an atomic
            # operation, and neighbouring objects share cache lines.
            alias = "".join(list(aliases[i % keys]))
            record = dict(records[i % keys])
            start.wait()
            starts.append(time.perf_counter())
            _hot_loop(tm, operation, alias, record, share)
            ends.append(time.perf_counter())
        except BaseException as exc:  # reported below
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    cpu = time.process_time()
    start.wait()  # the clock starts with the first worker: this thread may run later
    for w in workers:
        w.join()
    cpu = time.process_time() - cpu
    switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - switches
    if errors:
        raise errors[0]
    calls = share * threads
    return HotRound(calls / (max(ends) - min(starts)), calls / cpu, switches * 1000 / calls)


def hot_main(impls: list[str], rounds: int, records: list[dict[str, Any]]) -> list[str]:
    """The table of hot calls; each row also goes to `records` (for --json)."""
    import platform

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    lines = [
        f"Python {platform.python_version()} (GIL {'on' if gil else 'off'}), "
        f"{HOT_CALLS:,} calls per scenario (at least {HOT_CALLS_PER_THREAD:,} per thread), "
        f"best of {rounds} rounds",
        "",
        "| implementation | operation | threads | keys | calls per second | against one thread "
        "| calls per CPU second | against one thread | context switches per 1,000 calls |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for impl in impls:
        scenarios = [s for s in HOT_SCENARIOS if impl != "host" or s[0] == "get_token"]
        rounds_of: dict[tuple[str, int, int], list[HotRound]] = {s: [] for s in scenarios}
        tm, aliases, stored = _hot_manager(impl, 1)
        _hot_loop(tm, "get_token", aliases[0], stored[0], 1000)  # warm-up
        for _ in range(rounds):
            for scenario in scenarios:
                rounds_of[scenario].append(hot_round(impl, *scenario))
        best = {
            s: HotRound(
                max(r.rate for r in rs), max(r.cpu_rate for r in rs), min(r.switches for r in rs)
            )
            for s, rs in rounds_of.items()
        }
        for operation, threads, keys in scenarios:
            b, one = best[(operation, threads, keys)], best[(operation, 1, 1)]
            records.append(
                {
                    "python": platform.python_version(),
                    "gil": gil,
                    "impl": impl,
                    "operation": operation if impl != "host" else "with lock: d.get(k)",
                    "threads": threads,
                    "keys": keys,
                    "calls_per_second": b.rate,
                    "against_one_thread": b.rate / one.rate,
                    "calls_per_cpu_second": b.cpu_rate,
                    "cpu_against_one_thread": b.cpu_rate / one.cpu_rate,
                    "switches_per_1000_calls": b.switches,
                }
            )
            shown = f"`{operation}`" if impl != "host" else "`with lock: d.get(k)`"
            lines.append(
                f"| {impl} | {shown} | {threads} | {keys} | {b.rate:,.0f} "
                f"| {b.rate / one.rate:.2f}x | {b.cpu_rate:,.0f} | {b.cpu_rate / one.cpu_rate:.2f}x "
                f"| {b.switches:.1f} |"
            )
            print(lines[-1], flush=True)
    lines += _host_reference(rounds)
    return lines


def _host_reference(rounds: int) -> list[str]:
    """What the host itself allows: a bound method of one object that every thread shares,
    whose callee does next to nothing (``len``), called by 1 and by 2 threads.  Each call
    takes references to the shared object and to the function; on a free-threaded build
    those are writes to memory that both threads use."""
    import types

    shared = {"a": 1}

    def rate(threads: int) -> float:
        share = HOT_CALLS * 10 // threads
        start = threading.Barrier(threads)
        spans: list[tuple[float, float]] = []

        def work() -> None:
            call = types.MethodType(len, shared)
            start.wait()
            began = time.perf_counter()
            for _ in range(share):
                call()
            spans.append((began, time.perf_counter()))

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return share * threads / (max(e for _, e in spans) - min(b for b, _ in spans))

    one = max(rate(1) for _ in range(rounds))
    two = max(rate(2) for _ in range(rounds))
    lines = [
        f"| host: `len` bound to one shared object | (reference) | {n} | - | {r:,.0f} "
        f"| {r / one:.2f}x | | | |"
        for n, r in ((1, one), (2, two))
    ]
    for line in lines:
        print(line, flush=True)
    return lines


# ------------------------------------------------------------------------- scenarios


def _fresh_home(home: str) -> str:
    from trevix.auth.store import CredentialStore

    CredentialStore(home).save_session(
        "bench-session", datetime.now(timezone.utc) + timedelta(hours=1)
    )
    return home


def run_round(
    impl: str, server: TokenServer, home: str, processes: int, threads: int
) -> tuple[int, float]:
    """One round: (requests made, wall time from the common start to the last return)."""
    before = server.count()
    if processes == 0:
        tm = _manager(impl, home, server.url)
        spans = _callers(tm, threads, lambda: None)
    else:
        ctx = multiprocessing.get_context("spawn")
        barrier = ctx.Barrier(processes)
        out = ctx.Queue()
        children = [
            ctx.Process(target=_child, args=(impl, home, server.url, threads, barrier, out))
            for _ in range(processes)
        ]
        for c in children:
            c.start()
        spans = []
        try:
            for _ in children:
                status, payload = out.get(timeout=120)
                if status != "ok":
                    raise RuntimeError(f"a caller process failed: {payload}")
                spans.extend(payload)
        finally:
            for c in children:
                c.join(timeout=30)
                if c.is_alive():
                    c.kill()
                    c.join()
            out.close()
            out.join_thread()
    tokens = {token for _, _, token in spans}
    if len(tokens) != 1:
        raise AssertionError(f"callers got different tokens: {sorted(tokens)}")
    wall = max(end for _, end, _ in spans) - min(start for start, _, _ in spans)
    return server.count() - before, wall


# name, processes (0: callers are threads of this process), threads per process, reference.
# A fresh process makes its first request with a cold HTTP client, so the multi-process
# scenarios are held against one fresh process making the request alone.
SCENARIOS = [
    ("one caller", 0, 1, "one caller"),
    ("32 threads", 0, 32, "one caller"),
    ("one process", 1, 1, "one process"),
    ("4 processes", 4, 1, "one process"),
    ("4 processes x 8 threads", 4, 8, "one process"),
]


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rounds", type=int, help="rounds per scenario (default 7, with --hot 5)")
    parser.add_argument(
        "--impl",
        choices=("native", "twin", "both"),
        default="both",
        help="which token manager (--hot also measures the host's own lock beside it)",
    )
    parser.add_argument(
        "--json", metavar="FILE", help="with --hot: also write every row to FILE as JSON"
    )
    parser.add_argument("--table", metavar="FILE", help="also write the table (Markdown) to FILE")
    parser.add_argument(
        "--hot",
        action="store_true",
        help="threads calling on stored tokens instead",
    )
    args = parser.parse_args()
    impls = ["native", "twin"] if args.impl == "both" else [args.impl]
    args.rounds = args.rounds or (5 if args.hot else 7)
    if args.hot:
        rows: list[dict[str, Any]] = []
        load = os.getloadavg()
        text = "\n".join(hot_main([*impls, "host"], args.rounds, rows)) + "\n"
        if args.json:
            from machine import describe

            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(
                    {
                        "machine": describe(load),
                        "hot_calls": HOT_CALLS,
                        "hot_calls_per_thread": HOT_CALLS_PER_THREAD,
                        "rounds": args.rounds,
                        "rows": rows,
                    },
                    f,
                    indent=1,
                )
        print()
        print(text)
        if args.table:
            with open(args.table, "w", encoding="utf-8") as f:
                f.write(text)
        return 0

    import platform

    lines = [
        f"Python {platform.python_version()}, endpoint delay {DELAY * 1000:.0f} ms, {args.rounds} rounds "
        "per scenario, each from a fresh home with nothing stored",
        "",
        "| implementation | scenario | callers | requests per round | median wall time | against one request by |",
        "|---|---|---:|---|---:|---:|",
    ]
    ok = True
    with (
        token_endpoint() as server,
        tempfile.TemporaryDirectory(prefix="trevix-contention-") as parent,
    ):
        homes = (os.path.join(parent, f"home-{n}") for n in itertools.count())
        for impl in impls:
            # warm-up, not counted: the first request of a process sets up the HTTP client
            run_round(impl, server, _fresh_home(next(homes)), 0, 1)
            requests: dict[str, list[int]] = {s[0]: [] for s in SCENARIOS}
            walls: dict[str, list[float]] = {s[0]: [] for s in SCENARIOS}
            # scenarios take turns within each round, so that they share the machine's load
            for _ in range(args.rounds):
                for name, processes, threads, _ in SCENARIOS:
                    made, wall = run_round(
                        impl, server, _fresh_home(next(homes)), processes, threads
                    )
                    requests[name].append(made)
                    walls[name].append(wall)
            for name, processes, threads, reference_name in SCENARIOS:
                median = statistics.median(walls[name])
                reference = statistics.median(walls[reference_name])
                made_list = requests[name]
                ok = ok and all(r == 1 for r in made_list)
                counts = ", ".join(map(str, made_list))
                lines.append(
                    f"| {impl} | {name} | {max(processes, 1) * threads} "
                    f"| {counts}{'' if set(made_list) == {1} else ' (NOT 1)'} "
                    f"| {median * 1000:.1f} ms | {median / reference:.2f}x {reference_name} |"
                )
                print(lines[-1], flush=True)
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
