"""The trevix command: login, status, token, check, refresh, logout, against the dev server."""

from __future__ import annotations

import io
import json
import logging
import os
import platform
import subprocess
import sys
import sysconfig
import types
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

import trevix
from trevix import cli
from trevix.auth import CredentialStore
from trevix.cli import main
from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt

NOT_LOGGED_IN = "未登录，请运行: trevix auth login"
SESSION_EXPIRED = "登录已过期，请重新运行: trevix auth login"


@pytest.fixture(autouse=True)
def _loopback_only(monkeypatch):
    # Requests to the local server must not go through a proxy from the environment.
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.delenv("TREVIX_HOME", raising=False)


@pytest.fixture(scope="module")
def dev():
    with DevServer(down_systems=["ledger"], token_ttl=3600) as server:
        yield server


def write_systems(home: Path, systems: dict[str, str]) -> None:
    """Register alias -> base URL, system key = alias + "-key"."""
    home.mkdir(mode=0o700, parents=True, exist_ok=True)  # as trevix makes it
    text = "".join(
        f'[[systems]]\nalias = "{alias}"\nsystem_key = "{alias}-key"\nurl = "{url}"\n'
        f'token_endpoint = "{TOKEN_ENDPOINT}"\n\n'
        for alias, url in systems.items()
    )
    (home / "systems.toml").write_text(text, encoding="utf-8")


@pytest.fixture
def home(tmp_path, dev):
    home = tmp_path / "home"
    write_systems(home, {name: dev.system_url(name) for name in ("mirel", "vantor", "ledger")})
    return home


@pytest.fixture
def run(home, capsys, monkeypatch):
    """Run the command in-process: (exit status, stdout, stderr)."""

    def run(*argv: str, stdin: str | bytes = "") -> tuple[int, str, str]:
        if isinstance(stdin, bytes):  # a byte stream, as a pipe gives
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8"))
        else:
            monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
        code = main(["--home", str(home), *argv])
        out, err = capsys.readouterr()
        return code, out, err

    return run


@pytest.fixture
def logged_in(dev, home):
    """A session that the dev server knows, stored in the home; returns its id."""
    session_id, expires_at = dev.create_session(expires_in=7200)
    CredentialStore(home).save_session(session_id, expires_at)
    return session_id


def requests_for(dev, alias: str) -> int:
    return dev.stats()["requests"].get(alias, 0)


def one_line(err: str) -> str:
    """The failure report: exactly one line, prefixed with the program name."""
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("trevix: "), err
    return err[len("trevix: ") : -1]


# ----------------------------------------------------------------------- login


@pytest.mark.parametrize(
    ("args", "expected_left"),
    [
        ((), 24 * 3600),
        (("--expires-in", "600"), 600),
        (("--expires-at", "{in_1h_z}"), 3600),
        (("--expires-at", "{in_1h_offset}"), 3600),
        (("--expires-at", "{in_1h_naive}"), 3600),
    ],
)
def test_login_reads_the_session_id_from_stdin(run, home, args, expected_left):
    soon = datetime.now(timezone.utc).replace(microsecond=0) + timedelta(hours=1)
    fields = {
        "in_1h_z": soon.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "in_1h_offset": soon.astimezone(timezone(timedelta(hours=8))).isoformat(),
        "in_1h_naive": soon.replace(tzinfo=None).isoformat(),
    }
    code, out, err = run(
        "auth", "login", *(a.format(**fields) for a in args), stdin="  sess-from-stdin \n"
    )
    assert (code, err) == (0, "")
    doc = CredentialStore(home).load()
    assert doc is not None and doc["session_id"] == "sess-from-stdin"
    left = (
        datetime.fromisoformat(doc["session_expires_at"]) - datetime.now(timezone.utc)
    ).total_seconds()
    assert expected_left - 5 < left <= expected_left
    assert "sess-from-stdin" not in out
    assert "valid until" in out


@pytest.mark.parametrize(
    "end",
    [
        "9999-12-31T23:59:59.999999+00:00",
        "9000-01-01T00:00:00.000001+00:00",
        "7777-07-07T07:07:07.777777+00:00",
    ],
)
def test_login_stores_the_end_it_was_given(run, home, end):
    # Far-off ends lose microseconds as a float lifetime, and the last one would overflow.
    code, out, err = run("auth", "login", "--expires-at", end, stdin="s\n")
    assert (code, err) == (0, "")
    doc = CredentialStore(home).load()
    assert doc is not None and datetime.fromisoformat(
        doc["session_expires_at"]
    ) == datetime.fromisoformat(end)


def test_login_on_a_terminal_uses_a_hidden_prompt(run, home, monkeypatch):
    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    prompts = []

    def fake_getpass(prompt: str = "Password: ") -> str:
        prompts.append(prompt)
        return "typed-session"

    monkeypatch.setattr(cli.getpass, "getpass", fake_getpass)
    terminal = Terminal("must not be read\n")
    monkeypatch.setattr(sys, "stdin", terminal)
    assert main(["--home", str(home), "auth", "login"]) == 0
    assert prompts == ["Session id: "]
    assert terminal.tell() == 0
    assert CredentialStore(home).load()["session_id"] == "typed-session"


@pytest.mark.parametrize(
    ("args", "stdin", "message"),
    [
        ((), "", "no session id given on standard input"),
        ((), "   \n", "no session id given on standard input"),
        (
            (),
            b"sess-\xff\xfe\n",
            "the session id on standard input is not UTF-8 text; give it as UTF-8",
        ),
    ],
)
def test_login_failures(run, home, args, stdin, message):
    code, out, err = run("auth", "login", *args, stdin=stdin)
    assert code == 1 and out == ""
    assert one_line(err) == message
    assert CredentialStore(home).load() is None


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("the-session-id",), "unrecognized arguments"),  # never on the command line
        (("--expires-in", "0"), "argument --expires-in: must be positive: '0'"),
        (("--expires-in", "soon"), "argument --expires-in: not an integer: 'soon'"),
        (
            ("--expires-in", "99999999999999"),
            "argument --expires-in: at most 3153600000 seconds (100 years)",
        ),
        (
            ("--expires-in", "60", "--expires-at", "2030-01-01T00:00:00"),
            "not allowed with argument",
        ),
        (
            ("--expires-at", "tomorrow"),
            "argument --expires-at: not an ISO 8601 date and time: 'tomorrow'",
        ),
        (
            ("--expires-at", "0001-01-01T00:00:00+01:00"),
            "argument --expires-at: out of range (no UTC equivalent)",
        ),
        (
            ("--expires-at", "9999-12-31T23:59:59-01:00"),
            "argument --expires-at: out of range (no UTC equivalent)",
        ),
    ],
)
def test_login_usage_errors(run, home, capsys, args, message):
    with pytest.raises(SystemExit) as exc:
        run("auth", "login", *args, stdin="s\n")
    assert exc.value.code == 2
    assert message in capsys.readouterr().err.splitlines()[-1]
    assert CredentialStore(home).load() is None


def test_login_with_an_expiry_in_the_past_is_a_usage_error(run, home):
    code, out, err = run("auth", "login", "--expires-at", "2001-01-01T00:00:00Z", stdin="s\n")
    assert (code, out) == (2, "")
    assert one_line(err) == "--expires-at lies in the past: 2001-01-01T00:00:00+00:00"
    assert CredentialStore(home).load() is None


def test_login_at_the_dev_server(run, home, dev):
    code, out, err = run("auth", "login", "--dev-server", dev.url, "--expires-in", "900")
    assert (code, err) == (0, "")
    doc = CredentialStore(home).load()
    left = (
        datetime.fromisoformat(doc["session_expires_at"]) - datetime.now(timezone.utc)
    ).total_seconds()
    assert 890 < left <= 900
    assert doc["session_id"] not in out
    code, out, _ = run("auth", "token", "vantor")
    assert code == 0 and decode_jwt(out.strip(), dev.key)["aud"] == "vantor"


def test_login_at_a_dev_server_that_is_not_there(run, home, refused_url):
    code, out, err = run("auth", "login", "--dev-server", refused_url)
    assert code == 1
    assert one_line(err).startswith(f"login at {refused_url} failed")


# ----------------------------------------------------------------------- token


def test_token_prints_the_jwt_alone_and_caches_it(run, dev, home, logged_in):
    before = requests_for(dev, "mirel")
    code, out, err = run("auth", "token", "mirel")
    assert (code, err) == (0, "")
    jwt = out.rstrip("\n")
    assert out == jwt + "\n" and "\n" not in jwt
    assert decode_jwt(jwt, dev.key)["aud"] == "mirel"
    assert CredentialStore(home).load()["tokens"]["mirel-key"]["jwt"] == jwt
    assert run("auth", "token", "mirel")[1] == out
    assert requests_for(dev, "mirel") == before + 1


REFUSED = ": the login session was refused; log in again with 'trevix auth login'"
NO_HOME = (
    "there is no trevix home at {home}; "
    "log in with 'trevix auth login' to make it, or check --home and TREVIX_HOME"
)


def set_up_home(home: Path, dev, setup: str | None) -> None:
    """The state a table row names: a session (none, expired, unknown to the server, known),
    no registry file, or no home at all."""
    store = CredentialStore(home)
    if setup == "expired":
        store.save_session("s", datetime.now(timezone.utc) - timedelta(seconds=5))
    elif setup == "unknown-to-server":
        store.save_session("not-a-server-session", datetime.now(timezone.utc) + timedelta(hours=1))
    elif setup == "known":
        store.save_session(*dev.create_session())
    elif setup == "no-registry":
        (home / "systems.toml").unlink()
    elif setup == "no-home":
        for path in home.iterdir():
            path.unlink()
        home.rmdir()


@pytest.mark.parametrize(
    ("setup", "alias", "message"),
    [
        (None, "mirel", NOT_LOGGED_IN),
        ("expired", "mirel", SESSION_EXPIRED),
        (
            "unknown-to-server",
            "mirel",
            "获取 mirel-key JWT 失败: 401 (token endpoint {url})" + REFUSED,
        ),
        ("known", "ledger", "获取 ledger-key JWT 失败: 503 (token endpoint {url})"),
        (
            "known",
            "nope",
            "unknown system alias 'nope'; known aliases: 'mirel', 'vantor', 'ledger' (systems are configured in {home}/systems.toml)",
        ),
        (
            "no-registry",
            "mirel",
            "unknown system alias 'mirel'; known aliases: none (systems are configured in {home}/systems.toml)",
        ),
        ("no-home", "mirel", NO_HOME),
    ],
)
@pytest.mark.parametrize("command", ["token", "refresh"])
def test_token_failures_are_one_line(run, dev, home, setup, alias, message, command):
    set_up_home(home, dev, setup)
    code, out, err = run("auth", command, alias)
    assert code == 1 and out == ""
    url = dev.system_url(alias) + TOKEN_ENDPOINT
    assert one_line(err) == message.format(home=home, url=url)
    assert home.exists() is (setup != "no-home")


def test_a_fetch_that_cannot_connect_names_the_endpoint(run, home, refused_url):
    (home / "systems.toml").write_text(
        f'[[systems]]\nalias = "gone"\nsystem_key = "gone"\nurl = "{refused_url}"\ntoken_endpoint = "/t"\n'
    )
    CredentialStore(home).save_session("s", datetime.now(timezone.utc) + timedelta(hours=1))
    code, out, err = run("auth", "token", "gone")
    line = one_line(err)
    assert (code, out) == (1, "")
    assert line.startswith("获取 gone JWT 异常: ") and line.endswith(
        f" (token endpoint {refused_url}/t)"
    )


def test_token_reply_without_a_text_jwt(run, home, token_server):
    # A backend answering {"jwt": null} yields an error, and nothing is stored.
    token_server.reply("/odd/token", body={"jwt": None, "expires_in": 60})
    (home / "systems.toml").write_text(
        f'[[systems]]\nalias = "odd"\nsystem_key = "odd"\nurl = "{token_server.url}"\ntoken_endpoint = "/odd/token"\n'
    )
    CredentialStore(home).save_session("s", datetime.now(timezone.utc) + timedelta(hours=1))
    code, out, err = run("auth", "token", "odd")
    assert code == 1 and out == ""
    assert one_line(err).startswith("获取 odd JWT 异常: ")
    assert "tokens" not in CredentialStore(home).load()


def test_token_replaces_a_stored_jwt_that_is_not_text(run, dev, home, logged_in, caplog):
    path = home / "credentials.json"
    doc = json.loads(path.read_text())
    expires = (datetime.now(timezone.utc) + timedelta(hours=1)).isoformat()
    doc["tokens"] = {"mirel-key": {"jwt": 5, "expires_at": expires}}
    path.write_text(json.dumps(doc))
    with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
        code, out, err = run("auth", "token", "mirel")
    assert (code, err) == (0, "")
    assert decode_jwt(out.strip(), dev.key)["aud"] == "mirel"
    assert CredentialStore(home).load()["tokens"]["mirel-key"]["jwt"] == out.strip()
    [warning] = [r.getMessage() for r in caplog.records if r.name == "trevix.auth.store"]
    assert str(path) in warning and "'mirel-key'" in warning


# ----------------------------------------------------------------------- check


@pytest.mark.parametrize(
    ("setup", "token_left", "code", "line"),
    [
        (None, None, 1, "mirel: not valid (not logged in)"),
        ("expired", None, 1, "mirel: not valid (the login session has expired)"),
        (
            "known",
            None,
            1,
            "mirel: not valid (no token yet ('trevix auth token mirel' fetches one))",
        ),
        ("known", -10, 1, "mirel: not valid (the token has expired)"),
        (
            "expired",
            -10,
            1,
            "mirel: not valid (the token has expired; the login session has expired)",
        ),
        (
            "known",
            200,
            0,
            "mirel: valid, 3 min left (needs refresh: the next 'trevix auth token' fetches a new one)",
        ),
        ("known", 7200, 0, "mirel: valid, 2h 00m left"),
        ("expired", 7200, 0, "mirel: valid, 2h 00m left (the login session has expired)"),
    ],
)
def test_check_says_why_a_token_is_not_valid(run, dev, home, setup, token_left, code, line):
    set_up_home(home, dev, setup)
    if token_left is not None:
        doc = json.loads((home / "credentials.json").read_text())
        expires = datetime.now(timezone.utc) + timedelta(seconds=token_left + 1)
        doc["tokens"] = {"mirel-key": {"jwt": "j", "expires_at": expires.isoformat()}}
        (home / "credentials.json").write_text(json.dumps(doc))
    assert run("auth", "check", "mirel") == (code, line + "\n", "")
    # --json says the same: the reason of the text form, and the two states it comes from
    json_code, out, err = run("auth", "check", "mirel", "--json")
    reason = line.split(" (", 1)[1][:-1] if " (" in line else None
    assert (json_code, err) == (code, "")
    result = json.loads(out)
    assert result["valid"] is (code == 0) and result["reason"] == reason
    assert result["session"] == {None: "none", "expired": "expired", "known": "ok"}[setup]
    tokens = {None: "none", -10: "expired", 200: "needs_refresh", 7200: "valid"}
    assert result["token"] == tokens[token_left]


def test_check_reports_validity_and_exit_status(run, logged_in):
    assert run("auth", "check", "mirel")[:2] == (
        1,
        "mirel: not valid (no token yet ('trevix auth token mirel' fetches one))\n",
    )
    code, out, _ = run("auth", "check", "mirel", "--json")
    assert code == 1 and json.loads(out) == {
        "valid": False,
        "expires_in": 0,
        "session": "ok",
        "token": "none",
        "reason": "no token yet ('trevix auth token mirel' fetches one)",
    }
    run("auth", "token", "mirel")
    code, out, _ = run("auth", "check", "mirel", "--json")
    result = json.loads(out)
    assert code == 0 and result["valid"] is True and 3590 < result["expires_in"] <= 3600
    code, out, _ = run("auth", "check", "mirel")
    assert code == 0 and out.startswith("mirel: valid, ")


def test_check_makes_no_request(run, dev, logged_in):
    before = dev.stats()["requests"]
    run("auth", "check", "vantor")
    assert dev.stats()["requests"] == before


# --------------------------------------------------------------------- refresh


def test_refresh_one_system_replaces_a_valid_token(run, dev, home, logged_in):
    run("auth", "token", "vantor")
    old = CredentialStore(home).load()["tokens"]["vantor-key"]["jwt"]
    before = requests_for(dev, "vantor")
    assert run("auth", "refresh", "vantor") == (0, "vantor: ok\n", "")
    assert requests_for(dev, "vantor") == before + 1
    assert CredentialStore(home).load()["tokens"]["vantor-key"]["jwt"] != old
    code, out, _ = run("auth", "refresh", "vantor", "--json")
    assert (code, json.loads(out)) == (0, {"vantor": "ok"})


def test_refresh_one_failing_system(run, dev, logged_in):
    code, out, err = run("auth", "refresh", "ledger")
    assert code == 1 and out == ""
    assert (
        one_line(err)
        == f"获取 ledger-key JWT 失败: 503 (token endpoint {dev.system_url('ledger')}{TOKEN_ENDPOINT})"
    )


def test_refresh_all_reports_each_alias(run, logged_in):
    code, out, err = run("auth", "refresh", "--all")
    assert code == 1 and err == ""
    assert out == "mirel: ok\nvantor: ok\nledger: 失败: 获取 ledger-key JWT 失败: 503\n"
    code, out, _ = run("auth", "refresh", "--all", "--json")
    assert code == 1
    assert json.loads(out) == {
        "mirel": "ok",
        "vantor": "ok",
        "ledger": "失败: 获取 ledger-key JWT 失败: 503",
    }


def test_refresh_all_succeeds_when_every_system_does(run, dev, home, logged_in):
    write_systems(home, {"mirel": dev.system_url("mirel"), "quill": dev.system_url("quill")})
    assert run("auth", "refresh", "--all") == (0, "mirel: ok\nquill: ok\n", "")


def test_refresh_all_without_a_login(run):
    code, out, err = run("auth", "refresh", "--all")
    assert code == 1 and err == ""
    assert out.splitlines() == [
        f"{alias}: 失败: {NOT_LOGGED_IN}" for alias in ("mirel", "vantor", "ledger")
    ]


def test_refresh_all_with_no_systems(run, home):
    (home / "systems.toml").unlink()
    code, out, err = run("auth", "refresh", "--all")
    assert (code, out) == (0, "")
    assert one_line(err).startswith("no systems registered in ")


@pytest.mark.parametrize("args", [(), ("mirel", "--all")])
def test_refresh_needs_exactly_one_target(run, args):
    with pytest.raises(SystemExit) as exc:
        run("auth", "refresh", *args)
    assert exc.value.code == 2


# ---------------------------------------------------------------------- status


@pytest.mark.parametrize(
    ("setup", "message"), [(None, NOT_LOGGED_IN), ("expired", SESSION_EXPIRED)]
)
def test_status_without_a_usable_session_exits_1(run, dev, home, setup, message):
    set_up_home(home, dev, setup)
    code, out, err = run("auth", "status")
    assert (code, err) == (1, "")
    assert f"Session: {message}" in out
    code, out, _ = run("auth", "status", "--json")
    status = json.loads(out)
    assert code == 1
    assert status["session"] == {
        "logged_in": False,
        "usable": False,
        "expires_at": None,
        "expires_in": 0,
        "message": message,
    }
    assert [s["state"] for s in status["systems"]] == ["none", "none", "none"]


def test_status_shows_each_token_state(run, home, logged_in):
    store = CredentialStore(home)
    store.save_token("mirel-key", "j1", 3600)
    store.save_token("vantor-key", "j2", 100)  # inside the refresh threshold
    store.save_token("ledger-key", "j3", -10)
    code, out, err = run("auth", "status", "--json")
    assert (code, err) == (0, "")
    status = json.loads(out)
    assert status["home"] == str(home)
    assert status["session"]["logged_in"] is True and status["session"]["usable"] is True
    assert 7190 < status["session"]["expires_in"] <= 7200
    rows = {s["alias"]: s for s in status["systems"]}
    assert [rows[a]["state"] for a in ("mirel", "vantor", "ledger")] == [
        "valid",
        "needs_refresh",
        "expired",
    ]
    assert 3590 < rows["mirel"]["expires_in"] <= 3600
    assert 90 < rows["vantor"]["expires_in"] <= 100
    assert rows["ledger"]["expires_in"] == 0
    assert rows["mirel"]["system_key"] == "mirel-key"

    code, out, _ = run("auth", "status")
    lines = out.splitlines()
    assert code == 0
    assert lines[1].startswith("Session: valid until ") and " by its expiry (" in lines[1]
    table = lines[lines.index("") + 1 :]
    assert table[0].split() == ["ALIAS", "SYSTEM", "TOKEN", "LEFT"]
    assert [row.split()[:3] for row in table[1:]] == [
        ["mirel", "mirel-key", "valid"],
        ["vantor", "vantor-key", "needs_refresh"],
        ["ledger", "ledger-key", "expired"],
    ]
    assert logged_in not in out


def test_status_with_no_registry_file(run, home, logged_in):
    (home / "systems.toml").unlink()
    code, out, _ = run("auth", "status")
    assert code == 0 and "Systems: none registered" in out


def test_an_invalid_registry_is_one_line(run, home):
    (home / "systems.toml").write_text("[[systems]]\nalias = 1\n")
    code, out, err = run("auth", "status")
    assert code == 1 and out == ""
    assert "systems.toml" in one_line(err)


# ---------------------------------------------------------------------- logout


def test_logout_removes_session_and_tokens(run, home, logged_in):
    assert run("auth", "token", "mirel")[0] == 0
    assert run("auth", "logout") == (0, "Logged out: session and tokens removed.\n", "")
    assert CredentialStore(home).load() is None
    assert run("auth", "logout") == (0, "Not logged in: there was no session to remove.\n", "")
    code, _, err = run("auth", "token", "mirel")
    assert code == 1 and one_line(err) == NOT_LOGGED_IN


def test_a_session_without_expiry_means_logging_in_again(run, home, caplog):
    (home / "credentials.json").write_text('{"session_id": "s"}')  # no expiry
    with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
        code, out, err = run("auth", "token", "mirel")
    assert code == 1 and out == ""
    assert one_line(err) == NOT_LOGGED_IN
    [warning] = [r.getMessage() for r in caplog.records if r.name == "trevix.auth.store"]
    assert warning == (
        f"credentials file {home / 'credentials.json'}: the login session cannot be used "
        "(\"session_expires_at\" is missing); log in again with 'trevix auth login'"
    )


_ABSENT = object()


def _doc(session: object = "{sid}", expiry: object = "{in_2h}", tokens: object = _ABSENT) -> bytes:
    """A credential document; a field given as _ABSENT is left out."""
    fields = {"session_id": session, "session_expires_at": expiry, "tokens": tokens}
    return json.dumps({k: v for k, v in fields.items() if v is not _ABSENT}).encode()


GOOD_RECORD = {"jwt": "{good_jwt}", "expires_at": "{in_1h}"}
FAR_OFFSET = "9999-12-31T23:59:59-01:00"

# (document, session kept, stored token of vantor kept, warnings per reading, moved aside)
DAMAGED = {
    "bom": (b"\xef\xbb\xbf" + _doc(tokens={"vantor-key": GOOD_RECORD}), True, True, 0, False),
    "null-record": (
        _doc(tokens={"mirel-key": None, "vantor-key": GOOD_RECORD}),
        True,
        True,
        1,
        False,
    ),
    "jwt-number": (
        _doc(tokens={"mirel-key": {"jwt": 5, "expires_at": "{in_1h}"}, "vantor-key": GOOD_RECORD}),
        True,
        True,
        1,
        False,
    ),
    "expires-at-number": (
        _doc(tokens={"mirel-key": {"jwt": "j", "expires_at": 5}, "vantor-key": GOOD_RECORD}),
        True,
        True,
        1,
        False,
    ),
    "expires-at-unparsable": (
        _doc(tokens={"mirel-key": {"jwt": "j", "expires_at": "soon"}, "vantor-key": GOOD_RECORD}),
        True,
        True,
        0,
        False,
    ),
    "tokens-array": (_doc(tokens=[1]), True, False, 1, False),
    "tokens-null": (_doc(tokens=None), True, False, 0, False),
    "far-future-with-offset": (
        _doc(
            expiry=FAR_OFFSET,
            tokens={"mirel-key": {"jwt": "j", "expires_at": FAR_OFFSET}, "vantor-key": GOOD_RECORD},
        ),
        True,
        True,
        0,
        False,
    ),
    "no-session-expiry": (
        _doc(expiry=_ABSENT, tokens={"vantor-key": GOOD_RECORD}),
        False,
        False,
        1,
        False,
    ),
    "session-expiry-number": (_doc(expiry=1893456000), False, False, 1, False),
    "session-expiry-unparsable": (_doc(expiry="next week"), False, False, 1, False),
    "session-id-number": (_doc(session=12345), False, False, 1, False),
    "session-id-object": (_doc(session={"id": "x"}), False, False, 1, False),
    "nested-500-deep": (
        b'{"session_id": "s", "x": ' + b"[" * 500 + b"]" * 500 + b"}",
        False,
        False,
        1,
        True,
    ),
    "nested-5000-deep": (b"[" * 5000 + b"]" * 5000, False, False, 1, True),
    "truncated": (_doc()[:-9], False, False, 1, True),
    "not-utf8": (b'{"session_id": "\xff"}', False, False, 1, True),
    "not-an-object": (b'"text"', False, False, 1, True),
}

AUTH_COMMANDS = [
    ("status", "--json"),
    ("status",),
    ("check", "mirel"),
    ("check", "vantor"),
    ("token", "vantor"),
    ("token", "mirel"),
    ("refresh", "mirel"),
    ("refresh", "--all"),
    ("logout",),
    ("login",),
]


@pytest.mark.parametrize("name", list(DAMAGED))
def test_damaged_documents_through_every_auth_command(run, dev, home, caplog, name):
    """No command meets a catch-all error; what can be used is kept; the user is never locked out."""
    content, session_kept, vantor_kept, warnings, moved = DAMAGED[name]
    path = home / "credentials.json"
    sid, _ = dev.create_session()
    now = datetime.now(timezone.utc)
    good_jwt = "stored-vantor-jwt"
    fields = {
        "sid": sid,
        "in_2h": (now + timedelta(hours=2)).isoformat(),
        "in_1h": (now + timedelta(hours=1)).isoformat(),
        "good_jwt": good_jwt,
    }
    for key, value in fields.items():
        content = content.replace(b"{%s}" % key.encode(), value.encode())
    for command in AUTH_COMMANDS:
        path.write_bytes(content)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
            code, out, err = run("auth", *command, stdin=dev.create_session()[0] + "\n")
        where = (name, command, code, out, err)
        assert "error:" not in err and "Traceback" not in err, where
        if err:
            one_line(err)
        told = [r.getMessage() for r in caplog.records if r.name == "trevix.auth.store"]
        assert len(told) == warnings and all(str(path) in m for m in told), (where, told)
        if command == ("status", "--json"):
            assert json.loads(out)["session"]["usable"] is session_kept, where
            assert code == (0 if session_kept else 1), where
        elif command == ("token", "vantor"):
            if vantor_kept:
                assert (code, out) == (0, good_jwt + "\n"), (
                    where
                )  # the good record is kept and served
            elif session_kept:
                assert code == 0 and decode_jwt(out.strip(), dev.key)["aud"] == "vantor", where
            else:
                assert (code, one_line(err)) == (1, NOT_LOGGED_IN), where
        elif command in (("token", "mirel"), ("refresh", "mirel")):
            assert code == (0 if session_kept else 1), where
        elif command == ("status",):
            assert code == (0 if session_kept else 1), where
        elif command in (("logout",), ("login",)):
            assert code == 0, where
        else:
            assert code in (0, 1), where
    aside = [p for p in home.iterdir() if p.name.startswith("credentials.json.corrupt-")]
    assert len(aside) == (len(AUTH_COMMANDS) if moved else 0)
    assert all(p.read_bytes() == content for p in aside)
    # Logged in by the last command, whatever the file held before.
    assert run("auth", "token", "mirel")[0] == 0


def test_status_reads_the_document_once(run, home, logged_in, monkeypatch):
    """A logout landing between two readings of the file made status fail; now it reads once."""
    real_load = CredentialStore.load

    def load_then_logout(self):
        doc = real_load(self)
        CredentialStore(self.base_dir).clear()  # another terminal logs out just after our read
        return doc

    monkeypatch.setattr(CredentialStore, "load", load_then_logout)
    code, out, err = run("auth", "status", "--json")
    assert (code, err) == (0, "")
    assert json.loads(out)["session"]["logged_in"] is True  # the report of the one reading


def test_an_empty_home_argument_is_a_usage_error(monkeypatch, tmp_path, capsys, dev):
    real = tmp_path / "real-home"
    monkeypatch.setenv("TREVIX_HOME", str(real))
    CredentialStore(real).save_session(*dev.create_session())
    with pytest.raises(SystemExit) as exc:
        main(["--home", "", "auth", "logout"])  # an unset variable in a script
    assert exc.value.code == 2
    assert (
        capsys.readouterr().err.splitlines()[-1]
        == "trevix: error: argument --home: must not be empty"
    )
    assert CredentialStore(real).load()["session_id"]  # the real home is still logged in


@pytest.mark.parametrize(
    ("variable", "value"),
    [("TREVIX_REFRESH_THRESHOLD", "5m"), ("TREVIX_MAX_JWT_TTL", ""), ("TREVIX_MAX_JWT_TTL", "1.5")],
)
def test_a_bad_setting_names_the_variable(tmp_path, variable, value):
    env = {
        **os.environ,
        variable: value,
        "PYTHONPATH": str(Path(trevix.__file__).resolve().parents[1]),
    }
    for argv in (
        ["auth", "status"],
        ["auth", "token", "mirel"],
        ["auth", "refresh", "--all"],
        ["auth", "logout"],
        ["demo", "--processes", "1"],
        ["dev-server", "--port", "0"],
    ):
        proc = subprocess.run(
            [sys.executable, "-m", "trevix", "--home", str(tmp_path / "home"), *argv],
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )
        assert (proc.returncode, proc.stdout) == (2, ""), proc
        assert (
            proc.stderr
            == f"trevix: {variable} must be a whole number of seconds, not {value!r}; fix or unset it\n"
        )


def test_a_registry_nested_too_deeply_is_one_line(run, home):
    (home / "systems.toml").write_text("x = " + "[" * 5000 + "]" * 5000 + "\n")
    code, out, err = run("auth", "status")
    assert (code, out) == (1, "")
    assert one_line(err) == f"{home / 'systems.toml'}: tables or arrays nested too deeply"


@pytest.mark.parametrize(
    ("raised", "debug", "code", "err"),
    [
        (KeyboardInterrupt(), "", 130, "trevix: interrupted\n"),
        (
            RuntimeError("boom"),
            "",
            1,
            "trevix: error: RuntimeError: boom (set TREVIX_DEBUG=1 for details)\n",
        ),
        (RuntimeError("boom"), "1", None, None),
    ],
)
def test_interrupts_and_faults(run, monkeypatch, raised, debug, code, err):
    def status(args):
        raise raised

    monkeypatch.setattr(cli, "cmd_status", status)
    monkeypatch.setenv("TREVIX_DEBUG", debug)
    if code is None:
        with pytest.raises(RuntimeError, match="boom"):
            run("auth", "status")
    else:
        assert run("auth", "status") == (code, "", err)


def test_no_command_is_a_usage_error(capsys):
    with pytest.raises(SystemExit) as exc:
        main([])
    assert exc.value.code == 2


def test_home_from_the_environment(monkeypatch, tmp_path, capsys, dev):
    home = tmp_path / "env-home"
    write_systems(home, {"mirel": dev.system_url("mirel")})
    monkeypatch.setenv("TREVIX_HOME", str(home))
    monkeypatch.setattr(sys, "stdin", io.StringIO(dev.create_session()[0]))
    assert main(["auth", "login"]) == 0
    assert main(["auth", "token", "mirel"]) == 0
    assert (
        CredentialStore(home).load()["tokens"]["mirel-key"]["jwt"]
        == capsys.readouterr().out.splitlines()[-1]
    )


# ------------------------------------------------------------ a real process


def in_a_process(env: dict[str, str]) -> Callable[..., subprocess.CompletedProcess[str]]:
    """Run the command as its own process with ``env``."""

    def trevix(*argv: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "trevix", *argv],
            input=stdin,
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )

    return trevix


def test_the_command_as_a_process(tmp_path, dev):
    home = tmp_path / "proc-home"
    write_systems(home, {"mirel": dev.system_url("mirel"), "ledger": dev.system_url("ledger")})
    trevix = in_a_process(
        {**os.environ, "TREVIX_HOME": str(home), "NO_PROXY": "127.0.0.1,localhost"}
    )

    session_id, _ = dev.create_session()
    login = trevix("auth", "login", "--expires-in", "600", stdin=session_id + "\n")
    assert login.returncode == 0, login.stderr
    before = requests_for(dev, "mirel")
    token = trevix("auth", "token", "mirel")
    assert token.returncode == 0 and token.stderr == ""
    jwt = token.stdout.strip()
    assert decode_jwt(jwt, dev.key)["aud"] == "mirel"
    assert trevix("auth", "token", "mirel").stdout.strip() == jwt
    assert requests_for(dev, "mirel") == before + 1

    status = trevix("auth", "status", "--json")
    assert status.returncode == 0
    assert [s["state"] for s in json.loads(status.stdout)["systems"]] == ["valid", "none"]

    refresh = trevix("auth", "refresh", "--all")
    assert refresh.returncode == 1
    assert refresh.stdout == "mirel: ok\nledger: 失败: 获取 ledger-key JWT 失败: 503\n"

    assert trevix("auth", "logout").returncode == 0
    failed = trevix("auth", "token", "mirel")
    assert failed.returncode == 1 and failed.stdout == ""
    assert failed.stderr == f"trevix: {NOT_LOGGED_IN}\n"

    everything = "".join(p.stdout + p.stderr for p in (login, token, status, refresh, failed))
    assert session_id not in everything


# ------------------------------------------------------------ homes and help

READ_ONLY_COMMANDS = [
    ("status",),
    ("status", "--json"),
    ("token", "mirel"),
    ("check", "mirel"),
    ("refresh", "mirel"),
    ("refresh", "--all"),
    ("logout",),
]


@pytest.mark.parametrize("command", READ_ONLY_COMMANDS)
@pytest.mark.parametrize("where", ["--home", "TREVIX_HOME", "default"])
def test_only_login_makes_a_home(tmp_path, monkeypatch, capsys, command, where):
    missing = tmp_path / "no" / "such" / "home"
    argv = ["auth", *command]
    if where == "--home":
        argv = ["--home", str(missing), *argv]
    elif where == "TREVIX_HOME":
        monkeypatch.setenv("TREVIX_HOME", str(missing))
    else:
        monkeypatch.setenv("HOME", str(missing.parent))
        missing = missing.parent / ".trevix"
    assert main(argv) == 1
    out, err = capsys.readouterr()
    assert out == "" and one_line(err) == NO_HOME.format(home=missing)
    assert not (tmp_path / "no").exists()  # nor any of its parents
    monkeypatch.setattr(sys, "stdin", io.StringIO("s\n"))
    assert main([*argv[: argv.index("auth")], "auth", "login"]) == 0
    assert missing.is_dir()


HELP = [
    ("auth",),
    ("auth", "login"),
    ("auth", "status"),
    ("auth", "token"),
    ("auth", "check"),
    ("auth", "refresh"),
    ("auth", "logout"),
    ("dev-server",),
    ("demo",),
]


@pytest.mark.parametrize("command", HELP)
def test_every_command_has_a_description_and_says_its_exit_statuses(capsys, command):
    with pytest.raises(SystemExit) as exc:
        main([*command, "--help"])
    assert exc.value.code == 0
    text = capsys.readouterr().out
    paragraphs = [p for p in text.split("\n\n") if p.strip()]
    description = paragraphs[1]  # after the usage
    assert "\n" not in description.strip() and description.strip().endswith("."), text
    if command != ("auth",):  # the group only leads to its actions
        assert "Exit status: 0 " in " ".join(paragraphs[-1].split()), text
        assert "2 usage error, 130 interrupted." in " ".join(text.split())


def test_version_says_which_build_this_is(capsys):
    from trevix import _build_info as build

    # The facts recorded at build time are those of the interpreter running it.
    assert build.PYTHON_MINOR == sys.version_info[:2]
    assert build.FREE_THREADED is bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    with pytest.raises(SystemExit) as exc:
        main(["--version"])
    assert exc.value.code == 0
    package, python, core = capsys.readouterr().out.splitlines()
    assert package == f"trevix {trevix.__version__}"
    assert python.startswith(f"CPython {platform.python_version()} ")
    assert core.startswith(
        "native core: portable core" if build.PORTABLE_CORE else "native core: guarded core"
    )
    assert core.endswith(", free-threaded build") is build.FREE_THREADED


@pytest.mark.parametrize(
    ("facts", "line"),
    [
        ((False, (3, 12), False), "guarded core for CPython 3.12 (exact-version internals)"),
        ((True, (3, 13), False), "portable core (public C API only), built for 3.13"),
        (
            (True, (3, 14), True),
            "portable core (public C API only), built for 3.14, free-threaded build",
        ),
        (
            (False, (3, 13), True),
            "guarded core for CPython 3.13 (exact-version internals), free-threaded build",
        ),
        (None, "unknown (no build information)"),
    ],
)
def test_version_names_the_native_core(monkeypatch, facts, line):
    build = None
    if facts is not None:
        build = types.ModuleType("trevix._build_info")
        build.PORTABLE_CORE, build.PYTHON_MINOR, build.FREE_THREADED = facts
    monkeypatch.setitem(sys.modules, "trevix._build_info", build)  # None: cannot be imported
    assert cli.version_lines()[-1] == f"native core: {line}"


# ------------------------------------------------------------ what reading leaves alone


def snapshot(home: Path) -> dict[str, tuple[int, int, int]]:
    """Mode, size and modification time of the home and of everything in it."""
    return {
        p.name: (p.lstat().st_mode, p.lstat().st_size, p.lstat().st_mtime_ns)
        for p in [home, *home.iterdir()]
    }


def test_commands_that_only_read_change_nothing_on_disk(dev, tmp_path):
    home = tmp_path / "home"
    write_systems(home, {"mirel": dev.system_url("mirel")})
    os.chmod(home, 0o755)  # an existing home, made by hand or by an older trevix
    session_id, expires_at = dev.create_session()
    (home / "credentials.json").write_text(
        json.dumps({"session_id": session_id, "session_expires_at": expires_at.isoformat()})
    )
    os.chmod(home / "credentials.json", 0o600)
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost", "TREVIX_HOME": str(home)}
    trevix = in_a_process(env)

    before = snapshot(home)
    for argv in [
        ("auth", "status"),
        ("auth", "status", "--json"),
        ("auth", "check", "mirel"),
        ("auth", "check", "mirel", "--json"),
    ]:
        proc = trevix(*argv)
        assert proc.returncode in (0, 1) and proc.stderr == "", (argv, proc.stderr)
        assert snapshot(home) == before, argv
    # A command that writes closes the home, and says so once, in one line.
    first, second = trevix("auth", "token", "mirel"), trevix("auth", "token", "mirel")
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert home.stat().st_mode & 0o777 == 0o700
    assert first.stderr.count("\n") == 1 and "mode 0755" in first.stderr, first.stderr
    assert "0700" in first.stderr and str(home) in first.stderr
    assert second.stderr == ""


def test_a_read_only_store_writes_nothing(tmp_path):
    from trevix.auth.store import CredentialStoreError

    with pytest.raises(CredentialStoreError, match="no trevix home"):
        CredentialStore(tmp_path / "missing", read_only=True)
    assert not (tmp_path / "missing").exists()
    home = tmp_path / "home"
    home.mkdir(mode=0o750)
    os.chmod(home, 0o750)
    store = CredentialStore(home, read_only=True)
    assert store.load() is None
    for write in (
        lambda: store.save_session("s", datetime.now(timezone.utc) + timedelta(hours=1)),
        lambda: store.save_token("k", "j", 60),
        store.clear,
    ):
        with pytest.raises(CredentialStoreError, match="read-only"):
            write()
    assert os.listdir(home) == [] and home.stat().st_mode & 0o777 == 0o750


def test_status_shows_the_api_url_of_a_system_that_has_one(run, home, logged_in):
    text = (home / "systems.toml").read_text()
    text = text.replace(
        'alias = "vantor"\n', 'alias = "vantor"\napi_url = "https://vantor.example.net/api"\n'
    )
    (home / "systems.toml").write_text(text)
    code, out, err = run("auth", "status", "--json")
    assert (code, err) == (0, "")
    rows = {s["alias"]: s for s in json.loads(out)["systems"]}
    assert rows["vantor"]["api_url"] == "https://vantor.example.net/api"
    assert rows["mirel"]["api_url"] is None
    code, out, err = run("auth", "status")
    table = out.splitlines()[out.splitlines().index("") + 1 :]
    assert (code, err) == (0, "") and table[0].split() == [
        "ALIAS",
        "SYSTEM",
        "TOKEN",
        "LEFT",
        "API",
    ]
    assert [row.split()[-1] for row in table[1:]] == ["-", "https://vantor.example.net/api", "-"]
