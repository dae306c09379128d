"""What a benchmark ran on, for the header of its table and the caption of its picture, and
how it counts instructions.

    machine.describe(load_at_start)   # at the end of a run, with os.getloadavg() of its start
    machine.instructions(argv)        # what callgrind counted over a run of `argv`

Standard library only: every benchmark imports it, on every interpreter.
"""

from __future__ import annotations

import os
import platform
import re
import shutil
import subprocess
import sys
from typing import Any


def cpu_model() -> str:
    """The CPU's model name as the kernel gives it (Linux), else what `platform` knows."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def describe(load_at_start: tuple[float, float, float] | None = None) -> dict[str, Any]:
    """The machine and interpreter of this run, with the load averages at its start and end:
    on a shared machine the load is what a reader needs to weigh wall-clock figures."""
    return {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
        "cpu": cpu_model(),
        "cpus": os.cpu_count(),
        "system": f"{platform.system()} {platform.release()}",
        "load_at_start": list(load_at_start) if load_at_start else None,
        "load_at_end": list(os.getloadavg()),
    }


def instructions(argv: list[str], what: str = "") -> int:
    """The instructions valgrind's callgrind counted over a run of the Python script `argv`
    with this interpreter (string hashes seeded alike, so that runs compare); RuntimeError
    naming `what` when the run fails."""
    if not shutil.which("valgrind"):
        raise SystemExit("--instructions needs valgrind (apt-get install valgrind)")
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable]
    env = dict(os.environ, PYTHONHASHSEED="0")
    res = subprocess.run(
        cmd + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env
    )
    found = re.search(r"Collected : (\d+)", res.stderr)
    if res.returncode or not found:
        raise RuntimeError(f"callgrind failed for {what or argv}:\n{res.stderr[-2000:]}")
    return int(found.group(1))
