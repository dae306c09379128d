#!/usr/bin/env python
"""Asyncio callers and shared servers: loop gaps, the cost of an await, the CPU of an exchange.

    python benchmarks/bench_aio.py                 # everything
    python benchmarks/bench_aio.py --only gap      # gap | await | cpu

gap    A development token server answers after 200 ms. 1,000 tasks ask for 10 aliases at once
       while a ticker task on the same loop sleeps 1 ms at a time and records the longest gap
       between its wake-ups. Compared: AsyncTokenManager; the blocking call made on the loop;
       and, as the floor, plain asyncio waking 1,000 tasks that wait on one future.
await  The cost of `await atm.get_token(alias)` for a stored valid token, next to
       `await anyio.to_thread.run_sync(f)` of a function that does nothing, and of a hit
       in the session cache, measured side by side in one run.
cpu    CPU time (time.process_time) per `get_token_by_session` against the development
       server on loopback, which runs in a process of its own so that only the caller's CPU
       is counted: through httpx's own post (the helper switched off) and through the
       reused SSL context, side by side, alternating rounds.

Figures are ratios within one run; absolute times depend on the machine.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.metadata
import os
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import anyio
import httpx

from trevix.auth import SessionTokenCache, _exchange
from trevix.auth.aio import AsyncTokenManager
from trevix.auth.core.token_manager import TokenManager
from trevix.devserver import TOKEN_ENDPOINT

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
from trevix_fakes import LeanRegistry, LeanStore  # noqa: E402

ALIASES = [f"sys{i}" for i in range(10)]

# The token endpoint runs in a process of its own, as a real one would: its threads then
# neither take this process's CPU time nor compete for its GIL.
SERVER = """
import sys
from trevix.devserver import DevServer
with DevServer(latency=float(sys.argv[1])) as dev:
    print(dev.url, flush=True)
    sys.stdin.read()
"""


class RemoteDevServer:
    """The development server in a child process; sessions are made through POST /login."""

    def __init__(self, latency: float = 0.0) -> None:
        os.environ.setdefault("NO_PROXY", "127.0.0.1,localhost")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVER, str(latency)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.url = self.proc.stdout.readline().strip()  # type: ignore[union-attr]

    def __enter__(self) -> RemoteDevServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.proc.stdin.close()  # type: ignore[union-attr]
        self.proc.wait(30)

    def create_session(self) -> tuple[str, datetime]:
        reply = httpx.post(f"{self.url}/login", json={}).json()
        return reply["session_id"], datetime.fromisoformat(reply["expires_at"])

    def requests(self) -> int:
        return sum(httpx.get(f"{self.url}/stats").json()["requests"].values())


def registry(base: str) -> LeanRegistry:
    return LeanRegistry(
        *(
            {"alias": a, "system_key": a, "url": f"{base}/{a}", "token_endpoint": TOKEN_ENDPOINT}
            for a in ALIASES
        )
    )


def fresh_manager(dev: RemoteDevServer, tmp: Path) -> TokenManager:
    session_id, expires = dev.create_session()
    doc = {"session_id": session_id, "session_expires_at": expires.isoformat(), "tokens": {}}
    home = Path(tempfile.mkdtemp(dir=tmp))

    class Saving(LeanStore):
        def save_token(self, key: str, jwt: str, expires_in: int) -> None:
            at = datetime.now(timezone.utc) + timedelta(seconds=expires_in)
            self.doc = {
                **self.doc,
                "tokens": {**self.doc["tokens"], key: {"jwt": jwt, "expires_at": at.isoformat()}},
            }

    return TokenManager(Saving(doc, home), registry(dev.url))


async def ticker(stop: asyncio.Event, gaps: list[float]) -> None:
    last = time.perf_counter()
    while not stop.is_set():
        await asyncio.sleep(0.001)
        now = time.perf_counter()
        gaps.append(now - last)
        last = now


async def gap_run(ask) -> float:
    stop = asyncio.Event()
    gaps: list[float] = []
    tick = asyncio.create_task(ticker(stop, gaps))
    await asyncio.sleep(0.01)
    await asyncio.gather(*(ask(ALIASES[i % 10]) for i in range(1000)))
    stop.set()
    await tick
    return max(gaps)


def bench_gap(rounds: int) -> None:
    print("Longest gap seen by a 1 ms ticker while 1,000 tasks get 10 aliases (200 ms endpoint)")
    with RemoteDevServer(latency=0.2) as dev, tempfile.TemporaryDirectory() as tmp:
        results: dict[str, list[float]] = {
            "AsyncTokenManager": [],
            "blocking call on the loop": [],
            "asyncio: wake 1,000 waiters of one future": [],
        }
        requests: list[int] = []
        for _ in range(rounds):
            tm = fresh_manager(dev, Path(tmp))
            before = dev.requests()

            async def with_atm() -> float:
                async with AsyncTokenManager(tm) as atm:
                    return await gap_run(atm.get_token)

            results["AsyncTokenManager"].append(asyncio.run(with_atm()))
            requests.append(dev.requests() - before)

            tm_blocking = fresh_manager(dev, Path(tmp))

            async def blocking(alias: str) -> str:
                return tm_blocking.get_token(alias)

            results["blocking call on the loop"].append(asyncio.run(gap_run(blocking)))

            async def floor() -> float:
                loop = asyncio.get_running_loop()
                fut = loop.create_future()

                async def wait(_: str) -> None:
                    await fut

                async def later() -> None:
                    await asyncio.sleep(0.05)
                    fut.set_result(None)

                asyncio.ensure_future(later())
                return await gap_run(wait)

            results["asyncio: wake 1,000 waiters of one future"].append(asyncio.run(floor()))
        for name, values in results.items():
            print(
                f"  {name:45} median {statistics.median(values) * 1000:7.1f} ms   max {max(values) * 1000:7.1f} ms"
            )
        print(
            f"  requests per round through AsyncTokenManager: {sorted(set(requests))} (10 aliases)"
        )


def bench_await(n: int, rounds: int) -> None:
    print(f"Cost of one await, {n} awaits per round, {rounds} rounds, median per await")
    with RemoteDevServer() as dev, tempfile.TemporaryDirectory() as tmp:
        tm = fresh_manager(dev, Path(tmp))
        tm.get_token("sys0")
        session_id, _ = dev.create_session()
        cache = SessionTokenCache(tm)

        def noop() -> None:
            return None

        async def main() -> dict[str, list[float]]:
            out: dict[str, list[float]] = {
                "anyio.to_thread.run_sync(noop)": [],
                "atm.get_token (stored, valid)": [],
                "atm.get_token_by_session (cache hit)": [],
            }
            async with AsyncTokenManager(tm, session_cache=cache) as atm:
                await atm.get_token_by_session(session_id, "sys0")
                for _ in range(rounds):
                    t = time.perf_counter()
                    for _ in range(n):
                        await anyio.to_thread.run_sync(noop)
                    out["anyio.to_thread.run_sync(noop)"].append((time.perf_counter() - t) / n)
                    t = time.perf_counter()
                    for _ in range(n):
                        await atm.get_token("sys0")
                    out["atm.get_token (stored, valid)"].append((time.perf_counter() - t) / n)
                    t = time.perf_counter()
                    for _ in range(n):
                        await atm.get_token_by_session(session_id, "sys0")
                    out["atm.get_token_by_session (cache hit)"].append(
                        (time.perf_counter() - t) / n
                    )
            return out

        for backend in ("asyncio", "trio"):
            try:
                out = anyio.run(main, backend=backend)
            except ModuleNotFoundError:
                continue
            base = statistics.median(out["anyio.to_thread.run_sync(noop)"])
            print(f"  {backend}:")
            for name, values in out.items():
                m = statistics.median(values)
                print(f"    {name:40} {m * 1e6:8.1f} us   x{m / base:5.2f}")


def bench_cpu(n: int, rounds: int) -> None:
    print(
        f"CPU per get_token_by_session (dev server in its own process), {n} calls x {rounds} rounds"
    )
    with RemoteDevServer() as dev:
        session_id, _ = dev.create_session()
        tm = TokenManager(LeanStore(None), registry(dev.url))
        genuine = _exchange.GENUINE_POST
        figures: dict[str, list[float]] = {
            "httpx.post (before)": [],
            "reused SSL context (after)": [],
        }
        for _ in range(rounds):
            for name in figures:
                _exchange.GENUINE_POST = genuine if "after" in name else None
                tm.get_token_by_session(session_id, "sys0")
                t = time.process_time()
                for _ in range(n):
                    tm.get_token_by_session(session_id, "sys0")
                figures[name].append((time.process_time() - t) / n)
        _exchange.GENUINE_POST = genuine
        before = statistics.median(figures["httpx.post (before)"])
        for name, values in figures.items():
            m = statistics.median(values)
            print(f"  {name:30} {m * 1000:7.2f} ms CPU   x{m / before:5.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--only", choices=["gap", "await", "cpu"])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(
        f"Python {sys.version.split()[0]}, httpx {httpx.__version__}, anyio {importlib.metadata.version('anyio')}"
    )
    if args.only in (None, "gap"):
        bench_gap(args.rounds)
    if args.only in (None, "await"):
        bench_await(2000, args.rounds)
    if args.only in (None, "cpu"):
        bench_cpu(100, args.rounds)


if __name__ == "__main__":
    main()
