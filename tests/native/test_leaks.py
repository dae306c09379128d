"""Reference and memory leaks of the native token manager.

Every operation is driven, many thousands of times, through its success path and each of
its failure paths: wrong argument types and counts, missing keys, HTTP errors, a failing
store and failing locks. After a warm-up, neither the interpreter's count of allocated
blocks (``sys.getallocatedblocks()``) nor the process's resident set may keep growing.

Which HTTP client the loops use:
- ``test_operation_does_not_leak`` replaces the module's ``httpx`` attribute with a stub
  whose ``post`` hands back prepared replies (or raises the real ``httpx`` exceptions). A
  real request costs milliseconds, which would make 100,000+ calls take minutes; the stub
  keeps the loops to a few seconds while every branch of the module still runs.
- ``test_real_server_paths_do_not_leak`` runs the same paths against a real HTTP server on
  127.0.0.1 (replies 200, 401, 500, a dropped connection, a body that is not JSON), with
  fewer iterations.

Under AddressSanitizer (scripts/sanitize.sh) the allocator is the C one, so
``sys.getallocatedblocks()`` reads 0 and the sanitizer's quarantine inflates the resident
set: there the loops run with fewer iterations and only the sanitizer judges them.
"""

from __future__ import annotations

import gc
import json
import os
import sys
import threading
import tracemalloc
import types
from collections import OrderedDict
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import httpx
import psutil
import pytest

import texts
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_locks import open_fds_to, thread_lock_free
from trevix_memory import utc_in
from trevix_modules import not_under_emulation


def _under_sanitizer() -> bool:
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


SANITIZED = _under_sanitizer()
# Rounds per operation: every case of the operation runs once per round.
ROUNDS = 250 if SANITIZED else 2500
WARMUP = 50 if SANITIZED else 300
# Growth allowed after the warm-up, whatever the number of calls: a leak of one block per
# call of a single case gives ROUNDS blocks, far above this.
MAX_BLOCK_GROWTH = 400
MAX_RSS_GROWTH = 2 * 1024 * 1024


# ---------------------------------------------------------------------------
# Collaborators lean enough to allocate nothing that lasts
# ---------------------------------------------------------------------------


class Boom(Exception):
    """A failure of a collaborator."""


class Interrupt(BaseException):
    """Not derived from Exception: must pass through every handler."""


class Store:
    """Credential store over a fixed document; saves are counted, not kept. A failing load or
    save raises a new exception each time (re-raising one instance would grow its traceback)."""

    def __init__(
        self,
        doc: Any,
        base_dir: Path,
        load_error: Callable[[], BaseException] | None = None,
        save_error: Callable[[], BaseException] | None = None,
    ) -> None:
        self.doc = doc
        self.base_dir = base_dir
        self.load_error = load_error
        self.save_error = save_error
        self.saves = 0

    def load(self):
        if self.load_error is not None:
            raise self.load_error()
        return self.doc

    def save_token(self, system_key, jwt, expires_in):
        self.saves += 1
        if self.save_error is not None:
            raise self.save_error()


class Registry:
    def __init__(self, *records: Any) -> None:
        self.records = {r.get("alias"): r for r in records}
        self.listed: list = list(records)

    def get(self, alias):
        try:
            return self.records[alias]
        except KeyError:
            raise Boom(f"unknown system {alias}") from None

    def list_all(self):
        return self.listed


class FakeResponse:
    """A reply of the stubbed client: a status and a JSON body, or a body that fails."""

    request = httpx.Request("POST", "http://127.0.0.1/stub")

    def __init__(self, status: int = 200, body: Any = None, body_error: bool = False) -> None:
        self.status_code = status
        self.body = body
        self.body_error = body_error

    def raise_for_status(self):
        if self.status_code >= 400:
            response = httpx.Response(self.status_code, request=self.request)
            raise httpx.HTTPStatusError(
                f"status {self.status_code}", request=self.request, response=response
            )
        return self

    def json(self):
        if self.body_error:
            raise json.JSONDecodeError("Expecting value", "<html>", 0)
        return self.body


def stub_httpx(routes: dict[str, Any]) -> types.SimpleNamespace:
    """An ``httpx`` stand-in: ``post`` answers by the address's last path segment, with a
    prepared reply or by raising a new exception from a factory."""

    def post(address, json=None, timeout=None):
        reply = routes[address.rsplit("/", 1)[-1]]
        if callable(reply):
            raise reply()
        return reply

    return types.SimpleNamespace(post=post, HTTPStatusError=httpx.HTTPStatusError)


@contextmanager
def swapped(module: Any, name: str, value: Any = None, delete: bool = False) -> Iterator[None]:
    """Rebind (or delete) a module-level name for the duration of a call."""
    ns = module.__dict__
    missing = object()
    old = ns.get(name, missing)
    if delete:
        ns.pop(name, None)
    else:
        ns[name] = value
    try:
        yield
    finally:
        if old is missing:
            ns.pop(name, None)
        else:
            ns[name] = old


class RaisingLock:
    """A thread lock whose enter or exit fails."""

    def __init__(self, fail_enter: bool) -> None:
        self.fail_enter = fail_enter

    def __enter__(self):
        if self.fail_enter:
            raise Boom("lock enter failed")
        return self

    def __exit__(self, *exc):
        if not self.fail_enter:
            raise Boom("lock exit failed")
        return None


def failing_flock(fail_on: str) -> types.SimpleNamespace:
    import fcntl

    def flock(f, op):
        if (op == fcntl.LOCK_EX) == (fail_on == "ex"):
            raise OSError(11, "Resource temporarily unavailable")
        fcntl.flock(f, op)

    return types.SimpleNamespace(flock=flock, LOCK_EX=fcntl.LOCK_EX, LOCK_UN=fcntl.LOCK_UN)


class StrKey(str):
    pass


# ---------------------------------------------------------------------------
# The cases: one call each, with the outcome it must have
# ---------------------------------------------------------------------------


@dataclass
class Case:
    name: str
    call: Callable[[], Any]
    # An exception class, a predicate on the result, or a tuple of both (either outcome).
    expect: Any

    def run(self) -> None:
        expect = self.expect if isinstance(self.expect, tuple) else (self.expect,)
        error = next(
            (e for e in expect if isinstance(e, type) and issubclass(e, BaseException)), None
        )
        check = next((e for e in expect if not isinstance(e, type)), None)
        try:
            result = self.call()
        except BaseException as exc:
            if error is not None and isinstance(exc, error):
                return
            raise
        assert check is not None, f"{self.name}: returned {result!r}, expected {error}"
        assert check(result), f"{self.name}: unexpected result {result!r}"


def is_(value: Any) -> Callable[[Any], bool]:
    return lambda result: result == value and type(result) is type(value)


KEY = "leak-sys"
KEY_BAD_LOCK = "leak-badlock"


def build(mod: Any, base: Path) -> tuple[dict[str, list[Case]], dict[str, Any]]:
    """The cases of every operation, over collaborators made for this run."""
    future, soon, past = utc_in(86400), utc_in(60), utc_in(-60)
    session = {"session_id": "sess-leak", "session_expires_at": future}
    valid_doc = dict(session, tokens={KEY: {"jwt": "cached", "expires_at": future}})
    stale_doc = dict(session, tokens={KEY: {"jwt": "old", "expires_at": soon}})

    def system(alias: str, key: str = KEY, **drop: bool) -> dict:
        rec = {
            "alias": alias,
            "system_key": key,
            "url": "http://stub",
            "token_endpoint": "/" + alias,
        }
        for field in drop:
            rec.pop(field)
        return rec

    routes = {
        "ok": FakeResponse(body={"jwt": "fresh", "expires_in": 60}),
        "default_ttl": FakeResponse(body={"jwt": "fresh"}),
        "capped": FakeResponse(body={"jwt": "fresh", "expires_in": 10**12}),
        "float_ttl": FakeResponse(body={"jwt": "fresh", "expires_in": 90.5}),
        "s401": FakeResponse(401, {"error": "denied"}),
        "s500": FakeResponse(500),
        "refused": lambda: httpx.ConnectError("connection refused"),
        "timeout": lambda: httpx.ReadTimeout("timed out"),
        "notjson": FakeResponse(body_error=True),
        "list": FakeResponse(body=["jwt"]),
        "nojwt": FakeResponse(body={"expires_in": 60}),
        "jwtint": FakeResponse(body={"jwt": 5}),
        "jwtnone": FakeResponse(body={"jwt": None}),
        "ttlnone": FakeResponse(body={"jwt": "fresh", "expires_in": None}),
        "ttltext": FakeResponse(body={"jwt": "fresh", "expires_in": "60"}),
        "interrupt": Interrupt,
    }
    aliases = list(routes)
    registry = Registry(
        *(system(a) for a in aliases),
        {"alias": "nokey", "url": "u", "token_endpoint": "/ok"},
        system("nourl", url=True),
        system("noendpoint", token_endpoint=True),
        system("intkey", key=7),
        system("slashkey", key="../escape"),
        system("nulkey", key="a\0b"),
        system("badlock", key=KEY_BAD_LOCK),
        dict(system("inturl"), url=8),
    )
    tm = mod.TokenManager(Store(dict(session), base), registry)
    tm_valid = mod.TokenManager(Store(valid_doc, base), registry)
    tm_stale = mod.TokenManager(Store(stale_doc, base), registry)
    tm_nodoc = mod.TokenManager(Store(None, base), registry)
    tm_expired = mod.TokenManager(
        Store({"session_id": "s", "session_expires_at": past}, base), registry
    )
    tm_loadfail = mod.TokenManager(
        Store(None, base, load_error=lambda: Boom("disk gone")), registry
    )
    tm_savefail = mod.TokenManager(
        Store(dict(session), base, save_error=lambda: OSError(28, "No space left")), registry
    )
    tm_nodir = mod.TokenManager(Store(dict(session), base / "missing-dir"), registry)
    bad_lock_enter = lambda key: RaisingLock(fail_enter=True)  # noqa: E731
    bad_lock_exit = lambda key: RaisingLock(fail_enter=False)  # noqa: E731

    def with_doc(doc: Any) -> Any:
        return mod.TokenManager(Store(doc, base), registry)

    def session_doc(**changes: Any) -> dict:
        doc = dict(session)
        doc.update(changes)
        return {k: v for k, v in doc.items() if v is not KeyError}

    def fetch(tm_: Any, alias: str) -> Callable[[], Any]:
        return lambda: tm_._fetch_token(KEY, "http://stub", "/" + alias)

    def in_swap(
        name: str, value: Any, call: Callable[[], Any], delete: bool = False
    ) -> Callable[[], Any]:
        def run():
            with swapped(mod, name, value, delete):
                return call()

        return run

    tl = mod._get_thread_lock
    lock_type = type(threading.Lock())
    record = {"jwt": "x", "expires_at": future}
    cases: dict[str, list[Case]] = {
        "_get_thread_lock": [
            Case("known key", lambda: tl(KEY), lambda r: type(r) is lock_type),
            Case("by keyword", lambda: tl(key=KEY), lambda r: type(r) is lock_type),
            Case("no argument", lambda: tl(), TypeError),
            Case("two arguments", lambda: tl(KEY, KEY), TypeError),
            Case("unknown keyword", lambda: tl(name=KEY), TypeError),
            Case("None key", lambda: tl(None), TypeError),
            Case("str subclass key", lambda: tl(StrKey(KEY)), TypeError),
            Case(
                "mutex without __enter__",
                in_swap("_thread_locks_mutex", object(), lambda: tl(KEY)),
                AttributeError,
            ),
            Case(
                "registry map missing",
                in_swap("_thread_locks", None, lambda: tl(KEY), delete=True),
                NameError,
            ),
            Case(
                "registry map not a mapping",
                in_swap("_thread_locks", 5, lambda: tl(KEY)),
                TypeError,
            ),
        ],
        "TokenManager": [
            Case(
                "positional", lambda: mod.TokenManager(1, 2), lambda r: type(r) is mod.TokenManager
            ),
            Case(
                "keywords",
                lambda: mod.TokenManager(store=1, registry=2),
                lambda r: type(r) is mod.TokenManager,
            ),
            Case("one argument", lambda: mod.TokenManager(1), TypeError),
            Case("unknown keyword", lambda: mod.TokenManager(1, 2, extra=3), TypeError),
            Case("multiple values", lambda: mod.TokenManager(1, store=2), TypeError),
        ],
        "get_session_id": [
            Case("logged in", tm.get_session_id, is_("sess-leak")),
            Case("private form", tm._get_session_id, is_("sess-leak")),
            Case("no document", tm_nodoc.get_session_id, NotAuthenticatedError),
            Case("empty document", with_doc({}).get_session_id, NotAuthenticatedError),
            Case(
                "empty session id",
                with_doc(session_doc(session_id="")).get_session_id,
                NotAuthenticatedError,
            ),
            Case("expired", tm_expired.get_session_id, NotAuthenticatedError),
            Case(
                "expiry missing",
                with_doc(session_doc(session_expires_at=KeyError)).get_session_id,
                KeyError,
            ),
            Case(
                "expiry not a timestamp",
                with_doc(session_doc(session_expires_at="soon")).get_session_id,
                ValueError,
            ),
            Case(
                "expiry not text",
                with_doc(session_doc(session_expires_at=17)).get_session_id,
                TypeError,
            ),
            Case(
                "expiry without offset",
                with_doc(session_doc(session_expires_at="2999-01-01")).get_session_id,
                is_("sess-leak"),
            ),
            Case(
                "session id not text",
                with_doc(session_doc(session_id=42)).get_session_id,
                TypeError,
            ),
            Case("failing store", tm_loadfail.get_session_id, Boom),
            Case("document without get", with_doc(["x"]).get_session_id, AttributeError),
            Case("extra argument", lambda: tm.get_session_id(1), TypeError),
        ],
        "token_status": [
            Case("valid", lambda: tm.token_status(record), is_("valid")),
            Case(
                "needs refresh", lambda: tm.token_status({"expires_at": soon}), is_("needs_refresh")
            ),
            Case("expired", lambda: tm.token_status({"expires_at": past}), is_("expired")),
            Case("no expiry", lambda: tm.token_status({}), is_("expired")),
            Case("unparsable", lambda: tm.token_status({"expires_at": "tomorrow"}), is_("expired")),
            Case("date only", lambda: tm.token_status({"expires_at": "2999-12-31"}), is_("valid")),
            Case("expiry not text", lambda: tm.token_status({"expires_at": None}), TypeError),
            Case("by keyword", lambda: tm.token_status(token_data=record), is_("valid")),
            Case("not a dict", lambda: tm.token_status([record]), TypeError),
            Case("dict subclass", lambda: tm.token_status(OrderedDict(record)), TypeError),
            Case("no argument", lambda: tm.token_status(), TypeError),
            Case(
                "threshold missing",
                in_swap("REFRESH_THRESHOLD", None, lambda: tm.token_status(record), True),
                NameError,
            ),
        ],
        "_is_valid": [
            Case("valid", lambda: tm._is_valid(record), is_(True)),
            Case("needs refresh", lambda: tm._is_valid({"expires_at": soon}), is_(False)),
            Case("unparsable", lambda: tm._is_valid({"expires_at": ""}), is_(False)),
            Case("expiry not text", lambda: tm._is_valid({"expires_at": 1.5}), TypeError),
            Case("None", lambda: tm._is_valid(None), TypeError),
        ],
        "_fetch_token": [
            Case("ok", fetch(tm, "ok"), is_("fresh")),
            Case("default lifetime", fetch(tm, "default_ttl"), is_("fresh")),
            Case("capped lifetime", fetch(tm, "capped"), is_("fresh")),
            Case("float lifetime", fetch(tm, "float_ttl"), is_("fresh")),
            Case("HTTP 401", fetch(tm, "s401"), TokenFetchError),
            Case("HTTP 500", fetch(tm, "s500"), TokenFetchError),
            Case("connection refused", fetch(tm, "refused"), TokenFetchError),
            Case("timeout", fetch(tm, "timeout"), TokenFetchError),
            Case("body not JSON", fetch(tm, "notjson"), TokenFetchError),
            Case("body not a mapping", fetch(tm, "list"), TokenFetchError),
            Case("no jwt", fetch(tm, "nojwt"), TokenFetchError),
            Case("jwt a number", fetch(tm, "jwtint"), TokenFetchError),
            # Saved and returned as None, or refused before the save: both keep the caller safe.
            Case("jwt null", fetch(tm, "jwtnone"), (TokenFetchError, lambda r: r is None)),
            Case("lifetime null", fetch(tm, "ttlnone"), TokenFetchError),
            Case("lifetime text", fetch(tm, "ttltext"), TokenFetchError),
            Case("interrupt", fetch(tm, "interrupt"), Interrupt),
            Case("failing store", fetch(tm_savefail, "ok"), TokenFetchError),
            Case("not logged in", fetch(tm_nodoc, "ok"), NotAuthenticatedError),
            Case("key not text", lambda: tm._fetch_token(1, "u", "/ok"), TypeError),
            Case("two arguments", lambda: tm._fetch_token(KEY, "u"), TypeError),
            Case("httpx missing", in_swap("httpx", None, fetch(tm, "ok"), delete=True), NameError),
        ],
        "get_token": [
            Case("valid cached", lambda: tm_valid.get_token("ok"), is_("cached")),
            Case("stale, fetched", lambda: tm_stale.get_token("ok"), is_("fresh")),
            Case("nothing stored, fetched", lambda: tm.get_token("default_ttl"), is_("fresh")),
            Case(
                "no document, not logged in",
                lambda: tm_nodoc.get_token("ok"),
                NotAuthenticatedError,
            ),
            Case("HTTP 401", lambda: tm.get_token("s401"), TokenFetchError),
            Case("dropped", lambda: tm.get_token("refused"), TokenFetchError),
            Case("no jwt", lambda: tm.get_token("nojwt"), TokenFetchError),
            Case("interrupt", lambda: tm.get_token("interrupt"), Interrupt),
            Case("failing store load", lambda: tm_loadfail.get_token("ok"), Boom),
            Case("failing store save", lambda: tm_savefail.get_token("ok"), TokenFetchError),
            Case("unknown alias", lambda: tm.get_token("nope"), Boom),
            Case("record without system_key", lambda: tm.get_token("nokey"), KeyError),
            Case("record without url", lambda: tm.get_token("nourl"), KeyError),
            Case("record without endpoint", lambda: tm.get_token("noendpoint"), KeyError),
            Case("system key not text", lambda: tm.get_token("intkey"), TypeError),
            Case("url not text", lambda: tm.get_token("inturl"), TypeError),
            Case("key with a slash", lambda: tm.get_token("slashkey"), ValueError),
            Case("key with NUL", lambda: tm.get_token("nulkey"), ValueError),
            Case("base_dir missing", lambda: tm_nodir.get_token("ok"), FileNotFoundError),
            Case(
                "thread lock enter fails",
                in_swap("_get_thread_lock", bad_lock_enter, lambda: tm.get_token("badlock")),
                Boom,
            ),
            Case(
                "thread lock exit fails",
                in_swap("_get_thread_lock", bad_lock_exit, lambda: tm_valid.get_token("ok")),
                Boom,
            ),
            Case(
                "flock fails",
                in_swap("fcntl", failing_flock("ex"), lambda: tm.get_token("ok")),
                OSError,
            ),
            Case(
                "unlock fails",
                in_swap("fcntl", failing_flock("un"), lambda: tm.get_token("ok")),
                OSError,
            ),
            Case(
                "no file locks",
                in_swap("_FCNTL_AVAILABLE", False, lambda: tm.get_token("ok")),
                is_("fresh"),
            ),
            Case("alias not text", lambda: tm.get_token(b"ok"), TypeError),
            Case("unknown keyword", lambda: tm.get_token(name="ok"), TypeError),
        ],
        "check_token": [
            Case(
                "valid",
                lambda: tm_valid.check_token("ok"),
                lambda r: r["valid"] is True and r["expires_in"] > 0,
            ),
            Case("stale", lambda: tm_stale.check_token("ok"), lambda r: r["valid"] is True),
            Case(
                "nothing stored",
                lambda: tm.check_token("ok"),
                is_({"valid": False, "expires_in": 0}),
            ),
            Case(
                "no document",
                lambda: tm_nodoc.check_token("ok"),
                is_({"valid": False, "expires_in": 0}),
            ),
            Case(
                "no expiry",
                lambda: with_doc(dict(session, tokens={KEY: {"jwt": "x"}})).check_token("ok"),
                is_({"valid": False, "expires_in": 0}),
            ),
            Case(
                "unparsable expiry",
                lambda: with_doc(dict(session, tokens={KEY: {"expires_at": "x"}})).check_token(
                    "ok"
                ),
                is_({"valid": False, "expires_in": 0}),
            ),
            Case(
                "expiry not text",
                lambda: with_doc(dict(session, tokens={KEY: {"expires_at": 3}})).check_token("ok"),
                TypeError,
            ),
            Case(
                "tokens null",
                lambda: with_doc(dict(session, tokens=None)).check_token("ok"),
                AttributeError,
            ),
            Case("failing store", lambda: tm_loadfail.check_token("ok"), Boom),
            Case("unknown alias", lambda: tm.check_token("nope"), Boom),
            Case("record without system_key", lambda: tm.check_token("nokey"), KeyError),
            Case("alias None", lambda: tm.check_token(None), TypeError),
        ],
        "refresh_token": [
            Case("ok", lambda: tm_valid.refresh_token("ok"), is_("fresh")),
            Case("HTTP 500", lambda: tm.refresh_token("s500"), TokenFetchError),
            Case("record without endpoint", lambda: tm.refresh_token("noendpoint"), KeyError),
            Case("unknown alias", lambda: tm.refresh_token("nope"), Boom),
            Case("failing store", lambda: tm_savefail.refresh_token("ok"), TokenFetchError),
            Case("not logged in", lambda: tm_expired.refresh_token("ok"), NotAuthenticatedError),
            Case("alias a dict", lambda: tm.refresh_token({}), TypeError),
        ],
        "refresh_all": [
            Case(
                "mixed outcomes",
                lambda: mod.TokenManager(
                    tm._store,
                    Registry(*(r for a, r in registry.records.items() if a != "interrupt")),
                ).refresh_all(),
                lambda r: r["ok"] == "ok" and r["s401"].startswith(texts.refresh_failed("")),
            ),
            Case(
                "empty registry",
                lambda: mod.TokenManager(tm._store, Registry()).refresh_all(),
                is_({}),
            ),
            Case(
                "record without alias",
                lambda: mod.TokenManager(
                    tm._store, Registry({"system_key": KEY, "url": "u", "token_endpoint": "/ok"})
                ).refresh_all(),
                KeyError,
            ),
            Case(
                "interrupt",
                lambda: mod.TokenManager(
                    tm._store, Registry(registry.records["interrupt"])
                ).refresh_all(),
                Interrupt,
            ),
            Case(
                "list_all fails",
                lambda: mod.TokenManager(
                    tm._store, types.SimpleNamespace(list_all=lambda: 1 / 0)
                ).refresh_all(),
                ZeroDivisionError,
            ),
            Case(
                "not logged in",
                lambda: tm_nodoc.refresh_all(),
                lambda r: (
                    r["ok"] == texts.refresh_failed(texts.NOT_LOGGED_IN)
                    and all(v.startswith(texts.refresh_failed("")) for v in r.values())
                ),
            ),
            Case("extra argument", lambda: tm.refresh_all(1), TypeError),
        ],
        "get_token_by_session": [
            Case("ok", lambda: tm_nodoc.get_token_by_session("s", "ok"), is_("fresh")),
            Case(
                "by keyword",
                lambda: tm.get_token_by_session(alias="ok", session_id="s"),
                is_("fresh"),
            ),
            Case("HTTP 401", lambda: tm.get_token_by_session("s", "s401"), TokenFetchError),
            Case(
                "connection refused",
                lambda: tm.get_token_by_session("s", "refused"),
                TokenFetchError,
            ),
            Case("body not JSON", lambda: tm.get_token_by_session("s", "notjson"), TokenFetchError),
            Case("no jwt", lambda: tm.get_token_by_session("s", "nojwt"), TokenFetchError),
            Case("jwt a number", lambda: tm.get_token_by_session("s", "jwtint"), TokenFetchError),
            Case(
                "record without url", lambda: tm.get_token_by_session("s", "nourl"), TokenFetchError
            ),
            Case("url a number", lambda: tm.get_token_by_session("s", "inturl"), TokenFetchError),
            Case("interrupt", lambda: tm.get_token_by_session("s", "interrupt"), Interrupt),
            Case("unknown alias", lambda: tm.get_token_by_session("s", "nope"), Boom),
            Case("session id None", lambda: tm.get_token_by_session(None, "ok"), TypeError),
            Case("one argument", lambda: tm.get_token_by_session(alias="ok"), TypeError),
        ],
    }
    return cases, routes


def memory() -> tuple[int, int]:
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks(), psutil.Process().memory_info().rss


def check_no_growth(label: str, cases: list[Case], rounds: int) -> None:
    """Runs every case ``rounds`` times after a warm-up, in two equal windows, and checks that
    the process did not grow. A leak grows it in both windows. A one-time step (the allocator
    mapping one more arena, another test's thread touching a page) shows in one window only,
    so the resident set is judged by the smaller of the two: that is as sensitive to a leak
    as judging the whole run by twice the limit."""
    for _ in range(WARMUP):
        for case in cases:
            case.run()
    marks = [memory()]
    for _ in range(2):
        for _ in range(rounds // 2):
            for case in cases:
                case.run()
        marks.append(memory())
    if SANITIZED:
        return
    calls = rounds * len(cases)
    blocks = marks[-1][0] - marks[0][0]
    assert blocks <= MAX_BLOCK_GROWTH, f"{label}: {blocks} more blocks after {calls} calls"
    rss = [after[1] - before[1] for before, after in zip(marks, marks[1:])]
    assert min(rss) <= MAX_RSS_GROWTH // 2, (
        f"{label}: resident set grew by {rss[0]} and {rss[1]} bytes in two runs of {calls // 2} calls"
    )


OPERATIONS = [
    "_get_thread_lock",
    "TokenManager",
    "get_session_id",
    "token_status",
    "_is_valid",
    "_fetch_token",
    "get_token",
    "check_token",
    "refresh_token",
    "refresh_all",
    "get_token_by_session",
]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operation_does_not_leak(tm_mod, tmp_path, monkeypatch, operation, assert_locks_free):
    cases, routes = build(tm_mod, tmp_path)
    monkeypatch.setattr(tm_mod, "httpx", stub_httpx(routes))
    check_no_growth(operation, cases[operation], ROUNDS)
    # Every failure path gave back what it held.
    assert_locks_free(tm_mod, KEY)
    assert not tm_mod._thread_locks_mutex.locked()
    assert not any(open_fds_to(p) for p in tmp_path.glob(".lock_*"))


@pytest.fixture
def real_backend(token_server):
    server = token_server
    server.reply("/ok", body=lambda n: {"jwt": f"jwt-{n}", "expires_in": 1})
    server.reply("/s401", status=401, body={"error": "denied"})
    server.reply("/s500", status=500, body={"error": "down"})
    server.reply("/drop", drop=True)
    server.reply("/notjson", raw=b"<html>", content_type="text/html")
    server.reply("/nojwt", body={"expires_in": 5})
    return server


REAL_ROUNDS = 5 if SANITIZED else 15


def module_blocks(snapshot: tracemalloc.Snapshot) -> int:
    """Live blocks allocated while this file's code was the innermost Python frame: objects
    made by the native module itself (or by builtins it calls), not by the HTTP client."""
    only_here = snapshot.filter_traces([tracemalloc.Filter(True, __file__)])
    return sum(stat.count for stat in only_here.statistics("filename"))


@not_under_emulation(
    "the emulator's own resident set grows by tens of MiB over this loop, hiding the module's"
)
def test_real_server_paths_do_not_leak(tm_mod, tmp_path, real_backend, monkeypatch):
    """Each round: get_token, _fetch_token and get_token_by_session on six systems (200, 401,
    500, a dropped connection, a body that is not JSON, a body without "jwt"), then refresh_all.

    The HTTP client's own allocations vary from request to request, so only the blocks that
    the module allocated are counted, with tracemalloc. The lock-file layer is switched off
    here: the host's open() leaves a few small blocks behind under tracemalloc whoever calls
    it (a plain Python loop of open and flock does the same), and that layer's leaks are
    measured by the stubbed get_token loop above."""
    monkeypatch.setattr(tm_mod, "_FCNTL_AVAILABLE", False)
    session = {"session_id": "sess-real", "session_expires_at": utc_in(86400)}
    endpoints = ["/ok", "/s401", "/s500", "/drop", "/notjson", "/nojwt"]
    systems = [
        {
            "alias": e[1:],
            "system_key": "leak-real" + e.replace("/", "-"),
            "url": real_backend.url,
            "token_endpoint": e,
        }
        for e in endpoints
    ]
    store = Store(dict(session), tmp_path)
    tm = tm_mod.TokenManager(store, Registry(*systems))

    def round_() -> int:
        calls = 0
        for s in systems:
            ok = s["token_endpoint"] == "/ok"
            for call in (
                lambda: tm.get_token(s["alias"]),
                lambda: tm.get_token_by_session("s", s["alias"]),
                lambda: tm._fetch_token(s["system_key"], s["url"], s["token_endpoint"]),
            ):
                calls += 1
                if ok:
                    assert call().startswith("jwt-")
                else:
                    with pytest.raises(TokenFetchError):
                        call()
        result = tm.refresh_all()
        assert [v == "ok" for v in result.values()] == [e == "/ok" for e in endpoints]
        with real_backend._cond:  # the server's own record of requests is not ours to measure
            real_backend.requests.clear()
        return calls + 1

    for _ in range(3):
        round_()
    rss_before = psutil.Process().memory_info().rss
    tracemalloc.start(1)
    try:
        round_()
        gc.collect()
        before = module_blocks(tracemalloc.take_snapshot())
        calls = sum(round_() for _ in range(REAL_ROUNDS))
        gc.collect()
        after = module_blocks(tracemalloc.take_snapshot())
    finally:
        tracemalloc.stop()
    assert after - before <= 10, f"the module kept {after - before} more blocks after {calls} calls"
    if not SANITIZED:
        assert psutil.Process().memory_info().rss - rss_before <= 4 * MAX_RSS_GROWTH
    assert store.saves == 3 * (REAL_ROUNDS + 4)  # get_token, _fetch_token and refresh_all of /ok
    for s in systems:
        assert thread_lock_free(tm_mod, s["system_key"])


def test_file_identity_does_not_leak(tmp_path):
    fileid = pytest.importorskip("trevix.auth._fileid")
    present = tmp_path / "credentials.json"
    present.write_text("{}")
    os.utime(present, ns=(0, 10**19 + 1))  # beyond int64 nanoseconds: the slow arithmetic
    cases = [
        Case("ok", lambda: fileid.identity(str(present)), lambda r: len(r) == 4),
        Case("path object", lambda: fileid.identity(present), lambda r: len(r) == 4),
        Case("missing", lambda: fileid.identity(str(tmp_path / "missing")), FileNotFoundError),
        Case("nul", lambda: fileid.identity("a\0b"), ValueError),
        Case("not a path", lambda: fileid.identity(None), TypeError),
    ]
    check_no_growth("identity", cases, ROUNDS * 4)
