"""Security of the credentials and of the token manager around them.

- The credentials file is 0600 and the home 0700, also under a umask that would allow more.
- No secret (session id, JWT) appears in any exception message (the whole chain), log
  record or repr, on success and failure paths alike; the command line prints none either.
- The system key cannot steer the lock file's path out of base_dir.
- Session ids are never taken from command-line arguments.
"""

from __future__ import annotations

import json
import logging
import os
import stat
import subprocess
import sys
import traceback
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest

from trevix.auth import CredentialStore, SystemRegistry
from trevix.auth.registry import RegistryError
from trevix_fakes import LeanRegistry
from trevix_locks import thread_lock_free
from trevix_memory import unique_key

SECRET_SESSION = "sess-S3CRET-7d41c0e9a2"
SECRET_JWT = "eyJhbGciOiJIUzI1NiJ9.eyJTM0NSRVQiOiJqd3QifQ.S3CRET-sig-5b9e"
SECRETS = (SECRET_SESSION, SECRET_JWT, "S3CRET")


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def in_an_hour() -> datetime:
    return datetime.now(timezone.utc) + timedelta(hours=1)


@pytest.fixture
def loose_umask():
    old = os.umask(0)
    try:
        yield
    finally:
        os.umask(old)


# ---------------------------------------------------------------------------
# File modes
# ---------------------------------------------------------------------------


def test_home_and_credentials_are_private_under_a_loose_umask(
    tm_mod, tmp_path, token_server, loose_umask
):
    home = tmp_path / "deep" / "home"
    store = CredentialStore(home)
    assert mode(home) == 0o700
    store.save_session(SECRET_SESSION, in_an_hour())
    assert mode(store.path) == 0o600
    # A token saved through the module's fetch replaces the file: still 0600.
    token_server.reply("/a/token", body={"jwt": SECRET_JWT, "expires_in": 600})
    key = unique_key("perm")
    registry = SystemRegistry(
        [{"alias": "a", "system_key": key, "url": token_server.url, "token_endpoint": "/a/token"}]
    )
    assert tm_mod.TokenManager(store, registry).get_token("a") == SECRET_JWT
    assert mode(store.path) == 0o600
    # Whatever else lands in the home is out of other users' reach through the 0700 home;
    # the module's lock files are empty.
    assert (home / f".lock_{key}").stat().st_size == 0
    for p in home.iterdir():
        if p.name.startswith("credentials.json"):
            assert mode(p) == 0o600, p.name
    assert mode(home) == 0o700


def test_a_loose_credentials_file_is_tightened_by_the_next_save(tmp_path, loose_umask):
    home = tmp_path / "home"
    store = CredentialStore(home)
    store.path.write_text(
        json.dumps({"session_id": "old", "session_expires_at": in_an_hour().isoformat()})
    )
    os.chmod(store.path, 0o666)
    store.save_session(SECRET_SESSION, in_an_hour())
    assert mode(store.path) == 0o600
    assert store.load()["session_id"] == SECRET_SESSION


def test_an_existing_home_open_to_others_is_closed_before_use(
    tm_mod, tmp_path, token_server, caplog
):
    # In a home others can write to, a planted link named like a lock file would make the
    # next open(..., "w") truncate whatever it points to.
    home = tmp_path / "home"
    home.mkdir()
    os.chmod(home, 0o777)
    victim = tmp_path / "victim"
    victim.write_text("precious")
    with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
        store = CredentialStore(home)
    assert mode(home) == 0o700
    assert any("now 0700" in r.getMessage() for r in caplog.records)
    # The store is usable and writes only inside the closed home.
    store.save_session(SECRET_SESSION, in_an_hour())
    token_server.reply("/t", body={"jwt": "j", "expires_in": 600})
    key = unique_key()
    registry = SystemRegistry(
        [{"alias": "a", "system_key": key, "url": token_server.url, "token_endpoint": "/t"}]
    )
    assert tm_mod.TokenManager(store, registry).get_token("a") == "j"
    assert victim.read_text() == "precious"


# ---------------------------------------------------------------------------
# No secret in exceptions, log records or reprs
# ---------------------------------------------------------------------------


def exception_texts(exc: BaseException) -> list[str]:
    """Message, repr and formatted traceback of an exception and of every one in its chain."""
    texts, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        texts += [str(exc), repr(exc), *map(repr, exc.args)]
        exc = exc.__cause__ or exc.__context__
    return texts


class Capture(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.texts: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.texts.append(record.getMessage())
        self.texts.append(repr(record.args))
        if record.exc_info:
            self.texts.append("".join(traceback.format_exception(*record.exc_info)))


@pytest.fixture
def captured_logs():
    handler = Capture()
    root = logging.getLogger()
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)


def assert_no_secret(texts: list[str], where: str) -> None:
    for text in texts:
        for secret in SECRETS:
            assert secret not in text, f"secret in {where}: {text[:300]!r}"


# Replies of the token endpoint, each with the JWT or session id somewhere near the failure.
REPLIES = {
    "/ok": dict(body={"jwt": SECRET_JWT, "expires_in": 600}),
    "/denied": dict(status=401, body={"error": "bad session", "session_id": SECRET_SESSION}),
    "/down": dict(status=503, body={"jwt": SECRET_JWT}),
    "/notjson": dict(raw=f"<html>{SECRET_JWT}</html>".encode(), content_type="text/html"),
    "/truncated": dict(raw=f'{{"jwt": "{SECRET_JWT}'.encode()),
    "/nojwt": dict(body={"token": SECRET_JWT}),
    "/jwtdict": dict(body={"jwt": {"value": SECRET_JWT}}),
    "/badttl": dict(body={"jwt": SECRET_JWT, "expires_in": SECRET_JWT}),
    "/drop": dict(drop=True),
}


def test_no_secret_in_exceptions_logs_or_reprs(tm_mod, tmp_path, token_server, captured_logs):
    for path, reply in REPLIES.items():
        token_server.reply(path, **reply)
    records = [
        {
            "alias": p.strip("/"),
            "system_key": unique_key("sec"),
            "url": token_server.url,
            "token_endpoint": p,
        }
        for p in REPLIES
    ]
    registry = SystemRegistry(records)
    home = tmp_path / "home"
    store = CredentialStore(home)
    store.save_session(SECRET_SESSION, in_an_hour())
    tm = tm_mod.TokenManager(store, registry)
    expired = CredentialStore(tmp_path / "expired")
    expired.save_session(SECRET_SESSION, datetime.now(timezone.utc) - timedelta(seconds=5))
    tm_expired = tm_mod.TokenManager(expired, registry)
    tm_nologin = tm_mod.TokenManager(CredentialStore(tmp_path / "nologin"), registry)

    class FailingStore(CredentialStore):
        def save_token(self, system_key, jwt, expires_in):
            raise OSError(28, "No space left on device")

    failing = FailingStore(home)
    tm_failing = tm_mod.TokenManager(failing, registry)
    bad_doc_store = CredentialStore(tmp_path / "baddoc")
    bad_doc_store.save_session(SECRET_SESSION, in_an_hour())

    calls: list[tuple[str, Callable[[], Any]]] = []
    for rec in records:
        a = rec["alias"]
        calls += [
            (f"get_token {a}", lambda a=a: tm.get_token(a)),
            (f"refresh_token {a}", lambda a=a: tm.refresh_token(a)),
            (f"get_token_by_session {a}", lambda a=a: tm.get_token_by_session(SECRET_SESSION, a)),
            (
                f"_fetch_token {a}",
                lambda rec=rec: tm._fetch_token(
                    rec["system_key"], rec["url"], rec["token_endpoint"]
                ),
            ),
            (f"check_token {a}", lambda a=a: tm.check_token(a)),
            (f"failing store {a}", lambda a=a: tm_failing.refresh_token(a)),
            (f"expired session {a}", lambda a=a: tm_expired.get_token(a)),
            (f"no login {a}", lambda a=a: tm_nologin.refresh_token(a)),
        ]
    calls += [
        ("refresh_all", tm.refresh_all),
        ("refresh_all, expired", tm_expired.refresh_all),
        ("get_session_id", tm.get_session_id),
        ("unknown alias", lambda: tm.get_token("nope")),
        (
            "secret as alias",
            lambda: tm.get_token_by_session(SECRET_SESSION, SECRET_SESSION.encode()),
        ),
        ("session id bytes", lambda: tm.get_token_by_session(SECRET_SESSION.encode(), "ok")),
        (
            "token record, bad expiry",
            lambda: tm.token_status({"jwt": SECRET_JWT, "expires_at": 17}),
        ),
        ("token record, secret expiry", lambda: tm.check_token("ok")),
        (
            "session id not text",
            lambda: tm_mod.TokenManager(
                type(
                    "S",
                    (),
                    {
                        "load": lambda self: {
                            "session_id": [SECRET_SESSION],
                            "session_expires_at": in_an_hour().isoformat(),
                        }
                    },
                )(),
                registry,
            ).get_session_id(),
        ),
        (
            "session expiry unreadable",
            lambda: tm_mod.TokenManager(
                type(
                    "S",
                    (),
                    {"load": lambda self: {"session_id": SECRET_SESSION, "session_expires_at": 5}},
                )(),
                registry,
            ).get_session_id(),
        ),
        (
            "stored jwt not text",
            lambda: tm_mod.TokenManager(
                type(
                    "S",
                    (),
                    {
                        "base_dir": home,
                        "load": lambda self: {
                            "session_id": SECRET_SESSION,
                            "session_expires_at": in_an_hour().isoformat(),
                            "tokens": {
                                records[0]["system_key"]: {
                                    "jwt": [SECRET_JWT],
                                    "expires_at": in_an_hour().isoformat(),
                                }
                            },
                        },
                    },
                )(),
                registry,
            ).get_token("ok"),
        ),
    ]

    outcomes: dict[str, str] = {}
    texts: list[str] = []
    for name, call in calls:
        try:
            result = call()
        except Exception as exc:  # every failure path is what is scanned here
            outcomes[name] = type(exc).__name__
            texts += exception_texts(exc)
            texts.append("".join(traceback.format_exception(type(exc), exc, exc.__traceback__)))
        else:
            outcomes[name] = "ok"
            if isinstance(result, dict):
                texts += [repr(result)]
    # The failure paths were really taken.
    assert outcomes["get_token denied"] == outcomes["refresh_token drop"] == "TokenFetchError"
    assert outcomes["get_token_by_session notjson"] == "TokenFetchError"
    assert outcomes["expired session ok"] == outcomes["no login ok"] == "NotAuthenticatedError"
    assert outcomes["failing store ok"] == "TokenFetchError"
    assert outcomes["get_token ok"] == "ok"
    assert_no_secret(texts, "an exception or result")
    assert_no_secret(captured_logs.texts, "a log record")
    assert captured_logs.texts, "the HTTP client logs its requests: the capture must see them"
    reprs = [
        repr(tm),
        repr(store),
        repr(registry),
        repr(tm.__dict__),
        repr(failing),
        repr(tm_mod.TokenManager),
    ]
    reprs += [repr(getattr(tm, n)) for n in dir(tm) if not n.startswith("__")]
    reprs += [repr(v) for k, v in vars(tm_mod).items() if not k.startswith("__")]
    assert_no_secret(reprs, "a repr")


# ---------------------------------------------------------------------------
# The system key and the lock file path
# ---------------------------------------------------------------------------


def tree(root: Path) -> dict[str, bytes | None]:
    return {
        str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
        for p in sorted(root.rglob("*"))
    }


@pytest.mark.parametrize(
    "key",
    [
        "/../../victim.txt",  # with a ".lock_" directory in base_dir this names a file above it
        "/../../escaped",
        "../escape",
        "a/b",
        "/etc/passwd",
        "nul\0byte",
        "/",
    ],
)
def test_system_key_cannot_steer_the_lock_file_path(tm_mod, tmp_path, token_server, key):
    home = tmp_path / "home"
    store = CredentialStore(home)
    store.save_session(SECRET_SESSION, in_an_hour())
    (home / ".lock_").mkdir()  # would make ".lock_/../.." resolve above base_dir
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    before = tree(tmp_path)
    # The registry refuses such keys; a registry of another make may not.
    with pytest.raises(RegistryError):
        SystemRegistry(
            [{"alias": "x", "system_key": key, "url": token_server.url, "token_endpoint": "/x"}]
        )

    registry = LeanRegistry(
        {"alias": "x", "system_key": key, "url": token_server.url, "token_endpoint": "/x"}
    )
    tm = tm_mod.TokenManager(store, registry)
    with pytest.raises(ValueError):
        tm.get_token("x")
    assert tree(tmp_path) == before  # nothing created, emptied or moved, inside or outside
    assert victim.read_text() == "precious"
    assert token_server.count() == 0
    assert thread_lock_free(tm_mod, key)


@pytest.mark.parametrize("key", [".", "..", "...", "a\\b", " ", "ключ"])
def test_odd_but_harmless_keys_stay_inside_base_dir(tm_mod, tmp_path, token_server, key):
    home = tmp_path / "home"
    store = CredentialStore(home)
    store.save_session(SECRET_SESSION, in_an_hour())

    registry = LeanRegistry(
        {"alias": "x", "system_key": key, "url": token_server.url, "token_endpoint": "/x"}
    )
    assert tm_mod.TokenManager(store, registry).get_token("x").startswith("jwt-")
    lock_files = [p for p in tmp_path.rglob(".lock_*")]
    assert lock_files == [home / f".lock_{key}"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


# ---------------------------------------------------------------------------
# The command line
# ---------------------------------------------------------------------------


def trevix_cli():
    try:
        from trevix import cli
    except ImportError:  # pragma: no cover - not written yet
        pytest.skip("trevix.cli not available")
    return cli


def all_parsers(parser) -> list:
    import argparse

    found = [parser]
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                found += all_parsers(sub)
    return found


def test_login_takes_no_session_id_from_the_command_line():
    cli = trevix_cli()
    parser = cli.build_parser()
    login = (
        parser._subparsers._group_actions[0]
        .choices["auth"]
        ._subparsers._group_actions[0]
        .choices["login"]
    )
    assert not [a for a in login._actions if not a.option_strings], (
        "login has a positional argument"
    )
    for action in login._actions:
        words = " ".join([action.dest, *action.option_strings, action.metavar or ""]).lower()
        assert "session" not in words or "ttl" in words, action.option_strings
        assert "token" not in words and "sid" not in words.split("-"), action.option_strings
    # No command anywhere accepts a session id.
    for p in all_parsers(parser):
        for action in p._actions:
            assert "session_id" not in action.dest and "session-id" not in " ".join(
                action.option_strings
            )
    assert "never taken from the command line" in " ".join(login.format_help().split())


def run_cli(home: Path, *args: str, stdin: str = "") -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "trevix", "--home", str(home), *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize(
    "argv",
    [
        ["auth", "login", SECRET_SESSION],
        ["auth", "login", "--session-id", SECRET_SESSION],
        ["auth", "login", f"--session={SECRET_SESSION}"],
    ],
)
def test_login_refuses_a_session_id_argument(tmp_path, argv):
    trevix_cli()
    proc = run_cli(tmp_path / "home", *argv, stdin="")
    assert proc.returncode == 2
    assert not (tmp_path / "home" / "credentials.json").exists()


def test_cli_reads_the_session_from_stdin_and_prints_no_secret(tmp_path, token_server):
    trevix_cli()
    home = tmp_path / "home"
    token_server.reply("/ok/token", body={"jwt": SECRET_JWT, "expires_in": 600})
    token_server.reply("/denied/token", status=401, body={"session_id": SECRET_SESSION})
    home.mkdir(mode=0o700)
    (home / "systems.toml").write_text(
        "".join(
            f'[[systems]]\nalias = "{a}"\nsystem_key = "{unique_key(a)}"\nurl = "{token_server.url}"\n'
            f'token_endpoint = "/{a}/token"\n\n'
            for a in ("ok", "denied")
        )
    )
    login = run_cli(home, "auth", "login", "--expires-in", "3600", stdin=SECRET_SESSION + "\n")
    assert login.returncode == 0, login.stderr
    assert CredentialStore(home).load()["session_id"] == SECRET_SESSION
    outputs = [login.stdout, login.stderr]
    for argv in (
        ["auth", "status"],
        ["auth", "status", "--json"],
        ["auth", "check", "ok"],
        ["auth", "refresh", "--all"],
        ["auth", "refresh", "--all", "--json"],
        ["auth", "token", "denied"],
        ["auth", "check", "ok", "--json"],
        ["auth", "status", "--json"],
    ):
        proc = run_cli(home, *argv)
        outputs += [proc.stdout, proc.stderr]
    assert_no_secret(outputs, "the command line's output")
    # The one command whose job is to print the JWT does so, on stdout only.
    token = run_cli(home, "auth", "token", "ok")
    assert token.stdout.strip() == SECRET_JWT
    assert_no_secret([token.stderr], "stderr")
