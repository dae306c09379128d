#!/usr/bin/env python
"""Memory growth of the hot operations: RSS before and after 1,000,000 calls.

    python benchmarks/bench_memory.py                 # every case of bench.py, both sides
    python benchmarks/bench_memory.py --calls 200000 --cases get_token,boundary

Each case of bench.py (same statements, same fixtures) runs in a fresh process, once for
the native module and once for its baseline: 10,000 calls to warm up, then the RSS and
the interpreter's count of allocated memory blocks and the reference counts of every
object the call can reach from its inputs, then the calls, then all three again (each
reading after a full garbage collection).  A leaked object shows as about one block per
call, a leak of native memory in the RSS, a leaked reference to a shared object (None,
the record, an interned text) as a reference-count drift of about one per call.  The
target is an RSS growth below 1 MiB per operation.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

LIMIT = 1 << 20  # bytes of RSS growth allowed per operation
WARMUP = 10_000


def watched(roots: list[Any], depth: int = 3) -> list[Any]:
    """The objects a call can reach from its inputs: a leaked reference to one of them
    costs no memory of its own, so it is caught by its reference count instead."""
    found: dict[int, Any] = {}

    def walk(obj: Any, level: int) -> None:
        if id(obj) in found:
            return
        found[id(obj)] = obj
        if level == 0:
            return
        if isinstance(obj, dict):
            children = [*obj.keys(), *obj.values()]
        elif isinstance(obj, (list, tuple)):
            children = list(obj)
        elif hasattr(obj, "__dict__") and not isinstance(obj, type) and not callable(obj):
            children = list(vars(obj).values())
        else:
            children = []
        for child in children:
            walk(child, level - 1)

    for root in roots:
        walk(root, depth)
    return list(found.values())


def measure(case_name: str, side_name: str, calls: int) -> dict[str, Any]:
    """Runs in the child: the figures for one side of one case."""
    import bench
    import psutil

    case = next(c for c in bench.CASES if c.name == case_name)
    side = case.native if side_name == "native" else case.baseline
    process = psutil.Process()
    namespace = side.namespace()
    timer = bench.make_timer(side.stmt, namespace)
    objects = watched(
        [*namespace.values(), bench.DOCUMENT, bench.SYSTEM, None, True, False]
        + ["valid", "needs_refresh", "expired", "jwt", "expires_at", "tokens", "system_key"]
    )
    timer(WARMUP // bench.UNROLL)
    gc.collect()
    refs0 = [sys.getrefcount(o) for o in objects]
    rss0, blocks0 = process.memory_info().rss, sys.getallocatedblocks()
    seconds = timer(max(1, calls // bench.UNROLL))
    gc.collect()
    rss1, blocks1 = process.memory_info().rss, sys.getallocatedblocks()
    refs1 = [sys.getrefcount(o) for o in objects]
    drift, culprit = max(
        ((after - before, repr(o)[:40]) for o, before, after in zip(objects, refs0, refs1)),
        key=lambda item: abs(item[0]),
    )
    return {
        "refcount_drift": drift,
        "refcount_object": culprit if drift else "",
        "case": case_name,
        "side": side.label,
        "calls": max(1, calls // bench.UNROLL) * bench.UNROLL,
        "rss_before": rss0,
        "rss_after": rss1,
        "blocks_before": blocks0,
        "blocks_after": blocks1,
        "seconds": seconds,
    }


def run_child(case_name: str, side_name: str, calls: int) -> dict[str, Any]:
    cmd = [sys.executable, os.path.abspath(__file__), "--child", case_name, side_name, str(calls)]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def _mib(n: int) -> str:
    return f"{n / (1 << 20):.1f} MiB"


def _kib(n: int) -> str:
    return f"{n / 1024:+.0f} KiB"


def table(rows: list[dict[str, Any]]) -> str:
    lines = [
        "| case | side | calls | RSS before | RSS after | growth | blocks growth | refcount drift | target | met |",
        "|---|---|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for r in rows:
        growth = r["rss_after"] - r["rss_before"]
        lines.append(
            f"| {r['case']} | {r['side']} | {r['calls']:,} | {_mib(r['rss_before'])} "
            f"| {_mib(r['rss_after'])} | {_kib(growth)} | {r['blocks_after'] - r['blocks_before']:+,} "
            f"| {r['refcount_drift']:+,}{' ' + r['refcount_object'] if r['refcount_object'] else ''} "
            f"| < 1 MiB | {'yes' if growth < LIMIT else 'NO'} |"
        )
    return "\n".join(lines) + "\n"


def main() -> int:
    if sys.argv[1:2] == ["--child"]:
        case_name, side_name, calls = sys.argv[2], sys.argv[3], int(sys.argv[4])
        import warnings

        warnings.simplefilter("ignore", RuntimeWarning)  # the 3.11 build-version notice
        print(json.dumps(measure(case_name, side_name, calls)))
        return 0

    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--calls", type=int, default=1_000_000, help="calls per operation (default 1,000,000)"
    )
    parser.add_argument(
        "--cases", default="", help="comma-separated parts of case names (default: all)"
    )
    parser.add_argument("--table", metavar="FILE", help="also write the table (Markdown) to FILE")
    args = parser.parse_args()

    import platform

    import bench

    wanted = [w.strip() for w in args.cases.split(",") if w.strip()]
    rows = []
    seen = set()
    for case in bench.CASES:
        if wanted and not any(w in case.name or w == case.group for w in wanted):
            continue
        for side_name, side in (("native", case.native), ("baseline", case.baseline)):
            key = (side.stmt, side.namespace)
            if key in seen:  # a side shared by two cases is measured once
                continue
            seen.add(key)
            row = run_child(case.name, side_name, args.calls)
            rows.append(row)
            growth = row["rss_after"] - row["rss_before"]
            print(
                f"{case.name} [{row['side']}]: RSS {_kib(growth)}, refcount drift "
                f"{row['refcount_drift']:+}, {row['seconds']:.1f} s",
                flush=True,
            )
    if not rows:
        parser.error(f"no case matches {args.cases!r}")
    text = f"Python {platform.python_version()}, {args.calls:,} calls per operation\n\n" + table(
        rows
    )
    print()
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text)
    leaks = [r for r in rows if abs(r["refcount_drift"]) >= r["calls"] // 2]
    for r in leaks:
        print(f"reference leak: {r['case']} [{r['side']}] {r['refcount_object']}", file=sys.stderr)
    return 0 if not leaks and all(r["rss_after"] - r["rss_before"] < LIMIT for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
