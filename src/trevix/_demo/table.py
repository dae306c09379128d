"""The result: one row per system, then the verdict on each property."""

from __future__ import annotations

from typing import Any, TextIO

from trevix._common import print_table
from trevix._demo import DOWN
from trevix._demo.checks import Callers, Report, takes_file_locks


def show_result(
    callers: Callers,
    inspected: dict[str, dict[str, Any]],
    refreshed: dict[str, str],
    report: Report,
    out: TextIO,
) -> None:
    """The table, one row per system, then the verdict on each property."""
    header = ["SYSTEM", "CALLS", "FETCHED", "CACHE HITS", "ONE JWT", "CHECK_TOKEN", "REFRESH_ALL"]
    rows: list[list[str]] = []
    for alias, calls in callers.calls.items():
        check = inspected[alias]
        fetched = callers.fetched[alias]
        rows.append(
            [
                alias,
                str(calls),
                str(fetched),
                str(calls - fetched),
                "yes" if callers.one_jwt(alias) else "NO",
                f"valid, {check['expires_in']} s left" if check["valid"] else "not valid",
                refreshed.get(alias, "-"),
            ]
        )
    rows.append(
        [
            DOWN,
            "-",
            "-",
            "-",
            "-",
            "not valid" if not inspected[DOWN]["valid"] else "valid",
            refreshed.get(DOWN, "-"),
        ]
    )
    print(file=out)
    print_table(header, rows, out)
    print(
        f"\n(dual-layer lock: threading.Lock per system, "
        f"{'plus flock on .lock_<system>' if takes_file_locks() else 'no file lock on this platform'})",
        file=out,
    )
    print("\nProperties:", file=out)
    for check_ in report.checks:
        print(f"  {'ok  ' if check_.ok else 'FAIL'}  {check_.text}", file=out)
