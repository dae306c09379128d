"""The helpers shared by the store, the command and the demo: reading and showing instants, tables."""

from __future__ import annotations

import io
from datetime import datetime, timedelta, timezone

import pytest

from trevix._common import format_instant, parse_instant, print_table
from trevix_memory import MemoryRegistry, MemoryStore

# Text, and the instant a lenient reading gives (None: ValueError).
LENIENT = [
    ("2099-01-01T00:00:00+00:00", "2099-01-01T00:00:00+00:00"),
    ("2099-01-01T00:00:00", "2099-01-01T00:00:00+00:00"),  # no offset: UTC
    ("2099-01-01", "2099-01-01T00:00:00+00:00"),
    ("2099-01-01T02:00:00.500+02:00", "2099-01-01T02:00:00.500000+02:00"),  # offset kept as written
    ("2099-01-01T00:00:00Z", "2099-01-01T00:00:00+00:00"),
    ("2099-01-01T00:00:00z", "2099-01-01T00:00:00+00:00"),
    (" 2099-01-01T00:00:00Z\n", "2099-01-01T00:00:00+00:00"),
    ("2099-01-01T00:00:00+01:00Z", None),
    ("soon", None),
    ("Z", None),
    ("  ", None),
    ("", None),
]


@pytest.mark.parametrize("text, expected", LENIENT)
def test_lenient_reading(text, expected):
    if expected is None:
        with pytest.raises(ValueError):
            parse_instant(text, lenient=True)
    else:
        assert parse_instant(text, lenient=True).isoformat() == expected


@pytest.mark.parametrize("text", [text for text, _ in LENIENT])
def test_strict_reading_is_the_token_managers(tm_module, text):
    # The store keeps a session only when the token manager can read its end, and decides
    # that with the strict reading: the two must accept the same texts.
    tm = tm_module.TokenManager(MemoryStore(), MemoryRegistry([]))
    try:
        value = parse_instant(text)
    except ValueError:
        value = None
    readable = (
        tm.token_status({"jwt": "j", "expires_at": text}) == "valid"
    )  # every instant here is far ahead
    assert readable == (value is not None)
    if value is not None:
        assert value == parse_instant(text, lenient=True)


def test_strict_reading_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        parse_instant(20990101)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "value, expected",
    [
        (
            datetime(2030, 1, 1, 12, 30, 15, 999999, timezone(timedelta(hours=2))),
            "2030-01-01T10:30:15+00:00",
        ),
        # No UTC equivalent within a day of the ends of the calendar: shown as it is.
        (
            datetime(9999, 12, 31, 23, 0, tzinfo=timezone(timedelta(hours=-5))),
            "9999-12-31T23:00:00-05:00",
        ),
        (datetime(1, 1, 1, 0, 0, 0, 1, timezone(timedelta(hours=1))), "0001-01-01T00:00:00+01:00"),
    ],
)
def test_format_instant(value, expected):
    assert format_instant(value) == expected


@pytest.mark.parametrize(
    "rows, expected",
    [
        (
            [["wide cell", "x", ""], ["b", "y", "z"]],
            ["A          LONG HEADER  C", "wide cell  x", "b          y            z"],
        ),
        ([], ["A  LONG HEADER  C"]),
    ],
)
def test_print_table(rows, expected):
    out = io.StringIO()
    print_table(["A", "LONG HEADER", "C"], rows, out)
    assert out.getvalue() == "".join(line + "\n" for line in expected)
