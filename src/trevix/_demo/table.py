"""The result: one row per system, then the verdict on each property."""

from __future__ import annotations

import unicodedata
from typing import Any, TextIO

from trevix._common import print_table
from trevix._demo import DOWN, WIDTH
from trevix._demo.checks import Callers, Report, takes_file_locks


def columns(text: str) -> int:
    """How many terminal columns ``text`` takes (a CJK character takes two)."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def say(text: str, out: TextIO, first: str = "", rest: str = "  ") -> None:
    """``text`` wrapped at the demo's width, by the columns a terminal gives each character:
    ``first`` leads its first line (newlines in it come before), ``rest`` the others."""
    blank = first[: len(first) - len(first.lstrip("\n"))]
    lines, line = [], first.lstrip("\n")
    fresh = True  # nothing but the indent on the line yet
    for word in text.split():
        if not fresh and columns(line) + 1 + columns(word) > WIDTH:
            lines.append(line)
            line, fresh = rest, True
        line += word if fresh else " " + word
        fresh = False
    lines.append(line)
    print(blank + "\n".join(lines), file=out)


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
    from trevix._tool.glosses import gloss

    english = gloss(refreshed.get(DOWN, ""))
    if english:
        say(f"{DOWN}, in English: {english}", out, "\n")
    between = (
        "a lock of its own in each process, and a lock file shared by the processes"
        if takes_file_locks()
        else "a lock of its own in each process (this platform has no lock files)"
    )
    say(
        "Why one request per system: a caller that finds no valid token waits for the "
        f"system's lock ({between}), then reads the stored tokens again, so the token that "
        "the first caller fetched serves everyone after it.",
        out,
        "\n",
        "",
    )
    print("\nProperties:", file=out)
    for check_ in report.checks:
        say(check_.text, out, f"  {'ok  ' if check_.ok else 'FAIL'}  ", " " * 8)
