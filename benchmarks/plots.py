#!/usr/bin/env python
"""The pictures of PERFORMANCE.md, drawn from the JSON that the benchmarks write.

    python benchmarks/plots.py                     # redraw every picture; reruns nothing
    python benchmarks/plots.py --run               # rerun the benchmarks behind them first
    python benchmarks/plots.py --run contention    # only that one (contention | shared-cache)

The benchmarks' JSON lives in benchmarks/results/, the pictures go to docs/img/:

contention-hot-<python>.json   `bench_contention.py --hot --json`, one per interpreter
                               (a free-threaded one with the GIL off as <python>t)
    -> docs/img/contention.png: calls per second against threads, on one key and on a key
       each, the module beside its pure-Python twin and the host's own threading.Lock, one
       column per interpreter
shared-cache-<python>.json     `bench_shared_cache.py --fleets 1,2,4,8 --json`; the newest
                               interpreter's file is drawn
    -> docs/img/cache-hit.png: a hit's p50 and p99 from each level (in-process, first level,
       Redis) and the bare MGET floor
    -> docs/img/fleet-exchanges.png: token exchanges against the size of the fleet, with one
       in-process cache per replica and with the cache shared

`--run` runs the benchmarks with the interpreter that runs this script, so the contention file
of another interpreter comes from running it there (see PERFORMANCE.md). Each picture's caption
names the machine and the load averages while its figures were taken. Needs matplotlib
(the bench extra).
"""

from __future__ import annotations

import argparse
import json
import platform
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
IMAGES = HERE.parent / "docs" / "img"

# name of a --run choice: the benchmark and its arguments (the JSON file is added)
BENCHMARKS = {
    "contention": ["bench_contention.py", "--hot"],
    "shared-cache": ["bench_shared_cache.py", "--fleets", "1,2,4,8"],
}

IMPLS = {  # implementation in the contention rows: label and colour in the picture
    "native": ("trevix (native)", "tab:blue"),
    "twin": ("pure-Python twin", "tab:orange"),
    "host": ("host: with lock: d.get(k)", "tab:gray"),
}
LEVELS = {  # a hit's level, by the start of its name in the shared-cache JSON: colour
    "in-process": "tab:green",
    "first level": "tab:blue",
    "Redis": "tab:red",
    "floor": "tab:gray",
}


def version_key(python: str) -> tuple[int, ...]:
    """3.9.1 < 3.13.0 < 3.13.0t < 3.14.10: the order of the interpreters' columns."""
    free = python.endswith("t")
    return (*(int(part) for part in python.rstrip("t").split(".")), int(free))


def result_name(benchmark: str, machine: dict[str, Any]) -> str:
    """contention-hot-3.13.0.json, shared-cache-3.14.10t.json: the file of a run."""
    prefix = "contention-hot" if benchmark == "contention" else benchmark
    return f"{prefix}-{machine['python']}{'' if machine['gil'] else 't'}.json"


def load_results(folder: Path) -> tuple[list[dict[str, Any]], dict[str, Any] | None]:
    """The contention runs (one per interpreter, oldest version first) and the shared-cache run
    of the newest interpreter."""
    runs = [json.loads(p.read_text(encoding="utf-8")) for p in folder.glob("contention-hot-*.json")]
    for contention in runs:
        if "machine" not in contention:  # written before the runs named their machine
            contention["machine"] = {k: contention["rows"][0][k] for k in ("python", "gil")}
    runs.sort(key=lambda run: version_key(interpreter(run)))
    caches = {p.stem.removeprefix("shared-cache-"): p for p in folder.glob("shared-cache-*.json")}
    if not caches:
        return runs, None
    newest = caches[max(caches, key=version_key)]
    cache = json.loads(newest.read_text(encoding="utf-8"))
    cache.setdefault("machine", {})
    return runs, cache


def interpreter(run: dict[str, Any]) -> str:
    machine = run["machine"]
    return f"{machine['python']}{'' if machine['gil'] else 't'}"


def caption(machines: Sequence[dict[str, Any]]) -> str:
    """The machine and the range of the 1-minute load averages over the runs that name them."""
    machines = [m for m in machines if "cpu" in m]
    loads = [load[0] for m in machines for load in (m["load_at_start"], m["load_at_end"]) if load]
    if not loads:
        return "machine and load not recorded"
    first = machines[0]
    shared = (
        f"load average {min(loads):.0f}-{max(loads):.0f} (shared with other work)"
        if max(loads) >= 1
        else "otherwise idle"
    )
    return f"{first['cpu']}, {first['cpus']} CPUs, {first['system']}; {shared}"


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _save(fig: Any, path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    # no "Software" stamp: the same figures give the same file on any matplotlib
    fig.savefig(path, dpi=110, metadata={"Software": None})
    _pyplot().close(fig)
    return path


def draw_contention(runs: list[dict[str, Any]], path: Path) -> Path:
    """Hot get_token, calls per second of wall-clock time against threads: one column per
    interpreter, one row for threads on one key and one for threads on a key each."""
    plt = _pyplot()
    fig, axes = plt.subplots(
        2,
        len(runs),
        figsize=(max(2.9 * len(runs) + 0.8, 8), 6.6),
        sharex=True,
        sharey="row",
        squeeze=False,
    )
    for column, run in enumerate(runs):
        rows = [r for r in run["rows"] if r["impl"] == "host" or r["operation"] == "get_token"]
        for row, (label, same_key) in enumerate((("one key", True), ("a key each", False))):
            ax = axes[row][column]
            for impl, (name, colour) in IMPLS.items():
                # one thread on one key belongs to both rows
                points = sorted(
                    (r["threads"], r["calls_per_second"] / 1e6)
                    for r in rows
                    if r["impl"] == impl and r["keys"] == (1 if same_key else r["threads"])
                )
                if points:
                    ax.plot(*zip(*points), marker="o", color=colour, label=name)
            ax.set_xscale("log", base=2)
            ax.set_xticks([1, 2, 8, 32], ["1", "2", "8", "32"])
            ax.grid(alpha=0.3)
            if row == 0:
                gil = "" if run["machine"]["gil"] else ", GIL off"
                ax.set_title(f"CPython {run['machine']['python']}{gil}")
            else:
                ax.set_xlabel("threads")
            if column == 0:
                ax.set_ylabel(f"{label}\nmillion calls per second")
    for row_axes in axes:  # the rows share their scale, from 0 to the fastest of the row
        row_axes[0].set_ylim(0, max(ax.dataLim.y1 for ax in row_axes) * 1.08)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", ncol=3, bbox_to_anchor=(0.5, 0.95))
    fig.suptitle("Hot get_token from many threads (wall clock, best of each run's rounds)")
    fig.text(0.5, 0.01, caption([r["machine"] for r in runs]), ha="center", fontsize="small")
    fig.tight_layout(rect=(0, 0.03, 1, 0.93))
    return _save(fig, path)


def draw_hits(cache: dict[str, Any], path: Path) -> Path:
    """A hit's p50 and p99 per level, on a log scale (a microsecond beside a round trip)."""
    plt = _pyplot()
    names = list(cache["hit"])
    fig, ax = plt.subplots(figsize=(8, 0.55 * len(names) + 1.6))
    for i, name in enumerate(names):
        hit = cache["hit"][name]
        colour = next((c for level, c in LEVELS.items() if name.startswith(level)), "black")
        ax.barh(i, hit["p99_us"], color=colour, alpha=0.35, height=0.7)
        ax.barh(i, hit["p50_us"], color=colour, height=0.7)
        ax.text(
            hit["p99_us"] * 1.08,
            i,
            f"{hit['p50_us']:,.1f} / {hit['p99_us']:,.0f} µs",
            va="center",
            fontsize="small",
        )
    ax.set_yticks(range(len(names)), names)
    ax.invert_yaxis()
    ax.set_xscale("log")
    right = max(h["p99_us"] for h in cache["hit"].values())
    ax.set_xlim(right=right * 6)
    ax.set_xlabel("µs per hit: p50 (solid) and p99 (light), log scale")
    ax.grid(axis="x", alpha=0.3)
    ax.set_title(f"A session-cache hit (CPython {cache['python']}, redis-py {cache['redis_py']})")
    fig.text(0.5, 0.01, caption([cache["machine"]]), ha="center", fontsize="small")
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    return _save(fig, path)


def draw_fleet(cache: dict[str, Any], path: Path) -> Path:
    """Token exchanges against the number of replicas serving the same users."""
    plt = _pyplot()
    rows = cache["replicas"]
    fig, ax = plt.subplots(figsize=(7, 4.4))
    for cache_name, colour, above in (
        ("one in-process cache per replica", "tab:orange", True),
        ("shared through Redis", "tab:blue", False),
    ):
        points = sorted((r["replicas"], r["exchanges"]) for r in rows if r["cache"] == cache_name)
        ax.plot(*zip(*points), marker="o", color=colour, label=cache_name)
        for x, y in points:
            ax.annotate(
                f"{y:,}",
                (x, y),
                textcoords="offset points",
                xytext=(0, 7 if above else -14),
                ha="center",
                color=colour,
            )
    first = rows[0]
    pairs = first["users"] * first["systems"]
    ax.axhline(pairs, color="gray", linestyle=":", label=f"one per (user, system): {pairs:,}")
    ax.set_xticks(sorted({r["replicas"] for r in rows}))
    ax.set_ylim(0, max(r["exchanges"] for r in rows) * 1.15)
    ax.set_xlabel(f"replica processes ({first['threads']} threads each)")
    ax.set_ylabel("token exchanges")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper left", fontsize="small")
    ax.set_title(
        f"Every replica asks for {first['users']} users x {first['systems']} systems "
        f"(CPython {cache['python']})",
        fontsize="medium",
    )
    fig.text(0.5, 0.01, caption([cache["machine"]]), ha="center", fontsize="small")
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    return _save(fig, path)


def draw_all(results: Path, images: Path) -> list[str]:
    """Every picture whose JSON is there; a line for each picture drawn or left out."""
    runs, cache = load_results(results)
    done = []
    if runs:
        done.append(f"drew {draw_contention(runs, images / 'contention.png')}")
    else:
        done.append(f"no {results}/contention-hot-*.json: contention.png left as it is")
    if cache is not None and cache.get("hit"):
        done.append(f"drew {draw_hits(cache, images / 'cache-hit.png')}")
    if cache is None:
        done.append(f"no {results}/shared-cache-*.json: the cache pictures left as they are")
    elif all("replicas" in row for row in cache.get("replicas", [{}])):
        done.append(f"drew {draw_fleet(cache, images / 'fleet-exchanges.png')}")
    else:  # a run of the replicas part without --fleets
        done.append("no fleet sizes in the shared-cache run: fleet-exchanges.png left as it is")
    return done


def run(which: Sequence[str], results: Path) -> None:
    """Rerun the named benchmarks with this interpreter, each writing its JSON into `results`."""
    results.mkdir(parents=True, exist_ok=True)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    for name in which:
        script, *args = BENCHMARKS[name]
        out = results / result_name(name, {"python": platform.python_version(), "gil": gil})
        print(f"plots.py: {script} {' '.join(args)} -> {out}", flush=True)
        subprocess.run([sys.executable, str(HERE / script), *args, "--json", str(out)], check=True)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--run",
        nargs="*",
        choices=sorted(BENCHMARKS),
        metavar="BENCHMARK",
        help=f"rerun these benchmarks first (default: all of {', '.join(sorted(BENCHMARKS))})",
    )
    parser.add_argument("--results", type=Path, default=RESULTS, help="where the JSON is")
    parser.add_argument("--out", type=Path, default=IMAGES, help="where the pictures go")
    args = parser.parse_args(argv)
    if args.run is not None:
        run(args.run or sorted(BENCHMARKS), args.results)
    for line in draw_all(args.results, args.out):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
