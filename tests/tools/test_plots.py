"""benchmarks/plots.py draws the pictures of PERFORMANCE.md from the benchmarks' JSON."""

from __future__ import annotations

import importlib.util
import json
import struct
from pathlib import Path

import pytest

from trevix_paths import ROOT

pytest.importorskip("matplotlib")

PLOTS = ROOT / "benchmarks" / "plots.py"
_spec = importlib.util.spec_from_file_location("plots", PLOTS)
assert _spec and _spec.loader
plots = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plots)


def machine(python: str, gil: bool = True) -> dict:
    return {
        "python": python,
        "gil": gil,
        "cpu": "Test CPU",
        "cpus": 4,
        "system": "Linux 6",
        "load_at_start": [3.0, 2.0, 1.0],
        "load_at_end": [5.0, 2.0, 1.0],
    }


def contention(python: str, gil: bool = True, named: bool = True) -> dict:
    """A run of `bench_contention.py --hot --json`; `named=False`: one from before the files
    named their machine."""
    row = {"python": python, "gil": gil}
    rows = [
        {**row, "impl": impl, "operation": op, "threads": n, "keys": k, "calls_per_second": 2e6 / n}
        for impl, op in (("native", "get_token"), ("twin", "get_token"), ("host", "with lock"))
        for n, k in ((1, 1), (2, 1), (8, 1), (32, 1), (2, 2), (8, 8), (32, 32))
    ]
    # another operation, which the picture leaves out
    rows.append({**rows[0], "operation": "token_status", "calls_per_second": 9e9})
    return {"machine": machine(python, gil), "rows": rows} if named else {"rows": rows}


SHARED_CACHE = {
    "machine": machine("3.13.0"),
    "python": "3.13.0",
    "redis_py": "5.0",
    "hit": {
        "in-process": {"p50_us": 1.2, "p99_us": 3.0},
        "first level, hiredis": {"p50_us": 1.5, "p99_us": 4.0},
        "Redis, hiredis": {"p50_us": 90.0, "p99_us": 180.0},
        "floor: the bare MGET, hiredis": {"p50_us": 80.0, "p99_us": 140.0},
    },
    "replicas": [
        {"replicas": n, "threads": 4, "users": 5, "systems": 2, "cache": cache, "exchanges": made}
        for n in (1, 2, 4)
        for cache, made in (
            ("one in-process cache per replica", 10 * n),
            ("shared through Redis", 10),
        )
    ],
}


def png_size(path: Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", data[16:24])


def write(folder: Path, name: str, doc: dict) -> None:
    (folder / name).write_text(json.dumps(doc), encoding="utf-8")


def test_every_picture_is_drawn_with_a_column_per_interpreter(tmp_path: Path) -> None:
    results, images = tmp_path / "results", tmp_path / "img"
    results.mkdir()
    write(results, "shared-cache-3.13.0.json", SHARED_CACHE)
    write(results, "contention-hot-3.11.7.json", contention("3.11.7"))
    assert plots.main(["--results", str(results), "--out", str(images)]) == 0
    one_column = png_size(images / "contention.png")[0]
    assert png_size(images / "cache-hit.png")[0] > 0
    assert png_size(images / "fleet-exchanges.png")[0] > 0

    for python, gil in (("3.13.0", False), ("3.15.2", True)):
        name = plots.result_name("contention", {"python": python, "gil": gil})
        write(results, name, contention(python, gil))
    plots.main(["--results", str(results), "--out", str(images)])
    assert png_size(images / "contention.png")[0] > one_column


def test_interpreters_in_version_order_and_the_load_in_the_caption(tmp_path: Path) -> None:
    for python, gil, named in (
        ("3.9.1", True, False),
        ("3.13.0", False, True),
        ("3.14.10", True, True),
        ("3.13.0", True, True),
    ):
        name = plots.result_name("contention", {"python": python, "gil": gil})
        write(tmp_path, name, contention(python, gil, named))
    # the shared cache: the newest interpreter's run, by version and not by name
    for python in ("3.9.1", "3.13.0", "3.10.13"):
        write(tmp_path, f"shared-cache-{python}.json", {**SHARED_CACHE, "python": python})
    runs, cache = plots.load_results(tmp_path)
    assert [plots.interpreter(r) for r in runs] == ["3.9.1", "3.13.0", "3.13.0t", "3.14.10"]
    assert cache is not None and cache["python"] == "3.13.0"
    assert plots.caption([r["machine"] for r in runs]) == (
        "Test CPU, 4 CPUs, Linux 6; load average 3-5 (shared with other work)"
    )


def test_a_missing_file_leaves_its_pictures_alone(tmp_path: Path) -> None:
    write(tmp_path, "contention-hot-3.13.0.json", contention("3.13.0"))
    lines = plots.draw_all(tmp_path, tmp_path / "img")
    assert [p.name for p in (tmp_path / "img").iterdir()] == ["contention.png"]
    assert any("shared-cache-*.json" in line and "left as they are" in line for line in lines)


def test_a_cache_run_without_fleet_sizes_draws_its_hits_only(tmp_path: Path) -> None:
    # the replicas part run without --fleets, and a file from before runs named their machine
    older = {k: v for k, v in SHARED_CACHE.items() if k != "machine"}
    older["replicas"] = [
        {"cache": r["cache"], "exchanges": r["exchanges"]} for r in older["replicas"]
    ]
    write(tmp_path, "shared-cache-3.13.0.json", older)
    lines = plots.draw_all(tmp_path, tmp_path / "img")
    assert sorted(p.name for p in (tmp_path / "img").iterdir()) == ["cache-hit.png"]
    assert any("no fleet sizes" in line for line in lines)
