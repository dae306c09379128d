"""Names and helpers shared by the credential store, the registry, the ``trevix`` command,
the dev server and the demo.

Instants are stored as ISO 8601 text. The token manager reads that text with
``datetime.fromisoformat`` and takes an instant without an offset as UTC; ``parse_instant``
reads it the same way. Text that people type (``--expires-at``, the argument of
``CredentialStore.save_session``) may in addition carry blanks around it and a trailing "Z"
for UTC, which ``fromisoformat`` on Python 3.10 does not read: ``parse_instant(text,
lenient=True)``.

Only the standard library is imported here, so the store can use this module without
loading anything of the command-line side.
"""

from __future__ import annotations

from collections.abc import Sequence
from datetime import datetime, timezone
from typing import TextIO

__all__ = ["MAX_LIFETIME", "REGISTRY_FILE", "format_instant", "parse_instant", "print_table"]

# The registry of backend systems, in the trevix home.
REGISTRY_FILE = "systems.toml"

# The longest lifetime accepted for a session (about 100 years): far enough for anyone,
# near enough that its end is a date every part of the tool can represent.
MAX_LIFETIME = 100 * 365 * 24 * 3600


def parse_instant(text: str, *, lenient: bool = False) -> datetime:
    """The aware instant that ``text`` names; without an offset it is taken as UTC.

    By default exactly what the token manager reads; ``lenient`` also accepts surrounding
    blanks and a trailing "Z" or "z". The offset is kept as written. Raises ValueError when
    the text is not an ISO 8601 date and time (TypeError when it is not text).
    """
    if lenient:
        text = text.strip()
        if text[-1:] in ("Z", "z"):
            text = text[:-1] + "+00:00"
    value = datetime.fromisoformat(text)
    return value if value.tzinfo is not None else value.replace(tzinfo=timezone.utc)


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
