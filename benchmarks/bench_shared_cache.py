#!/usr/bin/env python
"""The session cache shared through Redis, against the in-process one, side by side.

    python benchmarks/bench_shared_cache.py                # every part
    python benchmarks/bench_shared_cache.py --only hit     # hit | logout | replicas | async | replay
    python benchmarks/bench_shared_cache.py --json out.json   # the figures for plots too
    python benchmarks/bench_shared_cache.py --only hit --instructions   # counted (valgrind)

hit       One cache hit (`SessionTokenCache.get_token` of a stored valid token) through a
          local redis-server on loopback: from the in-process cache, from the shared cache's
          first level (under its lease), through Redis (no first level), and the floor (the
          same MGET made directly on the same client), each with redis-py's hiredis parser
          and with its pure-Python one: time per hit (p50 and p99 over every call, rounds of
          every kind alternating) and the Redis commands each hit costs (the server's own
          count; each command is one round trip). With --instructions [N]: instead of
          timing, the instructions this process runs per hit through Redis and per floor
          MGET, under valgrind's callgrind (N hits each, 10,000 by default, after the same
          warm-up, less a run of none): a count the machine's load does not move, of the
          client's own work only (neither the kernel's nor the server's).
logout    How long forget() takes with N replica processes holding leases (each acknowledges
          it), and with one of them stuck (SIGSTOP: it never acknowledges; the logout waits
          out its lease).
replicas  4 replica processes each ask for the tokens of 200 users x 4 systems (every pair
          once, in a shuffled order, 4 threads each, all replicas at once): the exchanges
          that reach the development token server, with the shared backend and with one
          in-process cache per replica. --fleets 1,2,4,8 repeats it for fleets of each size.
async     Through AsyncTokenManager (16 exchange workers): 32 users ask at once for a token
          of a login system that takes 2 s, and meanwhile 10 other users ask for tokens
          already cached: how long each of those hits waits (median and worst), with the
          shared backend and with the in-process cache.
replay    30,000 forget() calls made while Redis refuses writes (an outage), then Redis takes
          writes again: how long until the replica has delivered all of them and uses Redis
          again (its own thread does it, a batch per round trip), with `retry_interval` 0.05 s.

Needs the [redis] extra and redis-server. Figures are ratios within one run; absolute times
depend on the machine.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import secrets
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import redis
from redis._parsers import _HiredisParser, _RESP2Parser

from trevix.auth import SessionTokenCache
from trevix.auth.core.token_manager import TokenManager
from trevix.auth.shared_cache import RedisTokens
from trevix.devserver import DevServer

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
from trevix_dev import SYSTEMS, dev_systems  # noqa: E402
from trevix_fakes import LeanRegistry, LeanStore  # noqa: E402
from trevix_redis import RedisServer, start_replica  # noqa: E402

LEASE = 3.0  # the default lease_ttl
FIGURES: dict[str, Any] = {}  # what --json writes


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def parsers() -> dict[str, Any]:
    """redis-py's reply parsers to compare: hiredis where it is installed, and pure Python."""
    found = {"pure-Python parser": _RESP2Parser}
    try:
        import hiredis  # noqa: F401
    except ImportError:
        return found
    return {"hiredis": _HiredisParser, **found}


def lean_manager(dev: DevServer) -> TokenManager:
    return TokenManager(LeanStore(None, saving=False), LeanRegistry(*dev_systems(dev)))


def through_redis(dev: DevServer, url: str, session: str, parser: Any) -> tuple[Any, Any, Any]:
    """(a backend without a first level, its cache's `get_token`, the floor of a hit through
    it: the same MGET made directly on the same client), the token stored."""
    backend = RedisTokens.from_url(url, parser_class=parser, lease_ttl=0)
    cache = SessionTokenCache(lean_manager(dev), shared=backend)
    assert cache.get_token(session, "mirel")
    names = (backend._value_key(backend._key(session, "mirel")), "g", "e")
    client = backend._client
    return backend, cache.get_token, lambda _s, _a: client.mget(*names)


def bench_hit(dev: DevServer, server: RedisServer, rounds: int, calls: int) -> None:
    session = dev.create_session(user="ada")[0]
    local = SessionTokenCache(lean_manager(dev))
    assert local.get_token(session, "mirel")
    kinds: dict[str, Any] = {"in-process": local.get_token}
    backends = []
    for parser_name, parser in parsers().items():
        first = RedisTokens.from_url(server.url, parser_class=parser)
        redis_only, hit, floor = through_redis(dev, server.url, session, parser)
        backends += [first, redis_only]
        with_first = SessionTokenCache(lean_manager(dev), shared=first)
        assert with_first.get_token(session, "mirel") == hit(session, "mirel")
        deadline = time.monotonic() + 10
        while first.stats["first_level_hits"] == 0 and time.monotonic() < deadline:
            with_first.get_token(session, "mirel")
            time.sleep(0.01)
        kinds[f"first level, {parser_name}"] = with_first.get_token
        kinds[f"Redis, {parser_name}"] = hit
        kinds[f"floor: the bare MGET, {parser_name}"] = floor
    probe = redis.Redis.from_url(server.url)

    def commands() -> int:
        return int(probe.info("stats")["total_commands_processed"])

    times: dict[str, list[float]] = {name: [] for name in kinds}
    counted: dict[str, int] = dict.fromkeys(kinds, 0)
    clock = time.perf_counter
    for _ in range(rounds):
        for name, get in kinds.items():
            spent = times[name]
            before = commands()
            for _ in range(calls):
                start = clock()
                get(session, "mirel")
                spent.append(clock() - start)
            counted[name] += commands() - before - 1  # less the INFO of `before`
    probe.close()
    for backend in backends:
        backend.close()
        assert backend.stats["exchanges"] <= 1
    print(f"\nhit: {rounds} rounds x {calls} hits of each kind, alternating")
    print("| cache | p50 | p99 | mean | against the floor (p50 / p99) | Redis commands per hit |")
    print("|---|---|---|---|---|---|")
    base = statistics.median(times["in-process"])
    FIGURES["hit"] = {}
    for name, spent in times.items():
        p50, p99 = percentile(spent, 0.5), percentile(spent, 0.99)
        floor_name = next(
            (f for f in kinds if f.startswith("floor") and name.endswith(f.split(", ")[-1])), None
        )
        against = ""
        if name.startswith("Redis") and floor_name is not None:
            floor = times[floor_name]
            against = f"{p50 / percentile(floor, 0.5):.2f}x / {p99 / percentile(floor, 0.99):.2f}x"
        per_hit = counted[name] / (rounds * calls)
        FIGURES["hit"][name] = {
            "p50_us": p50 * 1e6,
            "p99_us": p99 * 1e6,
            "mean_us": statistics.fmean(spent) * 1e6,
            "commands_per_hit": per_hit,
        }
        print(
            f"| {name} | {p50 * 1e6:.2f} µs ({p50 / base:.1f}x) | {p99 * 1e6:.1f} µs | "
            f"{statistics.fmean(spent) * 1e6:.1f} µs | {against} | {per_hit:.2f} |"
        )


WARM_UP = 200  # calls before every count, the same for each, so that they cancel out


def count_worker(kind: str, parser_name: str, calls: int, url: str) -> None:
    """`calls` hits of one kind ("Redis" or "floor"), for callgrind to count from outside."""
    with DevServer() as dev:
        session = dev.create_session(user="ada")[0]
        backend, hit, floor = through_redis(dev, url, session, parsers()[parser_name])
        get = hit if kind == "Redis" else floor
        for _ in range(WARM_UP + calls):
            get(session, "mirel")
        backend.close()


def hit_instructions(server: RedisServer, calls: int) -> None:
    """Instructions per hit through Redis and per floor MGET, each kind run under callgrind
    with `calls` hits and with none; the difference over `calls` leaves the hits alone."""
    from concurrent.futures import ThreadPoolExecutor

    from machine import instructions

    def collected(job: tuple[str, str, int]) -> int:
        kind, parser_name, n = job
        argv = [os.path.abspath(__file__), "--count-worker", kind, parser_name, str(n), server.url]
        return instructions(argv, f"{kind}, {parser_name}")

    jobs = [(k, p, n) for p in parsers() for k in ("Redis", "floor") for n in (0, calls)]
    with ThreadPoolExecutor(max_workers=4) as pool:  # the machine is shared
        counts = dict(zip(jobs, pool.map(collected, jobs)))
    print(f"\nhit: instructions of this process per call (callgrind, {calls:,} calls of each)")
    print("| parser | through Redis (`lease_ttl=0`) | floor: the bare MGET | hit / floor |")
    print("|---|---|---|---|")
    FIGURES["hit_instructions"] = {}
    for parser_name in parsers():
        per = {
            k: (counts[(k, parser_name, calls)] - counts[(k, parser_name, 0)]) / calls
            for k in ("Redis", "floor")
        }
        FIGURES["hit_instructions"][parser_name] = per
        print(
            f"| {parser_name} | {per['Redis']:,.0f} | {per['floor']:,.0f} | {per['Redis'] / per['floor']:.2f}x |"
        )


def holding(dev: DevServer, url: str, sessions: list[str]) -> subprocess.Popen:
    """A replica process that holds a lease and copies of the sessions' tokens, idle."""
    return start_replica(
        {
            "redis": url,
            "systems": dev_systems(dev),
            "calls": [],
            "options": {"lease_ttl": LEASE},
            "loop": {"sessions": sessions, "aliases": ["mirel"], "threads": 0},
        }
    )


def bench_logout(dev: DevServer, server: RedisServer, counts: list[int], logouts: int) -> None:
    print(
        f"\nlogout: forget() with N replica processes holding leases ({LEASE:g} s), {logouts} each"
    )
    print("| replicas holding leases | p50 | p99 | max |")
    print("|---|---|---|---|")
    FIGURES["logout"] = []
    here_backend = RedisTokens.from_url(server.url, lease_ttl=LEASE)
    here = SessionTokenCache(
        TokenManager(LeanStore(None, saving=False), LeanRegistry(*dev_systems(dev))),
        shared=here_backend,
    )
    sessions = [dev.create_session(user=f"out{i}")[0] for i in range(logouts)]
    time.sleep(LEASE)  # the table of leases is no longer new: no logout waits for that
    procs: list[subprocess.Popen] = []
    for n in counts:
        while len(procs) < n:
            procs.append(holding(dev, server.url, sessions))
        for proc in procs:
            if getattr(proc, "_ready", False):
                continue
            json.loads(proc.stdout.readline())  # type: ignore[union-attr]
            proc._ready = True  # type: ignore[attr-defined]
        rows = [("all acknowledge", None)]
        if n:
            rows.append(("one stuck (SIGSTOP)", procs[0]))
        for label, stuck in rows:
            if stuck is not None:
                stuck.send_signal(signal.SIGSTOP)
            spent = []
            for session in sessions:
                start = time.perf_counter()
                here.forget(session)
                spent.append(time.perf_counter() - start)
            if stuck is not None:
                stuck.send_signal(signal.SIGCONT)
                time.sleep(LEASE / 2)  # renewed again before the next row
            name = f"{n}, {label}" if n else "0"
            FIGURES["logout"].append(
                {
                    "replicas": n,
                    "stuck": stuck is not None,
                    "p50_ms": percentile(spent, 0.5) * 1e3,
                    "p99_ms": percentile(spent, 0.99) * 1e3,
                    "max_ms": max(spent) * 1e3,
                }
            )
            print(
                f"| {name} | {percentile(spent, 0.5) * 1e3:.2f} ms | "
                f"{percentile(spent, 0.99) * 1e3:.2f} ms | {max(spent) * 1e3:.2f} ms |"
            )
    for proc in procs:
        proc.communicate("stop\n", timeout=60)
    here_backend.close()


def run_replicas(
    dev: DevServer, url: str, sessions: list[str], seed: int, replicas: int = 4
) -> float:
    pairs = [["get", s, a] for s in sessions for a in SYSTEMS]
    procs = []
    for n in range(replicas):
        calls = list(pairs)
        random.Random(seed * 10 + n).shuffle(calls)
        job = {
            "redis": url,
            "systems": dev_systems(dev),
            "calls": calls,
            "threads": 4,
            "ready": True,
        }
        procs.append(start_replica(job))
    for proc in procs:
        assert json.loads(proc.stdout.readline()) == {"ready": True}  # type: ignore[union-attr]
    start = time.perf_counter()
    for proc in procs:
        proc.stdin.write("go\n")  # type: ignore[union-attr]
        proc.stdin.flush()  # type: ignore[union-attr]
    for proc in procs:
        out, _ = proc.communicate(timeout=600)
        answers = [json.loads(line) for line in out.splitlines()]
        assert len(answers) == len(pairs) and all("jwt" in a for a in answers), answers[:3]
    return time.perf_counter() - start


def bench_replicas(
    dev: DevServer, server: RedisServer, users: int, fleets: list[int] | None = None
) -> None:
    sessions = [dev.create_session(user=f"user{i}")[0] for i in range(users)]
    fleets = fleets or [4]
    shown = "/".join(map(str, fleets))
    print(f"\nreplicas: {shown} processes x {users} users x {len(SYSTEMS)} systems, 4 threads each")
    print("| replicas | cache | exchanges | per (user, system) | wall time |")
    print("|---|---|---|---|---|")
    probe = redis.Redis.from_url(server.url)
    for replicas in fleets:
        # each fleet starts from an empty Redis, as its in-process caches start empty
        probe.flushall()
        empty = int(probe.info("memory")["used_memory"])
        for name, url in (
            ("one in-process cache per replica", ""),
            ("shared through Redis", server.url),
        ):
            before = sum(dev.stats()["requests"].values())
            wall = run_replicas(dev, url, sessions, seed=1, replicas=replicas)
            made = sum(dev.stats()["requests"].values()) - before
            per = made / (users * len(SYSTEMS))
            print(f"| {replicas} | {name} | {made} | {per:.2f} | {wall:.2f} s |")
            FIGURES.setdefault("replicas", []).append(
                {
                    "replicas": replicas,
                    "threads": 4,
                    "users": users,
                    "systems": len(SYSTEMS),
                    "cache": name,
                    "exchanges": made,
                    "wall_s": wall,
                }
            )
    keys = list(probe.scan_iter("trevix:t:*", count=1000))
    used = int(probe.info("memory")["used_memory"]) - empty
    sample = probe.get(keys[0]) or b""
    print(
        f"\nRedis memory: {len(keys)} tokens, {used / len(keys):.0f} bytes each "
        f"(used_memory; MEMORY USAGE of one: {probe.memory_usage(keys[0])} bytes, "
        f"its key {len(keys[0])} and value {len(sample)} bytes for a JWT of "
        f"{len(sample) - 54} bytes)"
    )
    probe.close()


def bench_async(server: RedisServer, latency: float) -> None:
    import asyncio

    from trevix.auth.aio import AsyncTokenManager

    print(f"\nasync: 32 exchanges of {latency:g} s in flight, 10 cached hits asked meanwhile")
    print("| cache | hit wait p50 | hit wait max | exchanges |")
    print("|---|---|---|---|")
    with DevServer(latency=latency) as slow:
        for name, url in (("in-process", None), ("shared through Redis", server.url)):
            manager = TokenManager(LeanStore(None, saving=False), LeanRegistry(*dev_systems(slow)))
            backend = RedisTokens.from_url(url) if url else None
            cache = SessionTokenCache(manager, shared=backend)
            cached = [slow.create_session(user=f"hit{i}")[0] for i in range(10)]
            asking = [slow.create_session(user=f"new{i}")[0] for i in range(32)]
            for session in cached:
                cache.get_token(session, "mirel")
            before = sum(slow.stats()["requests"].values())

            async def run(cache: SessionTokenCache = cache) -> list[float]:
                async with AsyncTokenManager(manager, session_cache=cache) as atm:
                    exchanges = [
                        asyncio.ensure_future(atm.get_token_by_session(s, "mirel")) for s in asking
                    ]
                    await asyncio.sleep(0.2)  # the exchanges hold their workers

                    async def hit(session: str) -> float:
                        start = time.perf_counter()
                        await atm.get_token_by_session(session, "mirel")
                        return time.perf_counter() - start

                    waits = await asyncio.gather(*(hit(s) for s in cached))
                    await asyncio.gather(*exchanges)
                return list(waits)

            waits = asyncio.run(run())
            made = sum(slow.stats()["requests"].values()) - before
            print(
                f"| {name} | {statistics.median(waits) * 1e3:.1f} ms | "
                f"{max(waits) * 1e3:.1f} ms | {made} |"
            )
            if backend is not None:
                backend.close()


def bench_replay(dev: DevServer, server: RedisServer, logouts: int) -> None:
    backend = RedisTokens.from_url(server.url, retry_interval=0.05)
    manager = TokenManager(LeanStore(None, saving=False), LeanRegistry(*dev_systems(dev)))
    cache = SessionTokenCache(manager, shared=backend)
    probe = redis.Redis.from_url(server.url)
    earlier = sum(1 for _ in probe.scan_iter("trevix:g:*", count=1000))  # the other parts'
    probe.config_set("min-replicas-to-write", 1)  # every write refused: an outage
    for n in range(logouts):
        cache.forget(f"session-{n}")
    assert backend._outage
    start = time.perf_counter()
    probe.config_set("min-replicas-to-write", 0)
    while backend._outage:
        time.sleep(0.001)
    took = time.perf_counter() - start
    raised = sum(1 for _ in probe.scan_iter("trevix:g:*", count=1000)) - earlier
    assert raised == logouts, raised
    backend.close()
    probe.close()
    print(f"\nreplay: {logouts} logouts recorded during an outage")
    print("| delivered, Redis in use again, after it answers | logouts per second |")
    print("|---|---|")
    print(f"| {took:.2f} s (retry_interval 0.05 s included) | {logouts / took:,.0f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", choices=["hit", "logout", "replicas", "async", "replay"])
    parser.add_argument("--json", metavar="PATH", help="write the figures there too")
    parser.add_argument("--logouts", type=int, default=50)
    parser.add_argument("--holders", default="0,1,4,16", help="replica counts of the logout part")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument(
        "--instructions",
        type=int,
        nargs="?",
        const=10_000,
        metavar="N",
        help="count the instructions of N hits (default 10,000) under callgrind instead of timing them",
    )
    parser.add_argument("--count-worker", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--users", type=int, default=200)
    parser.add_argument("--latency", type=float, default=2.0, help="seconds, for async")
    parser.add_argument(
        "--fleets", default="4", help="replica counts of the replicas part, e.g. 1,2,4,8"
    )
    args = parser.parse_args()
    load = os.getloadavg()
    os.environ.setdefault("TREVIX_CACHE_SECRET", secrets.token_hex(32))
    os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    if args.count_worker:
        kind, parser_name, calls, url = args.count_worker
        count_worker(kind, parser_name, int(calls), url)
        return
    print(f"Python {sys.version.split()[0]}, redis-py {redis.__version__}")
    with DevServer() as dev, RedisServer() as server:
        if args.only in (None, "hit") and args.instructions:
            hit_instructions(server, args.instructions)
        elif args.only in (None, "hit"):
            bench_hit(dev, server, args.rounds, args.calls)
        if args.only in (None, "logout"):
            counts = [int(n) for n in args.holders.split(",")]
            bench_logout(dev, server, counts, args.logouts)
        if args.only in (None, "replicas"):
            bench_replicas(dev, server, args.users, [int(n) for n in args.fleets.split(",")])
        if args.only in (None, "async"):
            bench_async(server, args.latency)
        if args.only in (None, "replay"):
            bench_replay(dev, server, 30_000)
    if args.json:
        from machine import describe

        FIGURES["machine"] = describe(load)
        FIGURES["python"] = sys.version.split()[0]
        FIGURES["redis_py"] = redis.__version__
        Path(args.json).write_text(json.dumps(FIGURES, indent=1) + "\n")


if __name__ == "__main__":
    main()
