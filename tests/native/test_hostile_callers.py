"""Callers the module follows exactly as the host would: a frozen clock, system keys whose text
form is not their characters, except clauses whose classes are rebound."""

from __future__ import annotations

import builtins
import threading
from datetime import datetime, timedelta, timezone

import httpx
import pytest

from trevix.auth.exceptions import TokenFetchError
from trevix_memory import MemoryRegistry, MemoryStore, make_session, unique_key

FROZEN = datetime(2020, 1, 1, tzinfo=timezone.utc)
CANNOT_CATCH = "catching classes that do not inherit from BaseException is not allowed"


def frozen_at(seconds: float) -> str:
    return (FROZEN + timedelta(seconds=seconds)).isoformat()


def frozen_clock(library: str):
    if library == "time_machine":  # replaces the C function behind datetime.now
        import time_machine

        return time_machine.travel(FROZEN, tick=False)
    import freezegun  # rebinds the names that refer to datetime in every module

    return freezegun.freeze_time(FROZEN)


@pytest.mark.parametrize("library", ["time_machine", "freezegun"])
def test_a_frozen_clock_is_the_current_instant(tm_module, tmp_path, library):
    key = unique_key()
    store = MemoryStore(
        {
            "session_id": "s",
            "session_expires_at": frozen_at(3600),
            "tokens": {key: {"jwt": "cached", "expires_at": frozen_at(3600)}},
        },
        tmp_path,
    )
    registry = MemoryRegistry(
        [{"alias": "m", "system_key": key, "url": "http://127.0.0.1:9", "token_endpoint": "/t"}]
    )
    tm = tm_module.TokenManager(store, registry)
    with frozen_clock(library):
        seen = (
            tm.get_token("m"),
            tm.check_token("m"),
            tm.get_session_id(),
            tm.token_status({"expires_at": frozen_at(200)}),
        )
    assert seen == ("cached", {"valid": True, "expires_in": 3600}, "s", "needs_refresh")
    # Back on the real clock, years later, everything has expired.
    assert tm.check_token("m") == {"valid": False, "expires_in": 0}
    assert tm.token_status({"expires_at": frozen_at(200)}) == "expired"


class TextForm:
    """A system key whose text form is not what it shows."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __format__(self, spec: str) -> str:
        return self.text

    __str__ = __repr__ = lambda self: self.text


class FormatsElsewhere(str):
    def __format__(self, spec: str) -> str:
        return "x/../../escape"


@pytest.mark.parametrize(
    ("key", "refused"),
    [
        (TextForm("x/../../escape"), "'x/../../escape'"),
        (TextForm("x\0y"), "'x\\x00y'"),
        (FormatsElsewhere("plain"), "'x/../../escape'"),
    ],
    ids=["object", "nul", "str-subclass"],
)
def test_lock_file_name_is_checked_on_the_text_it_is_made_of(
    tm_module, tmp_path, monkeypatch, key, refused
):
    # With the lock registry rebound to take any key, the lock file's name is built from the
    # key's text form; "base_dir/.lock_x/../../escape" would truncate a file outside base_dir.
    # The refusal quotes that text, not the key's repr.
    monkeypatch.setattr(tm_module, "_get_thread_lock", lambda key: threading.Lock())
    home = tmp_path / "a" / "home"
    (home / ".lock_x").mkdir(parents=True)
    victim = tmp_path / "a" / "escape"
    victim.write_text("keep")
    before = sorted(tmp_path.rglob("*"))
    store = MemoryStore(make_session(), home)
    registry = MemoryRegistry(
        [{"alias": "m", "system_key": key, "url": "http://127.0.0.1:9", "token_endpoint": "/t"}]
    )

    with pytest.raises(ValueError) as refusal:
        tm_module.TokenManager(store, registry).get_token("m")

    assert str(refusal.value) == (
        f"system key {refused} cannot name a lock file: it contains a path separator or NUL"
    )
    assert victim.read_text() == "keep"
    assert sorted(tmp_path.rglob("*")) == before
    assert store.saves == []


def _fails_with_status(tm, token_server):
    token_server.reply("/m/token", status=500)
    return tm.refresh_token("m")


def _fails_to_connect(tm, token_server):
    tm._registry.systems[0]["url"] = "http://127.0.0.1:9"
    return tm.refresh_token("m")


def _refresh_all_fails(tm, token_server):
    token_server.reply("/m/token", status=500)
    return tm.refresh_all()


# (where the name is rebound, the name, what then fails and is caught)
REBOUND = {
    "HTTPStatusError, rejected reply": ("httpx", "HTTPStatusError", _fails_with_status),
    "Exception, refused connection": ("module", "Exception", _fails_to_connect),
    "Exception, refresh_all": ("module", "Exception", _refresh_all_fails),
    "KeyError, no expiry": ("module", "KeyError", lambda tm, _: tm.token_status({})),
    "ValueError, bad expiry": (
        "module",
        "ValueError",
        lambda tm, _: tm.token_status({"expires_at": "soon"}),
    ),
    "KeyError, check_token": ("module", "KeyError", lambda tm, _: tm.check_token("m")),
}


@pytest.mark.parametrize(("where", "name", "fail"), REBOUND.values(), ids=REBOUND.keys())
def test_except_clause_with_a_class_that_is_no_exception(
    tm_module, token_server, tmp_path, monkeypatch, where, name, fail
):
    # The host raises TypeError when an exception reaches an except clause whose class does not
    # derive from BaseException, with that exception as the TypeError's context.
    key = unique_key()
    store = MemoryStore(dict(make_session(), tokens={key: {"jwt": "j"}}), tmp_path)
    registry = MemoryRegistry(
        [{"alias": "m", "system_key": key, "url": token_server.url, "token_endpoint": "/m/token"}]
    )
    tm = tm_module.TokenManager(store, registry)
    monkeypatch.setattr(
        httpx if where == "httpx" else tm_module, name, "not a class", raising=False
    )

    with pytest.raises(TypeError, match=f"^{CANNOT_CATCH}$") as caught:
        fail(tm, token_server)

    # refresh_all's own clause meets the TokenFetchError of _fetch_token.
    assert isinstance(
        caught.value.__context__, (httpx.HTTPError, KeyError, ValueError, TokenFetchError)
    )
    assert store.saves == []


class StatusErr(Exception):
    pass


# (where the name is rebound, the name, its new value as a function of the original class, what
# then fails, the exception that comes out and the start of its message); the host accepts a
# tuple of exception classes where an except clause names one object, and nothing nested or
# unlike a class inside it.
TUPLES = {
    "HTTPStatusError, a tuple": (
        "httpx",
        "HTTPStatusError",
        lambda cls: (KeyError, cls),
        _fails_with_status,
        TokenFetchError,
        "获取 {key} JWT 失败: 500",
    ),
    "HTTPStatusError, a tuple it is not in": (
        "httpx",
        "HTTPStatusError",
        lambda cls: (KeyError, StatusErr),
        _fails_with_status,
        TokenFetchError,
        "获取 {key} JWT 异常: ",
    ),
    "HTTPStatusError, an empty tuple": (
        "httpx",
        "HTTPStatusError",
        lambda cls: (),
        _fails_with_status,
        TokenFetchError,
        "获取 {key} JWT 异常: ",
    ),
    "Exception, a tuple": (
        "module",
        "Exception",
        lambda cls: (StatusErr, cls),
        _fails_to_connect,
        TokenFetchError,
        "获取 {key} JWT 异常: ",
    ),
    "Exception, a tuple, refresh_all": (
        "module",
        "Exception",
        lambda cls: (StatusErr, cls),
        _refresh_all_fails,
        None,
        "",
    ),
    "HTTPStatusError, a nested tuple": (
        "httpx",
        "HTTPStatusError",
        lambda cls: (KeyError, (cls,)),
        _fails_with_status,
        TypeError,
        CANNOT_CATCH,
    ),
    "HTTPStatusError, a tuple with no class": (
        "httpx",
        "HTTPStatusError",
        lambda cls: (cls, "not a class"),
        _fails_with_status,
        TypeError,
        CANNOT_CATCH,
    ),
    "KeyError, a tuple inside the clause's own": (
        "module",
        "KeyError",
        lambda cls: (cls, StatusErr),
        lambda tm, _: tm.token_status({}),
        TypeError,
        CANNOT_CATCH,
    ),
}


@pytest.mark.parametrize(
    ("where", "name", "rebind", "fail", "raised", "message"), TUPLES.values(), ids=TUPLES.keys()
)
def test_except_clause_with_a_tuple_of_classes(
    tm_module, token_server, tmp_path, monkeypatch, where, name, rebind, fail, raised, message
):
    key = unique_key()
    store = MemoryStore(dict(make_session(), tokens={key: {"jwt": "j"}}), tmp_path)
    registry = MemoryRegistry(
        [{"alias": "m", "system_key": key, "url": token_server.url, "token_endpoint": "/m/token"}]
    )
    tm = tm_module.TokenManager(store, registry)
    owner = httpx if where == "httpx" else tm_module
    original = getattr(owner, name, None) or getattr(builtins, name)
    monkeypatch.setattr(owner, name, rebind(original), raising=False)

    if raised is None:  # refresh_all records the failure it caught
        assert fail(tm, token_server) == {"m": f"失败: 获取 {key} JWT 失败: 500"}
    else:
        with pytest.raises(raised) as caught:
            fail(tm, token_server)
        assert str(caught.value).startswith(message.format(key=key))
    assert store.saves == []
