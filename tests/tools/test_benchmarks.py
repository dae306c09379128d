"""Every script of benchmarks/ builds its command line: a merge that declares an option twice, or
an import that no longer resolves, fails here instead of at the next measurement."""

from __future__ import annotations

import importlib.util
import subprocess
import sys

import pytest

from trevix_paths import ROOT


@pytest.mark.parametrize(
    ("script", "needs"),
    [
        ("bench.py", ["pyperf"]),
        ("bench_aio.py", ["trio"]),
        ("bench_contention.py", []),
        ("bench_memory.py", []),
        ("bench_shared_cache.py", ["redis", "cryptography"]),
        ("bench_shared_cache_cluster.py", ["redis", "cryptography"]),
        ("plots.py", ["matplotlib"]),
    ],
)
def test_a_benchmark_prints_its_help(script: str, needs: list[str]) -> None:
    missing = [name for name in needs if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    done = subprocess.run(
        [sys.executable, str(ROOT / "benchmarks" / script), "--help"],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=ROOT,
    )
    assert done.returncode == 0, done.stderr
    assert "usage:" in done.stdout
