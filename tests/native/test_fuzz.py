"""Fuzzing the native token manager's boundary with hypothesis.

Every callable is called with arbitrary positional and keyword arguments of arbitrary types;
the module is given arbitrary credential documents, token records and system records; and a
real HTTP server on 127.0.0.1 answers with arbitrary replies. The only outcomes allowed are a
result or the exceptions the module documents:

- binding and type errors carry exactly the texts of the calling conventions;
- once the arguments are accepted, the outcome (result, or exception type and text) equals
  that of the pure-Python reference implementation in twin/ given the same input;
- a reply from the token endpoint leads to the result or the ``TokenFetchError`` that the
  exchange rules predict, and to a save only of a text JWT with its capped lifetime.

After every example no lock is held: the registry's mutex, the thread locks and the lock
files are all free and no lock file is left open. The process must not crash and no call
may hang (the suite's timeout).

Requests go to the local server only: each module's ``httpx`` is wrapped so that an address
outside 127.0.0.1, which arbitrary text could spell, is refused before it is sent.
"""

from __future__ import annotations

import fcntl
import itertools
import json
import re
import shutil
import threading
import types
from collections import OrderedDict, defaultdict
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import httpx
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import texts
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_fakes import LeanStore, TokenServer
from trevix_locks import open_fds_to
from trevix_modules import load_twin, tp_name

FUZZ = settings(
    deadline=None,
    max_examples=60,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
KEY = "fuzz-sys"


# ---------------------------------------------------------------------------
# Fixtures: both implementations, a real server, a guard on the HTTP client
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def native(tm_mod):
    return tm_mod


@pytest.fixture(scope="module")
def twin():
    return load_twin()


@pytest.fixture(scope="module")
def server():
    srv = TokenServer()
    try:
        yield srv
    finally:
        srv.close()


def local_only(real: Any) -> types.SimpleNamespace:
    """The httpx module, except that post refuses any address not on 127.0.0.1."""

    def post(address, json=None, timeout=None):
        try:
            host = httpx.URL(address).host
        except Exception:
            host = None
        if host not in (None, "", "127.0.0.1"):
            raise httpx.ConnectError(f"not sent: {host!r} is not the local test server")
        return real.post(address, json=json, timeout=timeout)

    return types.SimpleNamespace(post=post, HTTPStatusError=real.HTTPStatusError)


@pytest.fixture(scope="module", autouse=True)
def guarded_http(native, twin):
    saved = native.httpx, twin.httpx
    native.httpx = local_only(httpx)
    twin.httpx = local_only(httpx)
    yield
    native.httpx, twin.httpx = saved


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """Root for per-example home directories; nothing may appear outside them."""
    return tmp_path_factory.mktemp("fuzz")


_dirs = itertools.count()


def new_home(root: Path) -> Path:
    home = root / f"home-{next(_dirs)}"
    home.mkdir()
    return home


# ---------------------------------------------------------------------------
# Collaborators
# ---------------------------------------------------------------------------


class UnknownSystem(LookupError):
    pass


class Registry:
    """Returns `record` for every alias (or raises for the alias "unknown"): the fuzzed record
    may have no usable alias, so it cannot be filed by one as in the shared LeanRegistry."""

    def __init__(self, record: Any, listed: Any = None) -> None:
        self.record = record
        self.listed = [record] if listed is None else listed

    def get(self, alias):
        if alias == "unknown":
            raise UnknownSystem(alias)
        return self.record

    def list_all(self):
        return self.listed


# ---------------------------------------------------------------------------
# Strategies
# ---------------------------------------------------------------------------


class StrSub(str):
    pass


class DictSub(dict):
    pass


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.text(max_size=12),
    st.binary(max_size=8),
)
json_like = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=6), inner, max_size=3)
    ),
    max_leaves=6,
)
odd_objects = st.sampled_from(
    [
        StrSub("x"),
        DictSub(expires_at="2999-01-01"),
        OrderedDict(jwt="x"),
        defaultdict(int),
        (),
        frozenset(),
        object(),
        Ellipsis,
        1j,
        bytearray(b"x"),
        threading,
        Path("."),
        type,
        str,
        dict,
    ]
)
anything = st.one_of(json_like, odd_objects)
short_texts = st.text(max_size=30)


def iso_in(seconds: float, style: int) -> str:
    instant = datetime.now(timezone.utc) + timedelta(seconds=seconds)
    if style == 0:
        return instant.isoformat()
    if style == 1:  # no offset: read as UTC
        return instant.replace(tzinfo=None).isoformat()
    if style == 2:  # another offset
        return instant.astimezone(timezone(timedelta(hours=8))).isoformat()
    if style == 3:
        return instant.replace(tzinfo=None).isoformat(sep=" ", timespec="seconds")
    return (
        instant.date().isoformat()
        if seconds > 86400 * 2 or seconds < -86400 * 2
        else instant.isoformat()
    )


# Lifetimes away from the state boundaries (0 and the refresh threshold of 300 s), so that
# two implementations called a moment apart agree.
lifetimes = st.one_of(
    st.integers(-(10**9), 10**9),
    st.floats(-1e9, 1e9, allow_nan=False),
).filter(lambda s: abs(s) > 3 and abs(s - 300) > 3)
instants = st.one_of(
    st.builds(iso_in, lifetimes, st.integers(0, 4)),
    st.sampled_from(
        [
            "",
            "now",
            "2024-13-01",
            "0001-01-01T00:00:00+23:59",
            "9999-12-31T23:59:59-23:59",
            "2999-01-01T00:00:00Z",
            "2999-01-01T00:00:00.5",
            "２９９９-01-01",
            "2999-01-01T00:00:00+24:00",
        ]
    ),
    short_texts,
    anything,
)
token_records = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "jwt": st.one_of(short_texts, anything),
            "expires_at": instants,
            "extra": anything,
        },
    ),
    anything,
)
documents = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "session_id": st.one_of(short_texts, anything),
            "session_expires_at": instants,
            "tokens": st.one_of(
                st.dictionaries(st.sampled_from([KEY, "other"]), token_records, max_size=2),
                anything,
            ),
        },
    ),
    anything,
)
urls = st.sampled_from(["", "not a url", "ftp://127.0.0.1/", "http://127.0.0.1:9", 0, None])
endpoints = st.one_of(
    st.builds(lambda t: "/" + t, short_texts),
    st.integers(),
    st.floats(),
    st.none(),
    st.just("/tok"),
)
system_keys = st.one_of(
    st.just(KEY),
    short_texts,
    st.sampled_from(["../escape", "a/b", "nul\0", ".", "..", "x" * 300]),
    anything,
)


def system_records(server_url: str) -> st.SearchStrategy:
    return st.one_of(
        st.fixed_dictionaries(
            {},
            optional={
                "system_key": system_keys,
                "url": st.one_of(st.just(server_url), urls, anything),
                "token_endpoint": endpoints,
                "alias": st.one_of(short_texts, anything),
            },
        ),
        anything,
    )


# ---------------------------------------------------------------------------
# Outcomes and invariants
# ---------------------------------------------------------------------------


# The parameter type test and the return test name the type as the C level does (with its
# module for built-in types: collections.OrderedDict), and the type test adds a note for
# subclasses; the reference does neither. Test 1 checks the whole text of the type test, so
# comparisons with the reference leave the type name out.
TYPE_TEST = re.compile(
    r"\(expected (str|dict), got [^)]*\)(\. Subclasses of built-in types are refused: "
    r"pass an exact \w+ instead\.)?"
)


RETURN_TEST = re.compile(r"Expected str, got [\w.]+")


def canon(text: str) -> str:
    text = RETURN_TEST.sub("Expected str, got ...", text)
    return TYPE_TEST.sub(r"(expected \1, got ...)", text)


def outcome(call: Callable[[], Any], exact: bool = False) -> tuple:
    """("return", value) or ("raise", type, text); JWTs fresh from the server count as one."""
    try:
        value = call()
    except Exception as exc:
        return ("raise", type(exc), str(exc) if exact else canon(str(exc)))
    return ("return", normalise(value))


def normalise(value: Any) -> Any:
    if isinstance(value, str) and value.startswith("jwt-"):
        return "<fetched>"
    if type(value) is str:
        return canon(value)
    if type(value) is dict and set(value) == {"valid", "expires_in"}:
        return ("check", value["valid"], value["expires_in"])
    if type(value) is dict:
        return {k: normalise(v) for k, v in value.items()}
    if isinstance(value, type(threading.Lock())):
        return "<lock>"
    return value


def same_outcome(a: tuple, b: tuple) -> bool:
    """Equal outcomes of the native module (a) and the reference (b); the seconds left of two
    checks a moment apart may differ by one."""
    if (
        a[0] == "return"
        and b[0] == "return"
        and isinstance(a[1], tuple)
        and isinstance(b[1], tuple)
    ):
        return a[1][:2] == b[1][:2] and abs(a[1][2] - b[1][2]) <= 1
    return a == b


def assert_nothing_held(mod: Any, home: Path | None) -> None:
    assert not mod._thread_locks_mutex.locked(), "registry mutex left held"
    for key, lock in list(mod._thread_locks.items()):
        assert not lock.locked(), f"thread lock of {key!r} left held"
    if home is None or not home.exists():
        return
    for path in home.glob(".lock_*"):
        assert not open_fds_to(path), f"{path.name} left open"
        with open(path, "a") as f:  # another open file description: conflicts with any holder
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise AssertionError(f"{path.name} left locked") from None
            fcntl.flock(f, fcntl.LOCK_UN)


def assert_contained(root: Path, home: Path) -> None:
    """Nothing was created in the scratch root beside the per-example homes; the example's
    home is removed afterwards."""
    strays = [p.name for p in root.iterdir() if not p.name.startswith("home-")]
    assert not strays, f"created outside base_dir: {strays}"
    shutil.rmtree(home)


# ---------------------------------------------------------------------------
# 1. Every callable, arbitrary arguments
# ---------------------------------------------------------------------------

PARAMS = {
    "_get_thread_lock": ["key"],
    "__init__": ["self", "store", "registry"],
    "_get_session_id": ["self"],
    "get_session_id": ["self"],
    "token_status": ["self", "token_data"],
    "_is_valid": ["self", "token_data"],
    "_fetch_token": ["self", "system_key", "url", "endpoint"],
    "get_token": ["self", "alias"],
    "check_token": ["self", "alias"],
    "refresh_token": ["self", "alias"],
    "refresh_all": ["self"],
    "get_token_by_session": ["self", "session_id", "alias"],
}
TESTED = {
    "key": str,
    "token_data": dict,
    "system_key": str,
    "url": str,
    "endpoint": str,
    "alias": str,
    "session_id": str,
}


def binding_error(name: str, params: list[str], args: tuple, kwargs: dict) -> str | None:
    """The TypeError text the calling conventions give for this call, or None if it binds."""
    n = len(params)
    plural = "" if n == 1 else "s"

    def count(given: int) -> str:
        return f"{name}() takes exactly {n} positional argument{plural} ({given} given)"

    if len(args) > n or (not kwargs and len(args) != n):
        return count(len(args))
    bound = [True] * len(args) + [False] * (n - len(args))
    for key in kwargs:
        if key not in params:
            return f"{name}() got an unexpected keyword argument '{key}'"
        i = params.index(key)
        if bound[i]:
            return f"{name}() got multiple values for keyword argument '{key}'"
        bound[i] = True
    if not all(bound):
        return count(bound.index(False))
    values = list(args) + [None] * (n - len(args))
    for key, value in kwargs.items():
        values[params.index(key)] = value
    for param, value in zip(params, values):
        expected = TESTED.get(param)
        if expected is not None and type(value) is not expected:
            text = texts.wrong_argument(param, expected.__name__, tp_name(type(value)))
            return text if not isinstance(value, expected) else text + ". "
    return None


INSTANCE = object()  # stands for the TokenManager instance of each implementation
fuzz_values = st.one_of(
    anything, short_texts, st.just(KEY), st.just({"expires_at": "2999-01-01"}), st.just("unknown")
)


@pytest.mark.parametrize("name", list(PARAMS))
@FUZZ
@given(data=st.data())
def test_every_callable_with_arbitrary_arguments(native, twin, server, scratch, name, data):
    params = PARAMS[name]
    through_instance = name != "_get_thread_lock" and data.draw(
        st.booleans(), label="through the instance"
    )
    explicit = params[1:] if through_instance else params
    n_pos = data.draw(st.integers(0, len(explicit) + 1), label="positional count")
    args = tuple(data.draw(fuzz_values, label=f"arg {i}") for i in range(n_pos))
    if (
        not through_instance
        and name != "_get_thread_lock"
        and args
        and data.draw(st.booleans(), label="real self")
    ):
        args = (INSTANCE,) + args[1:]
    kw_names = data.draw(
        st.lists(
            st.one_of(st.sampled_from(params + ["extra"]), st.text(min_size=1, max_size=6)),
            max_size=3,
            unique=True,
        ),
        label="keywords",
    )
    kwargs = {k: data.draw(fuzz_values, label=f"kw {k}") for k in kw_names}

    home = new_home(scratch)
    doc = {
        "session_id": "sess-fuzz",
        "session_expires_at": iso_in(3600, 0),
        "tokens": {KEY: {"jwt": "cached", "expires_at": iso_in(3600, 0)}},
    }
    record = {"system_key": KEY, "url": server.url, "token_endpoint": "/fuzz", "alias": "fz"}

    def call(mod: Any) -> Callable[[], Any]:
        if name == "_get_thread_lock":
            return lambda: mod._get_thread_lock(*args, **kwargs)
        tm = mod.TokenManager(LeanStore(doc, home), Registry(record))
        func = getattr(tm if through_instance else mod.TokenManager, name)
        real_args = tuple(tm if a is INSTANCE else a for a in args)
        return lambda: func(*real_args, **kwargs)

    got = outcome(call(native), exact=True)
    full_args = ((INSTANCE,) if through_instance else ()) + args
    expected_error = binding_error(name, params, full_args, kwargs)
    if expected_error is not None:
        assert got[:2] == ("raise", TypeError), got
        if expected_error.endswith(". "):  # a subclass of the expected type: a note follows
            assert got[2].startswith(expected_error), got
        else:
            assert got[2] == expected_error, got
    else:
        got = outcome(call(native))
        assert same_outcome(got, outcome(call(twin))), (got, name, args, kwargs)
        if got[0] == "raise":
            assert issubclass(
                got[1],
                (
                    TypeError,
                    AttributeError,
                    KeyError,
                    ValueError,
                    TokenFetchError,
                    NotAuthenticatedError,
                    UnknownSystem,
                ),
            ), got
    assert_nothing_held(native, home)
    assert_contained(scratch, home)


# ---------------------------------------------------------------------------
# 2. Arbitrary credential documents and token records
# ---------------------------------------------------------------------------


@FUZZ
@given(record=token_records)
def test_arbitrary_token_records(native, twin, record):
    tms = [mod.TokenManager(None, None) for mod in (native, twin)]
    for op in ("token_status", "_is_valid"):
        got, want = (outcome(lambda: getattr(tm, op)(record)) for tm in tms)
        assert same_outcome(got, want), (op, record)
        if got[0] == "return":
            assert got[1] in ("valid", "needs_refresh", "expired", True, False)
        else:
            assert got[1] is TypeError, got


@settings(FUZZ, max_examples=120)
@given(doc=documents)
def test_arbitrary_credential_documents(native, twin, server, scratch, doc):
    home = new_home(scratch)
    record = {"system_key": KEY, "url": server.url, "token_endpoint": "/fuzz", "alias": "fz"}
    stores = [LeanStore(doc, home) for _ in range(2)]
    tms = [mod.TokenManager(store, Registry(record)) for mod, store in zip((native, twin), stores)]
    for op, args in (
        ("get_session_id", ()),
        ("_get_session_id", ()),
        ("check_token", ("fz",)),
        ("get_token", ("fz",)),
    ):
        got, want = (outcome(lambda: getattr(tm, op)(*args)) for tm in tms)
        assert same_outcome(got, want), (op, got, want)
        if op == "get_session_id" and got[0] == "return":
            assert type(got[1]) is str or got[1] is None
        if op == "get_token" and got[0] == "return":
            assert type(got[1]) is str or got[1] is None
        assert_nothing_held(native, home)
    # Both fetched, and saved, exactly when the document held no valid token.
    assert [(k, normalise(j), t) for k, j, t in stores[0].saved] == [
        (k, normalise(j), t) for k, j, t in stores[1].saved
    ]
    assert_contained(scratch, home)


# ---------------------------------------------------------------------------
# 3. Arbitrary system records
# ---------------------------------------------------------------------------


@settings(FUZZ, max_examples=150)
@given(data=st.data())
def test_arbitrary_system_records(native, twin, server, scratch, data):
    record = data.draw(system_records(server.url), label="system record")
    doc = data.draw(
        st.one_of(
            st.just({"session_id": "s", "session_expires_at": iso_in(3600, 0)}),
            st.just(
                {
                    "session_id": "s",
                    "session_expires_at": iso_in(3600, 0),
                    "tokens": {KEY: {"jwt": "cached", "expires_at": iso_in(3600, 0)}},
                }
            ),
            documents,
        ),
        label="document",
    )
    home = new_home(scratch)
    for op, args in (
        ("get_token", ("fz",)),
        ("check_token", ("fz",)),
        ("refresh_token", ("fz",)),
        ("refresh_all", ()),
        ("get_token_by_session", ("sess", "fz")),
    ):
        got, want = (
            outcome(
                lambda: getattr(mod.TokenManager(LeanStore(doc, home), Registry(record)), op)(*args)
            )
            for mod in (native, twin)
        )
        key_read = outcome(lambda: record["system_key"])
        if op == "check_token" and got != want and key_read[0] == "raise":
            # A "tokens" entry without get() and a record whose "system_key" cannot be read: the
            # module reads the key before it looks get() up, the reference looks get() up
            # first. Both failures are documented; which one wins is not.
            assert got == key_read and want[:2] == ("raise", AttributeError), (got, want)
            continue
        assert same_outcome(got, want), (op, got, want)
        if got[0] == "raise":
            assert issubclass(
                got[1],
                (
                    TypeError,
                    AttributeError,
                    KeyError,
                    ValueError,
                    OSError,
                    TokenFetchError,
                    NotAuthenticatedError,
                ),
            ), (op, got)
        assert_nothing_held(native, home)
    # Lock files only, and only in base_dir, whatever the system key.
    assert all(p.name.startswith(".lock_") and "/" not in p.name[6:] for p in home.iterdir())
    assert_contained(scratch, home)


# ---------------------------------------------------------------------------
# 4. Arbitrary replies from a real server
# ---------------------------------------------------------------------------


def expected_exchange(status: int, reply: Any, max_ttl: int, stateless: bool) -> tuple[str, Any]:
    """What the exchange rules predict for a reply: ("ok", (jwt, lifetime)),
    ("rejected", status) or ("failed", None). The stateless fetch reads no lifetime."""
    if not 200 <= status < 300:
        return ("rejected", status)
    kind, body = reply
    if kind != "json":
        return ("failed", None)
    if not isinstance(body, dict):
        return ("failed", None)
    if stateless:
        jwt = body.get("jwt")
        return ("ok", (jwt, None)) if type(jwt) is str else ("failed", None)
    lifetime = body.get("expires_in", 7200)
    try:
        capped = max_ttl < lifetime
    except TypeError:
        return ("failed", None)
    if "jwt" not in body or type(body["jwt"]) is not str:
        return ("failed", None)
    return ("ok", (body["jwt"], max_ttl if capped else lifetime))


json_values = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.floats(allow_nan=False, allow_infinity=False),
        st.text(max_size=12),
    ),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=6), inner, max_size=3)
    ),
    max_leaves=6,
)
json_numbers = st.one_of(
    st.integers(-(10**20), 10**20), st.floats(allow_nan=False, allow_infinity=False), st.booleans()
)
reply_bodies = st.one_of(
    st.tuples(
        st.just("json"),
        st.fixed_dictionaries(
            {},
            optional={
                "jwt": st.one_of(short_texts.map(lambda t: "jwt-" + t), json_values),
                "expires_in": st.one_of(json_numbers, json_values),
                "other": json_values,
            },
        ),
    ),
    st.tuples(st.just("json"), json_values),
    st.tuples(
        st.just("raw"),
        st.one_of(
            st.binary(max_size=40),
            st.sampled_from(
                [
                    b"",
                    b"{",
                    b'{"jwt": "jwt-a", "expires_in": NaN}',
                    b'{"jwt": "jwt-a"}garbage',
                    b"\xff\xfe{}",
                    b'{"jwt": "jwt-\\ud800"}',
                    b"[" * 2000,
                ]
            ),
        ),
    ),
    st.tuples(st.just("drop"), st.none()),
)
statuses = st.one_of(
    st.sampled_from([200, 201, 204, 299, 301, 304, 400, 401, 403, 404, 429, 500, 502, 503]),
    st.integers(200, 599),
)


@settings(FUZZ, max_examples=150)
@given(status=statuses, reply=reply_bodies)
def test_arbitrary_server_replies(native, server, scratch, status, reply):
    kind, body = reply
    path = "/reply"
    if kind == "json":
        server.reply(path, status=status, body=body)
    elif kind == "raw":
        server.reply(path, status=status, raw=body, content_type="application/json")
    else:
        server.reply(path, drop=True)
    home = new_home(scratch)
    session = {"session_id": "sess-fuzz", "session_expires_at": iso_in(3600, 0)}
    record = {"system_key": KEY, "url": server.url, "token_endpoint": path, "alias": "fz"}
    if kind == "raw":
        try:
            reply = ("json", json.loads(body))
        except (ValueError, RecursionError):  # RecursionError: nesting too deep to decode
            reply = ("raw", None)

    for op, subject, args in (
        ("_fetch_token", KEY, (KEY, server.url, path)),
        ("get_token", KEY, ("fz",)),
        ("refresh_token", KEY, ("fz",)),
        ("get_token_by_session", "fz", ("s", "fz")),
    ):
        if kind == "drop":
            want = ("failed", None)
        else:
            want = expected_exchange(
                status, reply, native.MAX_JWT_TTL, stateless=op == "get_token_by_session"
            )
        if want[0] == "ok" and status in (204, 304):
            want = ("failed", None)  # no body can come with these
        store = LeanStore(session, home)
        tm = native.TokenManager(store, Registry(record))
        try:
            result = getattr(tm, op)(*args)
        except TokenFetchError as exc:
            message = str(exc)
            if want[0] == "rejected":
                assert message == texts.fetch_failed(subject, status), (op, message)
            else:
                assert message.startswith(texts.fetch_error(subject, "")), (op, message, want)
                if want[0] == "ok":
                    # The reply parsed differently from what this test predicted (e.g. a
                    # lifetime the JSON decoder gives as float); never for a plain reply.
                    assert kind == "raw", (op, message, want)
            assert exc.__cause__ is None and exc.__context__ is not None
            assert store.saved == [], (op, store.saved)
        else:
            assert want[0] == "ok", (op, result, want)
            jwt, lifetime = want[1]
            assert result == jwt and type(result) is str
            if op != "get_token_by_session":
                assert len(store.saved) == 1
                key, saved_jwt, saved_ttl = store.saved[0]
                assert (key, saved_jwt) == (KEY, jwt)
                assert repr(saved_ttl) == repr(lifetime) and type(saved_ttl) is type(
                    lifetime
                )  # NaN too
            else:
                assert store.saved == []
        assert_nothing_held(native, home)
    assert_contained(scratch, home)
