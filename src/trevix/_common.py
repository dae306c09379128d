"""What the ``trevix`` command, the dev server and the demo share: limits, instants for
people, tables.

The library (``trevix.auth``) never imports this module; what the tool shares with it comes
from there: the file names of the home from ``trevix.auth._home``, the reading of instants
from ``trevix.auth._instants`` (``parse_instant``, re-exported here for the tool).
"""

from __future__ import annotations

from collections.abc import Sequence
from datetime import datetime, timezone
from typing import TextIO

from trevix.auth._home import REGISTRY_FILE
from trevix.auth._instants import parse_instant

__all__ = ["MAX_LIFETIME", "REGISTRY_FILE", "format_instant", "parse_instant", "print_table"]

# The longest lifetime accepted for a session (about 100 years): far enough for anyone,
# near enough that its end is a date every part of the tool can represent.
MAX_LIFETIME = 100 * 365 * 24 * 3600


def format_instant(value: datetime) -> str:
    """``value`` for people: ISO 8601 in UTC, to the second."""
    try:
        value = value.astimezone(timezone.utc)
    except OverflowError:  # within a day of the ends of the calendar: show it as it is
        pass
    return value.isoformat(timespec="seconds")


def print_table(header: Sequence[str], rows: Sequence[Sequence[str]], out: TextIO) -> None:
    """Left-aligned columns two blanks apart, each as wide as its widest cell; no trailing blanks."""
    widths = [len(h) for h in header]
    for row in rows:
        widths = [max(w, len(cell)) for w, cell in zip(widths, row)]
    for line in [header, *rows]:
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip(), file=out)
