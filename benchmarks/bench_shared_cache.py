#!/usr/bin/env python
"""The session cache shared through Redis, against the in-process one, side by side.

    python benchmarks/bench_shared_cache.py                # both parts
    python benchmarks/bench_shared_cache.py --only hit     # hit | replicas | async | replay

hit       One cache hit (`SessionTokenCache.get_token` of a stored valid token) through a
          local redis-server on loopback, against the in-process cache: time per hit (p50 and
          p99 over every call, rounds of both kinds alternating) and the Redis commands each
          hit costs (the server's own count; each command is one round trip).
replicas  4 replica processes each ask for the tokens of 200 users x 4 systems (every pair
          once, in a shuffled order, 4 threads each, all replicas at once): the exchanges
          that reach the development token server, with the shared backend and with one
          in-process cache per replica.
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
import statistics
import subprocess
import sys
import time
from pathlib import Path

import redis

from trevix.auth import SessionTokenCache
from trevix.auth.core.token_manager import TokenManager
from trevix.auth.shared_cache import RedisTokens
from trevix.devserver import TOKEN_ENDPOINT, DevServer

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
from trevix_fakes import LeanRegistry, LeanStore  # noqa: E402
from trevix_redis import RedisServer  # noqa: E402

SYSTEMS = ["mirel", "vantor", "ledger", "orbit"]


def systems(dev: DevServer) -> list[dict]:
    return [
        {"alias": a, "system_key": a, "url": dev.system_url(a), "token_endpoint": TOKEN_ENDPOINT}
        for a in SYSTEMS
    ]


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def bench_hit(dev: DevServer, server: RedisServer, rounds: int, calls: int) -> None:
    session = dev.create_session(user="ada")[0]
    make = lambda: TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems(dev)))  # noqa: E731
    local = SessionTokenCache(make())
    shared_backend = RedisTokens.from_url(server.url)
    shared = SessionTokenCache(make(), shared=shared_backend)
    assert local.get_token(session, "mirel") and shared.get_token(session, "mirel")
    probe = redis.Redis.from_url(server.url)

    def commands() -> int:
        return int(probe.info("stats")["total_commands_processed"])

    # The floor of a hit through Redis: the same MGET made directly, on the same client.
    names = (shared_backend._value_key(shared_backend._key(session, "mirel")), "g", "e")
    bare_mget = lambda _session, _alias: shared_backend._client.mget(*names)  # noqa: E731
    kinds = {
        "in-process": local.get_token,
        "Redis": shared.get_token,
        "floor: the bare MGET": bare_mget,
    }
    times: dict[str, list[float]] = {name: [] for name in kinds}
    redis_commands = 0
    clock = time.perf_counter
    for _ in range(rounds):
        for name, get in kinds.items():
            spent = times[name]
            before = commands()
            for _ in range(calls):
                start = clock()
                get(session, "mirel")
                spent.append(clock() - start)
            if name == "Redis":
                redis_commands += commands() - before - 1  # less the INFO of `before`
    probe.close()
    shared_backend.close()
    assert shared_backend.stats["exchanges"] == 1
    print(f"\nhit: {rounds} rounds x {calls} hits of each kind, alternating")
    print("| cache | p50 | p99 | mean | Redis commands per hit |")
    print("|---|---|---|---|---|")
    base = statistics.median(times["in-process"])
    for name, spent in times.items():
        per_hit = {"Redis": f"{redis_commands / (rounds * calls):.2f}", "in-process": "0"}.get(
            name, "1"
        )
        print(
            f"| {name} | {percentile(spent, 0.5) * 1e6:.1f} µs "
            f"({percentile(spent, 0.5) / base:.0f}x) | {percentile(spent, 0.99) * 1e6:.1f} µs | "
            f"{statistics.fmean(spent) * 1e6:.1f} µs | {per_hit} |"
        )


def run_replicas(dev: DevServer, url: str, sessions: list[str], seed: int) -> float:
    pairs = [["get", s, a] for s in sessions for a in SYSTEMS]
    env = dict(os.environ, PYTHONPATH=str(SUPPORT))
    procs = []
    for n in range(4):
        calls = list(pairs)
        random.Random(seed * 10 + n).shuffle(calls)
        proc = subprocess.Popen(
            [sys.executable, str(SUPPORT / "trevix_redis.py")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            text=True,
        )
        job = {"redis": url, "systems": systems(dev), "calls": calls, "threads": 4, "ready": True}
        proc.stdin.write(json.dumps(job) + "\n")  # type: ignore[union-attr]
        proc.stdin.flush()  # type: ignore[union-attr]
        procs.append(proc)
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


def bench_replicas(dev: DevServer, server: RedisServer, users: int) -> None:
    sessions = [dev.create_session(user=f"user{i}")[0] for i in range(users)]
    print(f"\nreplicas: 4 processes x {users} users x {len(SYSTEMS)} systems, 4 threads each")
    print("| cache | exchanges | per (user, system) | wall time |")
    print("|---|---|---|---|")
    probe = redis.Redis.from_url(server.url)
    probe.flushall()
    empty = int(probe.info("memory")["used_memory"])
    for name, url in (
        ("one in-process cache per replica", ""),
        ("shared through Redis", server.url),
    ):
        before = sum(dev.stats()["requests"].values())
        wall = run_replicas(dev, url, sessions, seed=1)
        made = sum(dev.stats()["requests"].values()) - before
        per = made / (users * len(SYSTEMS))
        print(f"| {name} | {made} | {per:.2f} | {wall:.2f} s |")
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
            manager = TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems(slow)))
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
    manager = TokenManager(LeanStore(None, saving=False), LeanRegistry(*systems(dev)))
    cache = SessionTokenCache(manager, shared=backend)
    probe = redis.Redis.from_url(server.url)
    probe.config_set("min-replicas-to-write", 1)  # every write refused: an outage
    for n in range(logouts):
        cache.forget(f"session-{n}")
    assert backend._outage
    start = time.perf_counter()
    probe.config_set("min-replicas-to-write", 0)
    while backend._outage:
        time.sleep(0.001)
    took = time.perf_counter() - start
    raised = sum(1 for _ in probe.scan_iter("trevix:g:*", count=1000))
    assert raised == logouts, raised
    backend.close()
    probe.close()
    print(f"\nreplay: {logouts} logouts recorded during an outage")
    print("| delivered, Redis in use again, after it answers | logouts per second |")
    print("|---|---|")
    print(f"| {took:.2f} s (retry_interval 0.05 s included) | {logouts / took:,.0f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", choices=["hit", "replicas", "async", "replay"])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--users", type=int, default=200)
    parser.add_argument("--latency", type=float, default=2.0, help="seconds, for async")
    args = parser.parse_args()
    os.environ.setdefault("TREVIX_CACHE_SECRET", secrets.token_hex(32))
    os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    print(f"Python {sys.version.split()[0]}, redis-py {redis.__version__}")
    with DevServer() as dev, RedisServer() as server:
        if args.only in (None, "hit"):
            bench_hit(dev, server, args.rounds, args.calls)
        if args.only in (None, "replicas"):
            bench_replicas(dev, server, args.users)
        if args.only in (None, "async"):
            bench_async(server, args.latency)
        if args.only in (None, "replay"):
            bench_replay(dev, server, 30_000)


if __name__ == "__main__":
    main()
