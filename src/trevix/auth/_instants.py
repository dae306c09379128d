"""Reading the instants of the credential document as the token manager reads them.

Instants are stored as ISO 8601 text. The token manager reads that text with
``datetime.fromisoformat`` and takes an instant without an offset as UTC; ``parse_instant``
reads it the same way. Text that people type (``--expires-at``, the argument of
``CredentialStore.save_session``) may in addition carry blanks around it and a trailing "Z"
for UTC, which ``fromisoformat`` on Python 3.10 does not read: ``parse_instant(text,
lenient=True)``.
"""

from __future__ import annotations

from datetime import datetime, timezone

__all__ = ["parse_instant"]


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
