#!/usr/bin/env python
"""The read a Redis hit makes, on a Redis Cluster against one Redis, side by side.

    python benchmarks/bench_shared_cache_cluster.py [--rounds 5000]

One Redis hit reads the stored token, its session's generation and the epoch. On one
redis-server that is one MGET of 3 keys. On a cluster (3 primaries with a replica each, on
loopback, made for the run) the epoch lies on another primary than the session's keys: with
the epoch remembered under the replica's lease the read is one MGET of 2 keys on the
session's primary; without it (no lease, `lease_ttl=0`) the epoch is read beside them in one
pipeline, from both primaries at once. Time per read: p50 and p99, the three kinds
alternating round by round. Needs the [redis] extra, redis-server and the command-line client
beside it (redis-cli, or valkey-cli beside valkey-server). Figures are ratios within one run;
absolute times depend on the machine.
"""

from __future__ import annotations

import argparse
import os
import secrets
import sys
import time
from pathlib import Path

from trevix.auth.shared_cache import RedisTokens

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from trevix_redis import RedisCluster, RedisServer  # noqa: E402


def quantiles(times: list[float]) -> tuple[float, float]:
    times = sorted(times)
    return times[len(times) // 2] * 1e6, times[int(len(times) * 0.99)] * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5000)
    args = parser.parse_args()
    os.environ.setdefault("TREVIX_CACHE_SECRET", secrets.token_hex(32))
    with RedisCluster() as cluster, RedisServer() as server:
        kinds = {
            "one Redis, MGET of 3 keys": RedisTokens.from_url(server.url, lease_ttl=0),
            "cluster, epoch remembered (MGET of 2 keys)": RedisTokens.from_url(
                cluster.url, cluster=True, lease_ttl=600
            ),
            "cluster, epoch read beside (pipeline, 2 primaries)": RedisTokens.from_url(
                cluster.url, cluster=True, lease_ttl=0
            ),
        }
        remembering = list(kinds.values())[1]._first
        remembering.ticket()  # starts the lease
        deadline = time.monotonic() + 30
        while remembering.remembered_epoch() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        key = ("s" * 27, "a" * 16)
        times: dict[str, list[float]] = {name: [] for name in kinds}
        for round_ in range(args.rounds + 200):
            for name, backend in kinds.items():
                started = time.perf_counter()
                backend._schema.read(key)
                if round_ >= 200:  # the first rounds warm the connections up
                    times[name].append(time.perf_counter() - started)
        floor = quantiles(times["one Redis, MGET of 3 keys"])[0]
        for name, spent in times.items():
            p50, p99 = quantiles(spent)
            print(f"{name:52} p50 {p50:7.1f} µs  p99 {p99:7.1f} µs  ({p50 / floor:.2f}x)")
        for backend in kinds.values():
            backend.close()


if __name__ == "__main__":
    main()
