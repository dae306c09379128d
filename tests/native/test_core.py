"""TokenManager core: construction, the login-session check and the token state of a record."""

from __future__ import annotations

import collections
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
from datetime import datetime, timedelta, timezone

import pytest

import texts
from texts import NOT_LOGGED_IN, SESSION_EXPIRED
from trevix.auth.exceptions import NotAuthenticatedError
from trevix_fakes import run_threads

EAST8 = timezone(timedelta(hours=8))
WEST5 = timezone(timedelta(hours=-5))
FIXED_NOW = datetime(2030, 6, 1, 12, 0, 0, tzinfo=timezone.utc)


class Store:
    # Not the shared LeanStore: it counts loads, which the session tests check (one load per call).
    def __init__(self, doc=None):
        self.doc = doc
        self.loads = 0

    def load(self):
        self.loads += 1
        return self.doc


def manager(tm_mod, doc=None):
    return tm_mod.TokenManager(Store(doc), None)


def utc_now():
    return datetime.now(timezone.utc)


def real_text(seconds, tz=timezone.utc, naive=False):
    """ISO text of now + seconds, written in zone tz (or as a naive UTC clock reading)."""
    instant = utc_now() + timedelta(seconds=seconds)
    if naive:
        return instant.replace(tzinfo=None).isoformat()
    return instant.astimezone(tz).isoformat()


def fixed_text(seconds, tz=timezone.utc, naive=False):
    instant = FIXED_NOW + timedelta(seconds=seconds)
    if naive:
        return instant.replace(tzinfo=None).isoformat()
    return instant.astimezone(tz).isoformat()


def host_error(func, *args):
    try:
        func(*args)
    except Exception as e:
        return e
    raise AssertionError("no error")


@pytest.fixture
def frozen(monkeypatch, tm_mod):
    """Rebind the module's `datetime` to a subclass whose now() is FIXED_NOW; record the calls."""
    calls = []

    class Frozen(datetime):
        @classmethod
        def now(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return FIXED_NOW

    monkeypatch.setattr(tm_mod, "datetime", Frozen)
    return calls


@pytest.fixture
def host_path(monkeypatch, tm_mod):
    """Rebind `datetime` to a plain subclass: same behaviour, reached through the host's classes."""

    class Plain(datetime):
        pass

    monkeypatch.setattr(tm_mod, "datetime", Plain)


# ---------------------------------------------------------------------------
# Construction


def test_construction_keeps_exactly_the_two_references(tm_mod):
    s, r = object(), object()
    tm = tm_mod.TokenManager(s, r)
    assert tm._store is s and tm._registry is r
    assert list(vars(tm)) == ["_store", "_registry"]
    assert vars(tm) == {"_store": s, "_registry": r}


@pytest.mark.parametrize("pair", [(None, None), (1, "x"), ([], {}), (Store(), Store())])
def test_construction_inspects_nothing(pair, tm_mod):
    tm = tm_mod.TokenManager(*pair)
    assert (tm._store, tm._registry) == pair


def test_init_assigns_through_attribute_setting_in_order(tm_mod):
    seen = []

    class Watched(tm_mod.TokenManager):
        def __setattr__(self, name, value):
            seen.append((name, value))
            object.__setattr__(self, name, value)

    Watched("s", "r")
    assert seen == [("_store", "s"), ("_registry", "r")]


def test_init_again_replaces_the_references(tm_mod):
    tm = tm_mod.TokenManager(1, 2)
    assert tm.__init__(3, 4) is None
    assert (tm._store, tm._registry) == (3, 4)


# ---------------------------------------------------------------------------
# Session check

SESSION_OPS = ["_get_session_id", "get_session_id"]


class FalsyDoc:
    def __len__(self):
        return 0

    def get(self, *args):
        raise AssertionError("get called on a false-valued document")


@pytest.mark.parametrize("op", SESSION_OPS)
@pytest.mark.parametrize(
    "doc",
    [
        None,
        {},
        [],
        0,
        "",
        FalsyDoc(),
        {"tokens": {}},
        {"session_id": "", "session_expires_at": "2999-01-01T00:00:00"},
        {"session_id": None, "session_expires_at": "2999-01-01T00:00:00"},
        {"session_id": 0},
        {"session_id": []},
        {"session_expires_at": "2999-01-01T00:00:00"},
    ],
)
def test_not_logged_in(op, doc, tm_mod):
    tm = manager(tm_mod, doc)
    with pytest.raises(NotAuthenticatedError) as ei:
        getattr(tm, op)()
    e = ei.value
    assert type(e) is NotAuthenticatedError
    assert e.args == (NOT_LOGGED_IN,)
    assert e.__cause__ is None and not e.__suppress_context__
    assert tm._store.loads == 1


@pytest.mark.parametrize("op", SESSION_OPS)
@pytest.mark.parametrize(
    ("seconds", "tz", "naive", "accepted"),
    [
        (60, timezone.utc, False, True),
        (-60, timezone.utc, False, False),
        (60, EAST8, False, True),
        (-60, EAST8, False, False),  # the clock reading lies in the future, the instant does not
        (60, WEST5, False, True),  # the clock reading lies in the past, the instant does not
        (-60, WEST5, False, False),
        (3600, None, True, True),
        (-3600, None, True, False),
        (30 * 86400, timezone.utc, False, True),
        (-30 * 86400, timezone.utc, False, False),
    ],
)
def test_session_expiry_real_clock(op, seconds, tz, naive, accepted, tm_mod):
    tm = manager(
        tm_mod, {"session_id": "sess-1", "session_expires_at": real_text(seconds, tz, naive)}
    )
    if accepted:
        assert getattr(tm, op)() == "sess-1"
    else:
        with pytest.raises(NotAuthenticatedError) as ei:
            getattr(tm, op)()
        assert ei.value.args == (SESSION_EXPIRED,)
        assert type(ei.value) is NotAuthenticatedError and ei.value.__cause__ is None


@pytest.mark.parametrize("op", SESSION_OPS)
@pytest.mark.parametrize(
    ("seconds", "tz", "naive", "accepted"),
    [
        (0, timezone.utc, False, True),  # equal to now: still accepted
        (0, EAST8, False, True),
        (0, None, True, True),
        (0.000001, timezone.utc, False, True),
        (-0.000001, timezone.utc, False, False),
        (-0.000001, EAST8, False, False),
        (-0.000001, None, True, False),
        (-1, timezone.utc, False, False),
        (1, WEST5, False, True),
    ],
)
def test_session_expiry_is_strict(frozen, op, seconds, tz, naive, accepted, tm_mod):
    tm = manager(tm_mod, {"session_id": "s", "session_expires_at": fixed_text(seconds, tz, naive)})
    if accepted:
        assert getattr(tm, op)() == "s"
    else:
        with pytest.raises(NotAuthenticatedError) as ei:
            getattr(tm, op)()
        assert ei.value.args == (SESSION_EXPIRED,)
    assert frozen == [((timezone.utc,), {})]


@pytest.mark.parametrize("op", SESSION_OPS)
def test_missing_session_expiry_is_the_mappings_key_error(op, tm_mod):
    with pytest.raises(KeyError) as ei:
        getattr(manager(tm_mod, {"session_id": "s"}), op)()
    assert type(ei.value) is KeyError
    assert ei.value.args == ("session_expires_at",)


@pytest.mark.parametrize("op", SESSION_OPS)
@pytest.mark.parametrize(
    ("value", "exc_type"),
    [
        ("", ValueError),
        ("garbage", ValueError),
        ("2030-02-30T00:00:00", ValueError),
        ("2030-01-01T25:00:00", ValueError),
        ("2030-01-01T00:00:00+24:00", ValueError),
        (None, TypeError),
        (123, TypeError),
        (b"2999-01-01T00:00:00", TypeError),
        (datetime(2999, 1, 1, tzinfo=timezone.utc), TypeError),
    ],
    ids=repr,
)
def test_bad_session_expiry_is_the_parsers_error(op, value, exc_type, tm_mod):
    expected = host_error(datetime.fromisoformat, value)
    assert type(expected) is exc_type
    with pytest.raises(exc_type) as ei:
        getattr(manager(tm_mod, {"session_id": "s", "session_expires_at": value}), op)()
    assert type(ei.value) is exc_type
    assert str(ei.value) == str(expected)


def test_document_is_read_with_get_then_by_subscription(tm_mod):
    calls = []

    class Doc:
        def __bool__(self):
            return True

        def get(self, *args, **kwargs):
            calls.append(("get", args, kwargs))
            return "from-get"

        def __getitem__(self, key):
            calls.append(("item", key))
            return {"session_id": "from-item", "session_expires_at": "2999-01-01T00:00:00"}[key]

    assert manager(tm_mod, Doc())._get_session_id() == "from-item"
    assert calls == [
        ("get", ("session_id",), {}),
        ("item", "session_expires_at"),
        ("item", "session_id"),
    ]


@pytest.mark.parametrize(
    ("setup", "exc_type"),
    [
        ("no-store", AttributeError),
        ("load-raises", OSError),
        ("doc-without-get", AttributeError),
        ("get-raises", LookupError),
    ],
)
def test_host_errors_pass_unchanged(setup, exc_type, tm_mod):
    boom = exc_type("host trouble")

    class RaisingStore:
        def load(self):
            raise boom

    class GetRaises(dict):
        def get(self, *args):
            raise boom

    if setup == "no-store":
        tm = tm_mod.TokenManager(None, None)
        del tm._store
    elif setup == "load-raises":
        tm = tm_mod.TokenManager(RaisingStore(), None)
    elif setup == "doc-without-get":
        tm = manager(tm_mod, ["true-valued list"])
    else:
        tm = manager(tm_mod, GetRaises(x=1))
    for op in SESSION_OPS:
        with pytest.raises(exc_type) as ei:
            getattr(tm, op)()
        if setup in ("load-raises", "get-raises"):
            assert ei.value is boom


def test_every_call_loads_afresh(tm_mod):
    store = Store({"session_id": "one", "session_expires_at": "2999-01-01T00:00:00"})
    tm = tm_mod.TokenManager(store, None)
    assert tm.get_session_id() == "one"
    store.doc = {"session_id": "two", "session_expires_at": "2999-01-01T00:00:00"}
    assert tm.get_session_id() == "two"
    store.doc = None
    with pytest.raises(NotAuthenticatedError):
        tm._get_session_id()
    assert store.loads == 3
    tm._store = Store({"session_id": "three", "session_expires_at": "2999-01-01T00:00:00"})
    assert tm.get_session_id() == "three"


def test_get_session_id_goes_through_the_instance(tm_mod):
    tm = manager(tm_mod, None)
    tm._get_session_id = lambda: "from-instance"
    assert tm.get_session_id() == "from-instance"

    boom = RuntimeError("as raised")

    class Sub(tm_mod.TokenManager):
        def _get_session_id(self):
            raise boom

    with pytest.raises(RuntimeError) as ei:
        Sub(None, None).get_session_id()
    assert ei.value is boom


@pytest.mark.parametrize("op", SESSION_OPS)
def test_session_id_of_another_type_is_refused(op, tm_mod):
    tm = manager(tm_mod, {"session_id": 12345, "session_expires_at": "2999-01-01T00:00:00"})
    with pytest.raises(TypeError) as ei:
        getattr(tm, op)()
    assert str(ei.value) == texts.not_text("int")


def test_session_id_returned_as_stored(tm_mod):
    sid = "".join(["sess", "-", "obj"])
    tm = manager(tm_mod, {"session_id": sid, "session_expires_at": "2999-01-01T00:00:00"})
    assert tm.get_session_id() is sid
    assert tm._get_session_id() is sid


def test_rebound_error_class_is_raised(monkeypatch, tm_mod):
    class Other(Exception):
        pass

    monkeypatch.setattr(tm_mod, "NotAuthenticatedError", Other)
    with pytest.raises(Other) as ei:
        manager(tm_mod, {}).get_session_id()
    assert ei.value.args == (NOT_LOGGED_IN,)


# ---------------------------------------------------------------------------
# Token state


@pytest.mark.parametrize(
    ("seconds", "tz", "naive", "state"),
    [
        (301, timezone.utc, False, "valid"),
        (300.000001, timezone.utc, False, "valid"),
        (300, timezone.utc, False, "needs_refresh"),
        (300, EAST8, False, "needs_refresh"),
        (300, None, True, "needs_refresh"),
        (301, None, True, "valid"),
        (299.999999, timezone.utc, False, "needs_refresh"),
        (1, timezone.utc, False, "needs_refresh"),
        (0.000001, timezone.utc, False, "needs_refresh"),
        (0, timezone.utc, False, "expired"),
        (0, WEST5, False, "expired"),
        (0, None, True, "expired"),
        (-0.000001, timezone.utc, False, "expired"),
        (-1, timezone.utc, False, "expired"),
        (-86400 * 365, timezone.utc, False, "expired"),
        (10**8, EAST8, False, "valid"),
    ],
)
def test_token_state_boundaries(frozen, seconds, tz, naive, state, tm_mod):
    tm = tm_mod.TokenManager(None, None)
    record = {"expires_at": fixed_text(seconds, tz, naive), "jwt": "j"}
    assert tm.token_status(record) == state
    assert tm._is_valid(record) is (state == "valid")
    assert frozen and all(call == ((timezone.utc,), {}) for call in frozen)


def test_recently_read_expiries_are_not_confused(tm_mod):
    # More texts than the module remembers, all of one length and apart by a few digits; each
    # is read many times in turn, so an instant remembered for the wrong text would show.
    base = utc_now().replace(microsecond=0)
    seconds = [3600, 120, -10, 7200, 60, -3600, 86400, 200]
    texts = [(base + timedelta(seconds=s)).isoformat(timespec="microseconds") for s in seconds]
    expected = ["valid" if s > 300 else "needs_refresh" if s > 0 else "expired" for s in seconds]
    tm = tm_mod.TokenManager(None, None)
    for _ in range(3):
        for order in (list(range(len(texts))), list(reversed(range(len(texts))))):
            assert [tm.token_status({"expires_at": texts[i]}) for i in order] == [
                expected[i] for i in order
            ]


@pytest.mark.parametrize("via_host", [False, True], ids=["direct", "host-classes"])
@pytest.mark.parametrize(
    ("seconds", "tz", "naive", "state"),
    [
        (3600, timezone.utc, False, "valid"),
        (3600, EAST8, False, "valid"),
        (3600, WEST5, False, "valid"),  # its clock reading is 4 hours behind UTC now
        (3600, None, True, "valid"),
        (120, timezone.utc, False, "needs_refresh"),
        (120, EAST8, False, "needs_refresh"),
        (120, None, True, "needs_refresh"),
        (-10, timezone.utc, False, "expired"),
        (-10, None, True, "expired"),
        (-3600, EAST8, False, "expired"),  # its clock reading is 7 hours ahead of UTC
    ],
)
def test_token_state_real_clock(request, via_host, seconds, tz, naive, state, tm_mod):
    if via_host:
        request.getfixturevalue("host_path")
    assert (
        tm_mod.TokenManager(None, None).token_status({"expires_at": real_text(seconds, tz, naive)})
        == state
    )


def _host_state(text):
    """The state of a far-away expiry text as the host's own parser decides it."""
    try:
        exp = datetime.fromisoformat(text)
    except ValueError:
        return "expired"
    if exp.tzinfo is None:
        exp = exp.replace(tzinfo=timezone.utc)
    return "valid" if exp > utc_now() + timedelta(days=1) else "expired"


EXPIRY_FORMS = [
    "2999-01-01",
    "2999-01-01T00:00",
    "2999-01-01T00:00:00",
    "2999-01-01 00:00:00",
    "2999-01-01x00:00:00",
    "2999-01-01T00:00:00.5",
    "2999-01-01T00:00:00.123",
    "2999-01-01T00:00:00.123456",
    "2999-01-01T00:00:00.1234567",
    "2999-01-01T00:00:00+05:30",
    "2999-01-01T00:00:00.123+05:30",
    "2999-01-01T00:00:00-00:00",
    "2999-01-01T00:00:00+05:30:15",
    "2999-01-01T00:00:00+0530",
    "2999-01-01T00:00:00Z",
    "29990101T000000",
    "2999-W01-1",
    "2028-02-29T00:00:00",
    "2999-02-29T00:00:00",
    "2999-13-01T00:00:00",
    "2999-01-01T24:00:00",
    "2999-01-01T00:60:00",
    "2999-01-01T00:00:60",
    "2999-01-01T00:00:00+24:00",
    "2999-01-01T00:00:00 ",
    " 2999-01-01T00:00:00",
    "２９９９-01-01T00:00:00",
    "2000-01-01T00:00:00",
    "0001-01-01T00:00:00",
    "9999-12-31T23:59:59.999999",
    "9999-12-31T23:59:59-23:59",
    "",
    "garbage",
]


@pytest.mark.parametrize("via_host", [False, True], ids=["direct", "host-classes"])
@pytest.mark.parametrize("text", EXPIRY_FORMS)
def test_expiry_texts_are_read_as_the_host_reads_them(request, via_host, text, tm_mod):
    if via_host:
        request.getfixturevalue("host_path")
    tm = tm_mod.TokenManager(None, None)
    expected = _host_state(text)
    assert tm.token_status({"expires_at": text}) == expected
    assert tm._is_valid({"expires_at": text}) is (expected == "valid")


def test_expiry_text_of_a_str_subclass(tm_mod):
    class Text(str):
        pass

    assert (
        tm_mod.TokenManager(None, None).token_status({"expires_at": Text("2999-01-01T00:00:00")})
        == "valid"
    )
    assert (
        tm_mod.TokenManager(None, None).token_status({"expires_at": Text("2000-01-01T00:00:00")})
        == "expired"
    )


@pytest.mark.parametrize(
    "record",
    [{}, {"jwt": "j"}, {"expires_at": ""}, {"expires_at": "soon"}, {"expires_at": "2999-02-30"}],
)
def test_unusable_expiry_is_expired(record, tm_mod):
    tm = tm_mod.TokenManager(None, None)
    before = dict(record)
    assert tm.token_status(record) == "expired"
    assert tm._is_valid(record) is False
    assert record == before


@pytest.mark.parametrize(
    "value", [None, 5, 5.0, b"2999-01-01", ["2999-01-01"], datetime(2999, 1, 1)], ids=repr
)
def test_non_text_expiry_raises_the_parsers_type_error(value, tm_mod):
    expected = host_error(datetime.fromisoformat, value)
    for op in ("token_status", "_is_valid"):
        with pytest.raises(TypeError) as ei:
            getattr(tm_mod.TokenManager(None, None), op)({"expires_at": value})
        assert type(ei.value) is TypeError
        assert str(ei.value) == str(expected)


@pytest.mark.parametrize("op", ["token_status", "_is_valid"])
@pytest.mark.parametrize(
    "value",
    [None, collections.OrderedDict(), type("Rec", (dict,), {})()],
    ids=["None", "OrderedDict", "dict-subclass"],
)
def test_token_data_must_be_a_dict(op, value, tm_mod):
    with pytest.raises(TypeError) as ei:
        getattr(tm_mod.TokenManager(None, None), op)(value)
    assert str(ei.value).startswith(
        texts.wrong_argument("token_data", "dict", "").removesuffix(")")
    )


def test_is_valid_asks_token_status_through_the_instance(tm_mod):
    seen = []

    class Sub(tm_mod.TokenManager):
        def token_status(self, *args, **kwargs):
            seen.append((args, kwargs))
            return self.answer

    tm = Sub(None, None)
    record = {"expires_at": "2000-01-01"}
    for answer, expected in (
        ("valid", True),
        ("needs_refresh", False),
        ("expired", False),
        ("VALID", False),
    ):
        tm.answer = answer
        assert tm._is_valid(record) is expected
    assert all(args[0] is record and len(args) == 1 and kwargs == {} for args, kwargs in seen)

    plain = tm_mod.TokenManager(None, None)
    plain.token_status = lambda token_data: "valid"
    assert plain._is_valid({}) is True

    boom = KeyError("from token_status")

    def raising(token_data):
        raise boom

    plain.token_status = raising
    with pytest.raises(KeyError) as ei:
        plain._is_valid({})
    assert ei.value is boom


# ---------------------------------------------------------------------------
# Threshold


@pytest.mark.parametrize(
    ("threshold", "seconds", "state"),
    [
        (0, 0.000001, "valid"),
        (0, 1, "valid"),
        (0, 0, "expired"),
        (0, -1, "expired"),
        (-60, 1, "valid"),
        (-60, 0, "valid"),
        (-60, -30, "valid"),  # passed 30 seconds ago, still valid under a threshold of -60
        (-60, -59.999999, "valid"),
        (-60, -60, "expired"),
        (-60, -61, "expired"),
        (10**6, 3600, "needs_refresh"),
        (10**6, 10**6 + 1, "valid"),
        (2**31, 2**31 + 1, "valid"),  # more than one digit of the host's int, still exact
        (2**31, 2**31 - 1, "needs_refresh"),
        (0.5, 0.6, "valid"),
        (0.5, 0.5, "needs_refresh"),
        (10**30, 10**8, "needs_refresh"),
        (-(10**30), -(10**8), "valid"),
    ],
)
def test_threshold_decides_where_valid_ends(frozen, monkeypatch, threshold, seconds, state, tm_mod):
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", threshold)
    assert (
        tm_mod.TokenManager(None, None).token_status({"expires_at": fixed_text(seconds)}) == state
    )


@pytest.mark.parametrize(
    ("threshold", "state"), [(0, "valid"), (3599, "valid"), (3601, "needs_refresh"), (-10, "valid")]
)
def test_threshold_rebinding_real_clock(monkeypatch, threshold, state, tm_mod):
    tm = tm_mod.TokenManager(None, None)
    record = {"expires_at": real_text(3600)}
    assert tm.token_status(record) == "valid"
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", threshold)
    assert tm.token_status(record) == state
    # time left is gone: the zero test, not the threshold, decides
    if threshold >= 0:
        assert tm.token_status({"expires_at": real_text(-5)}) == "expired"


# ---------------------------------------------------------------------------
# The guard around the classification


class MyValueError(ValueError):
    pass


class MyKeyError(KeyError):
    pass


class TypeAndValue(TypeError, ValueError):
    pass


class NotAnException(BaseException):
    pass


GUARD_CASES = [
    (ValueError("bad"), True),
    (MyValueError("bad"), True),
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"), True),
    (TypeAndValue("both"), True),
    (KeyError("k"), True),
    (MyKeyError("k"), True),
    (LookupError("not a KeyError"), False),
    (IndexError("sibling of KeyError"), False),
    (TypeError("t"), False),
    (OverflowError("o"), False),
    (ZeroDivisionError("z"), False),
    (AttributeError("a"), False),
    (RuntimeError("r"), False),
    (OSError("os"), False),
    (NameError("n"), False),
    (NotAnException("b"), False),
]


def _raising_datetime(where, exc):
    class Raising(datetime):
        @classmethod
        def fromisoformat(cls, text):
            if where == "parse":
                raise exc
            return datetime.fromisoformat(text)

        @classmethod
        def now(cls, tz=None):
            if where == "now":
                raise exc
            return datetime.now(tz)

    return Raising


@pytest.mark.parametrize("where", ["parse", "now"])
@pytest.mark.parametrize(
    ("exc", "caught"), GUARD_CASES, ids=[type(e).__name__ for e, _ in GUARD_CASES]
)
def test_guard_catches_exactly_key_and_value_errors(monkeypatch, where, exc, caught, tm_mod):
    monkeypatch.setattr(tm_mod, "datetime", _raising_datetime(where, exc))
    tm = tm_mod.TokenManager(None, None)
    record = {"expires_at": "2999-01-01T00:00:00"}
    if caught:
        assert tm.token_status(record) == "expired"
        assert tm._is_valid(record) is False
    else:
        with pytest.raises(type(exc)) as ei:
            tm.token_status(record)
        assert ei.value is exc


class Threshold:
    """A threshold whose comparison raises."""

    def __init__(self, exc):
        self.exc = exc

    def __lt__(self, other):
        raise self.exc

    __gt__ = __le__ = __ge__ = __lt__


@pytest.mark.parametrize(
    ("exc", "caught"), GUARD_CASES[:8], ids=[type(e).__name__ for e, _ in GUARD_CASES[:8]]
)
def test_guard_covers_the_threshold_comparison(monkeypatch, exc, caught, tm_mod):
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", Threshold(exc))
    tm = tm_mod.TokenManager(None, None)
    record = {"expires_at": real_text(3600)}
    if caught:
        assert tm.token_status(record) == "expired"
    else:
        with pytest.raises(type(exc)) as ei:
            tm.token_status(record)
        assert ei.value is exc


@pytest.mark.parametrize("threshold", ["300", None, [300]], ids=repr)
def test_uncomparable_threshold_propagates(monkeypatch, threshold, tm_mod):
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", threshold)
    with pytest.raises(TypeError):
        tm_mod.TokenManager(None, None).token_status({"expires_at": real_text(3600)})


@pytest.mark.parametrize(
    ("exc", "caught"), [(KeyError("tz"), True), (ValueError("tz"), True), (TypeError("tz"), False)]
)
def test_guard_covers_the_zone_test(monkeypatch, exc, caught, tm_mod):
    class Parsed:
        @property
        def tzinfo(self):
            raise exc

    class Parser(datetime):
        @classmethod
        def fromisoformat(cls, text):
            return Parsed()

    monkeypatch.setattr(tm_mod, "datetime", Parser)
    tm = tm_mod.TokenManager(None, None)
    if caught:
        assert tm.token_status({"expires_at": "x"}) == "expired"
    else:
        with pytest.raises(TypeError) as ei:
            tm.token_status({"expires_at": "x"})
        assert ei.value is exc


def test_parser_and_clock_are_called_as_the_host_would(monkeypatch, tm_mod):
    calls = []

    class Spy(datetime):
        @classmethod
        def fromisoformat(cls, *args, **kwargs):
            calls.append(("fromisoformat", args, kwargs))
            return datetime.fromisoformat(*args)

        @classmethod
        def now(cls, *args, **kwargs):
            calls.append(("now", args, kwargs))
            return FIXED_NOW

    monkeypatch.setattr(tm_mod, "datetime", Spy)
    text = "".join(["2030-06-01T12:10:00"])
    assert tm_mod.TokenManager(None, None).token_status({"expires_at": text}) == "valid"
    assert calls == [("fromisoformat", (text,), {}), ("now", (timezone.utc,), {})]
    assert calls[0][1][0] is text


def test_rebinding_timezone_changes_how_naive_texts_are_read(monkeypatch, tm_mod):
    east9 = timezone(timedelta(hours=9))
    naive = real_text(3600, naive=True)
    tm = tm_mod.TokenManager(None, None)
    assert tm.token_status({"expires_at": naive}) == "valid"
    monkeypatch.setattr(tm_mod, "timezone", types.SimpleNamespace(utc=east9))
    # the clock reading is now taken at +09:00: eight hours in the past
    assert tm.token_status({"expires_at": naive}) == "expired"
    assert tm.token_status({"expires_at": real_text(3600)}) == "valid"
    with pytest.raises(NotAuthenticatedError) as ei:
        manager(tm_mod, {"session_id": "s", "session_expires_at": naive}).get_session_id()
    assert ei.value.args == (SESSION_EXPIRED,)


# ---------------------------------------------------------------------------
# Naive texts are UTC whatever the local time zone


@pytest.fixture(params=["JST-9", "PST8PDT", "XXX-14", "YYY+12", "UTC0"])
def local_zone(request, monkeypatch):
    monkeypatch.setenv("TZ", request.param)
    time.tzset()
    try:
        yield request.param
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("via_host", [False, True], ids=["direct", "host-classes"])
def test_naive_texts_ignore_the_local_zone(request, local_zone, via_host, tm_mod):
    if via_host:
        request.getfixturevalue("host_path")
    tm = tm_mod.TokenManager(None, None)
    assert tm.token_status({"expires_at": real_text(3600, naive=True)}) == "valid"
    assert tm.token_status({"expires_at": real_text(120, naive=True)}) == "needs_refresh"
    assert tm.token_status({"expires_at": real_text(-120, naive=True)}) == "expired"
    assert (
        manager(
            tm_mod, {"session_id": "s", "session_expires_at": real_text(3600, naive=True)}
        ).get_session_id()
        == "s"
    )
    with pytest.raises(NotAuthenticatedError) as ei:
        manager(
            tm_mod, {"session_id": "s", "session_expires_at": real_text(-3600, naive=True)}
        ).get_session_id()
    assert ei.value.args == (SESSION_EXPIRED,)


@pytest.mark.parametrize("zone", ["Asia/Tokyo", "America/Los_Angeles", "JST-9", "HST10"])
def test_naive_texts_ignore_the_zone_a_process_starts_with(zone):
    if "/" in zone and not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
        pytest.skip(f"no zone data for {zone}")
    code = textwrap.dedent(
        """
        import json, time
        from datetime import datetime, timedelta, timezone
        import trevix.auth.core.token_manager as m

        class Plain(datetime):
            pass

        def naive(seconds):
            return (datetime.now(timezone.utc) + timedelta(seconds=seconds)).replace(tzinfo=None).isoformat()

        def session(seconds):
            class S:
                def load(self):
                    return {"session_id": "s", "session_expires_at": naive(seconds)}
            try:
                return m.TokenManager(S(), None).get_session_id()
            except m.NotAuthenticatedError as e:
                return str(e)

        out = {"offset": time.localtime().tm_gmtoff}
        for label in ("direct", "host"):
            if label == "host":
                m.datetime = Plain
            tm = m.TokenManager(None, None)
            out[label] = [tm.token_status({"expires_at": naive(s)}) for s in (3600, 120, -120)]
            out[label] += [session(3600), session(-3600)]
        print(json.dumps(out, ensure_ascii=False))
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("TREVIX_")}
    env["TZ"] = zone
    env["PYTHONIOENCODING"] = "utf-8"
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        env=env,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["offset"] != 0  # the zone really is in effect
    expected = ["valid", "needs_refresh", "expired", "s", SESSION_EXPIRED]
    assert out["direct"] == expected
    assert out["host"] == expected


# ---------------------------------------------------------------------------
# Concurrent use of one manager


@pytest.mark.thread_sensitive
def test_one_manager_many_threads(tm_mod):
    tm = tm_mod.TokenManager(
        Store({"session_id": "shared", "session_expires_at": real_text(3600)}), None
    )
    records = {
        "valid": {"expires_at": real_text(7200)},
        "needs_refresh": {"expires_at": real_text(150)},
        "expired": {"expires_at": real_text(-150)},
        "expired-empty": {},
    }
    barrier = threading.Barrier(8)
    wrong = []

    def worker(i):
        barrier.wait()
        for n in range(300):
            name = list(records)[(i + n) % len(records)]
            state = tm.token_status(records[name])
            if state != name.split("-")[0]:
                wrong.append((name, state))
            if tm.get_session_id() != "shared":
                wrong.append(("session", None))

    run_threads([threading.Thread(target=worker, args=(i,)) for i in range(8)])
    assert wrong == []
