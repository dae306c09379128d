"""The trevix command: login, status, token, check, refresh, logout, against the dev server."""

from __future__ import annotations

import io
import json
import logging
import os
import platform
import shlex
import shutil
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
from trevix_paths import ROOT

NOT_LOGGED_IN = "未登录，请运行: trevix auth login"
SESSION_EXPIRED = "登录已过期，请重新运行: trevix auth login"
# The module's messages as the command shows them: as they stand, then an English gloss.
NOT_LOGGED_IN_LINE = f"{NOT_LOGGED_IN} (not logged in: run 'trevix auth login')"
SESSION_EXPIRED_LINE = (
    f"{SESSION_EXPIRED} (the login session has expired: run 'trevix auth login' again)"
)


def rejected(key: str, status: int, url: str) -> str:
    """The line of a token endpoint that answered with an error status."""
    return f"获取 {key} JWT 失败: {status} (no JWT for {key}: {url} answered HTTP {status})"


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
        (None, "mirel", NOT_LOGGED_IN_LINE),
        ("expired", "mirel", SESSION_EXPIRED_LINE),
        ("unknown-to-server", "mirel", rejected("mirel-key", 401, "{url}") + REFUSED),
        ("known", "ledger", rejected("ledger-key", 503, "{url}")),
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
        f" (no JWT for gone: {refused_url}/t could not be asked or gave no usable reply)"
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
            "mirel: not valid (no token yet; 'trevix auth token mirel' fetches one)",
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
        "mirel: not valid (no token yet; 'trevix auth token mirel' fetches one)\n",
    )
    code, out, _ = run("auth", "check", "mirel", "--json")
    assert code == 1 and json.loads(out) == {
        "valid": False,
        "expires_in": 0,
        "session": "ok",
        "token": "none",
        "reason": "no token yet; 'trevix auth token mirel' fetches one",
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
    assert (code, json.loads(out)) == (0, {"vantor": {"result": "ok", "gloss": None}})


def test_refresh_one_failing_system(run, dev, logged_in):
    code, out, err = run("auth", "refresh", "ledger")
    assert code == 1 and out == ""
    assert one_line(err) == rejected("ledger-key", 503, dev.system_url("ledger") + TOKEN_ENDPOINT)


def test_refresh_all_reports_each_alias(run, dev, logged_in):
    code, out, err = run("auth", "refresh", "--all")
    assert code == 1 and err == ""
    endpoint = dev.system_url("ledger") + TOKEN_ENDPOINT
    english = f"failed: no JWT for ledger-key: {endpoint} answered HTTP 503"
    assert (
        out == f"mirel: ok\nvantor: ok\nledger: 失败: 获取 ledger-key JWT 失败: 503 ({english})\n"
    )
    code, out, _ = run("auth", "refresh", "--all", "--json")
    assert code == 1
    assert json.loads(out) == {
        "mirel": {"result": "ok", "gloss": None},
        "vantor": {"result": "ok", "gloss": None},
        "ledger": {"result": "失败: 获取 ledger-key JWT 失败: 503", "gloss": english},
    }


def test_refresh_all_gives_the_hints_of_auth_token(run, dev, home):
    # A session the server does not know: each system says that the login was refused.
    CredentialStore(home).save_session("unknown", datetime.now(timezone.utc) + timedelta(hours=1))
    code, out, err = run("auth", "refresh", "--all")
    assert (code, err) == (1, "")
    mirel = out.splitlines()[0]
    endpoint = dev.system_url("mirel") + TOKEN_ENDPOINT
    assert mirel == (
        "mirel: 失败: 获取 mirel-key JWT 失败: 401 "
        f"(failed: no JWT for mirel-key: {endpoint} answered HTTP 401{REFUSED})"
    )


def test_refresh_all_succeeds_when_every_system_does(run, dev, home, logged_in):
    write_systems(home, {"mirel": dev.system_url("mirel"), "quill": dev.system_url("quill")})
    assert run("auth", "refresh", "--all") == (0, "mirel: ok\nquill: ok\n", "")


def test_refresh_all_without_a_login(run):
    code, out, err = run("auth", "refresh", "--all")
    assert code == 1 and err == ""
    assert out.splitlines() == [
        f"{alias}: 失败: {NOT_LOGGED_IN} (failed: not logged in: run 'trevix auth login')"
        for alias in ("mirel", "vantor", "ledger")
    ]


def test_refresh_all_with_no_systems(run, home):
    (home / "systems.toml").unlink()
    code, out, err = run("auth", "refresh", "--all")
    assert (code, out) == (1, "")  # nothing was refreshed: not a success
    assert one_line(err) == (
        f"no systems registered in {home / 'systems.toml'}; "
        "add one with: trevix system add ALIAS --url URL"
    )


@pytest.mark.parametrize("args", [(), ("mirel", "--all")])
def test_refresh_needs_exactly_one_target(run, args):
    with pytest.raises(SystemExit) as exc:
        run("auth", "refresh", *args)
    assert exc.value.code == 2


# ---------------------------------------------------------------------- status


@pytest.mark.parametrize(
    ("setup", "message", "line"),
    [(None, NOT_LOGGED_IN, NOT_LOGGED_IN_LINE), ("expired", SESSION_EXPIRED, SESSION_EXPIRED_LINE)],
)
def test_status_without_a_usable_session_exits_1(run, dev, home, setup, message, line):
    set_up_home(home, dev, setup)
    code, out, err = run("auth", "status")
    assert (code, err) == (1, "")
    assert f"Session: {line}\n" in out
    code, out, _ = run("auth", "status", "--json")
    status = json.loads(out)
    assert code == 1
    assert status["session"] == {
        "logged_in": False,
        "usable": False,
        "expires_at": None,
        "expires_in": 0,
        "message": message,
        "gloss": line[len(message) + 2 : -1],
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


def test_an_invalid_registry_is_reported_after_the_session(run, home, logged_in):
    (home / "systems.toml").write_text("[[systems]]\nalias = 1\n")
    code, out, err = run("auth", "status")
    assert code == 1
    assert out.startswith(f"Home:    {home}\nSession: valid until ")
    assert one_line(err).startswith(f"{home / 'systems.toml'}: systems[0]: ")
    code, out, err = run("auth", "status", "--json")
    status = json.loads(out)
    assert (code, err, status["session"]["usable"], status["systems"]) == (1, "", True, [])
    assert status["registry_error"].startswith(f"{home / 'systems.toml'}: systems[0]: ")


# ---------------------------------------------------------------------- logout


def test_logout_removes_session_and_tokens(run, home, logged_in):
    assert run("auth", "token", "mirel")[0] == 0
    assert run("auth", "logout") == (0, "Logged out: session and tokens removed.\n", "")
    assert CredentialStore(home).load() is None
    assert run("auth", "logout") == (0, "Not logged in: there was no session to remove.\n", "")
    code, _, err = run("auth", "token", "mirel")
    assert code == 1 and one_line(err) == NOT_LOGGED_IN_LINE


def test_a_session_without_expiry_means_logging_in_again(run, home, caplog):
    (home / "credentials.json").write_text('{"session_id": "s"}')  # no expiry
    with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
        code, out, err = run("auth", "token", "mirel")
    assert code == 1 and out == ""
    assert one_line(err) == NOT_LOGGED_IN_LINE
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
                assert (code, one_line(err)) == (1, NOT_LOGGED_IN_LINE), where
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
    assert code == 1 and out.startswith("Home: ")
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
    assert refresh.stdout.startswith("mirel: ok\nledger: 失败: 获取 ledger-key JWT 失败: 503 (")

    assert trevix("auth", "logout").returncode == 0
    failed = trevix("auth", "token", "mirel")
    assert failed.returncode == 1 and failed.stdout == ""
    assert failed.stderr == f"trevix: {NOT_LOGGED_IN_LINE}\n"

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
    ("system",),
    ("system", "add"),
    ("system", "list"),
    ("system", "remove"),
    ("dev-server",),
    ("demo",),
    ("completion",),
    ("help",),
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
    assert "\nExamples:\n  " in text, text
    if command not in (("auth",), ("system",)):  # a group only leads to its actions
        assert "Exit status: 0 " in " ".join(paragraphs[-1].split()), text
        assert " ".join(text.split()).count("130") == 1, text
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


# ------------------------------------------------------------- glosses of the module's texts

import texts  # noqa: E402
from trevix._tool.glosses import gloss  # noqa: E402


@pytest.mark.parametrize(
    ("message", "english"),
    [
        (texts.NOT_LOGGED_IN, "not logged in: run 'trevix auth login'"),
        (texts.SESSION_EXPIRED, "the login session has expired: run 'trevix auth login' again"),
        (
            texts.fetch_failed("mirel-key", 503),
            "no JWT for mirel-key: the token endpoint answered HTTP 503",
        ),
        (
            texts.fetch_error("mirel", "[Errno 111] Connection refused"),
            "no JWT for mirel: the token endpoint could not be asked or gave no usable reply",
        ),
        # A system key may hold the module's own words, and a reason may run over lines.
        (
            texts.fetch_error("a JWT 失败: 1", "line\nnext"),
            "no JWT for a JWT 失败: 1: the token endpoint could not be asked or gave no usable reply",
        ),
        (
            texts.refresh_failed(texts.fetch_failed("k", 401)),
            "failed: no JWT for k: the token endpoint answered HTTP 401",
        ),
        (texts.refresh_failed("cannot write credentials file /h: No space left"), "failed"),
        ("ok", None),
        ("unknown system alias 'x'; known aliases: none", None),
    ],
)
def test_the_gloss_of_each_message_shape(message, english):
    assert gloss(message) == english


def test_every_message_the_module_produces_has_a_gloss(dev, tmp_path, refused_url, token_server):
    from trevix.auth import NotAuthenticatedError, SystemRegistry, TokenFetchError
    from trevix.auth.core.token_manager import TokenManager

    token_server.reply("/odd", body={"expires_in": 60})  # no "jwt"
    registry = SystemRegistry(
        [
            {"alias": a, "system_key": a, "url": url, "token_endpoint": endpoint}
            for a, url, endpoint in [
                ("mirel", dev.system_url("mirel"), TOKEN_ENDPOINT),
                ("ledger", dev.system_url("ledger"), TOKEN_ENDPOINT),
                ("gone", refused_url, "/t"),
                ("odd", token_server.url, "/odd"),
            ]
        ]
    )
    store = CredentialStore(tmp_path / "home")
    tm = TokenManager(store, registry)
    messages = []
    for session in (None, "expired", "unknown", "known"):
        if session == "expired":
            store.save_session("s", datetime.now(timezone.utc) - timedelta(seconds=5))
        elif session == "unknown":
            store.save_session("s", datetime.now(timezone.utc) + timedelta(hours=1))
        elif session == "known":
            store.save_session(*dev.create_session())
        for alias in registry.aliases():
            try:
                tm.refresh_token(alias)
            except (NotAuthenticatedError, TokenFetchError) as exc:
                messages.append(str(exc))
        messages += [m for m in tm.refresh_all().values() if m != "ok"]
    for alias in ("mirel", "gone"):
        with pytest.raises(TokenFetchError) as stateless:
            tm.get_token_by_session("no-such-session", alias)
        messages.append(str(stateless.value))
    kinds = {m.split(" ")[0][:3] for m in messages}
    assert {"未登录", "登录已", "获取", "失败:"} <= kinds, messages
    assert [m for m in messages if gloss(m) is None] == []


# ------------------------------------------------------------------ local faults


def _in_a_mount_namespace() -> bool:
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


needs_mounts = pytest.mark.skipif(
    not _in_a_mount_namespace(), reason="needs root and unshare -m (Linux) to mount a home"
)


def _fault_home(tmp_path: Path, dev) -> tuple[Path, dict[str, str]]:
    home = tmp_path / "home"
    write_systems(home, {"mirel": dev.system_url("mirel")})
    CredentialStore(home).save_session(*dev.create_session())
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost", "TREVIX_HOME": str(home)}
    return home, env


# (how the home is broken, the command, what the one line says after "trevix: ")
LOCAL_FAULTS = [
    (
        "read-only",
        "auth token mirel",
        "cannot open {home}/.lock_mirel-key: Read-only file system; "
        "use a home on a writable file system (--home DIR or TREVIX_HOME)",
    ),
    (
        "read-only",
        "auth refresh mirel",
        "cannot lock {home}/.store.lock: Read-only file system; "
        "use a home on a writable file system (--home DIR or TREVIX_HOME)",
    ),
    (
        "read-only",
        "system add crm --url http://crm.example.net",
        "cannot open {home}/.systems.lock: Read-only file system; "
        "use a home on a writable file system (--home DIR or TREVIX_HOME)",
    ),
    (
        "full",
        "auth token mirel",
        "cannot write credentials file {home}/credentials.json: No space left on device; "
        "free some disk space and try again",
    ),
]


@needs_mounts
@pytest.mark.parametrize(("fault", "command", "line"), LOCAL_FAULTS)
def test_local_faults_are_named_and_not_blamed_on_the_endpoint(tmp_path, dev, fault, command, line):
    home, env = _fault_home(tmp_path, dev)
    if fault == "read-only":
        mount = f"mount --bind {home} {home} && mount -o remount,ro,bind {home}"
    else:  # a file system just big enough for what the home holds already
        mount = (
            # dd runs without the sanitizer runtime the tests may preload: that runtime refuses
            # the buffer alignment dd asks for and aborts it before anything is written.
            f"cp -a {home} {tmp_path}/saved && mount -t tmpfs -o size=64k tmpfs {home} && "
            f"cp -a {tmp_path}/saved/. {home}/ && touch {home}/.lock_mirel-key {home}/.store.lock && "
            f"(env -u LD_PRELOAD dd if=/dev/zero of={home}/filler bs=1k 2>/dev/null || true)"
        )
    proc = subprocess.run(
        ["unshare", "-m", "sh", "-ec", f"{mount}; exec {sys.executable} -m trevix {command}"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert (proc.returncode, proc.stdout) == (1, ""), proc.stderr
    assert one_line(proc.stderr).startswith(line.format(home=home)), proc.stderr
    assert "token endpoint" not in proc.stderr and "JWT" not in proc.stderr


def _with_a_file_size_limit(env: dict[str, str], *argv: str) -> subprocess.CompletedProcess[str]:
    """The command in a process that may write no file beyond 64 bytes (EFBIG, not SIGXFSZ)."""
    import resource
    import signal as signals

    def limited() -> None:
        signals.signal(signals.SIGXFSZ, signals.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

    return subprocess.run(
        [sys.executable, "-m", "trevix", *argv],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        preexec_fn=limited,
    )


def test_a_file_size_limit_is_named_as_a_local_fault(tmp_path, dev):
    home, env = _fault_home(tmp_path, dev)
    proc = _with_a_file_size_limit(env, "auth", "token", "mirel")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert one_line(proc.stderr) == (
        f"cannot write credentials file {home / 'credentials.json'}: File too large; "
        "a size limit of this process stops the write; lift it (ulimit -f)"
    )


def test_refresh_all_names_a_local_fault_on_each_line(tmp_path, dev):
    home, env = _fault_home(tmp_path, dev)
    proc = _with_a_file_size_limit(env, "auth", "refresh", "--all")
    assert (proc.returncode, proc.stderr) == (1, "")
    assert proc.stdout == (
        f"mirel: 失败: 获取 mirel-key JWT 异常: cannot write credentials file "
        f"{home / 'credentials.json'}: File too large (failed on this machine, not at the token "
        "endpoint; a size limit of this process stops the write; lift it (ulimit -f))\n"
    )


def test_a_local_fault_keeps_the_stores_error_as_its_context(run, home, logged_in, monkeypatch):
    from trevix.auth.store import CredentialStoreError

    def full(self, *args):
        raise CredentialStoreError("cannot write credentials file X: No space left on device", home)

    monkeypatch.setattr(CredentialStore, "save_token", full)
    monkeypatch.setenv("TREVIX_DEBUG", "1")
    with pytest.raises(cli.CommandError) as caught:
        cli.cmd_token(
            cli.build_parser().parse_args(["--home", str(home), "auth", "token", "mirel"])
        )
    assert isinstance(caught.value.__cause__, CredentialStoreError)
    assert str(caught.value) == "cannot write credentials file X: No space left on device"


# ------------------------------------------------------------------ the prompt


class _Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        (EOFError, "login cancelled: no session id typed (end of input)"),
        ("", "no session id given at the prompt"),
        (
            "two words",
            "the session id at the prompt holds a blank or a control character; "
            "a session id is one word: give it alone",
        ),
    ],
)
def test_what_the_prompt_refuses(run, home, monkeypatch, answer, message):
    def fake_getpass(prompt: str = "") -> str:
        if answer is EOFError:
            raise EOFError
        return answer

    monkeypatch.setattr(cli.getpass, "getpass", fake_getpass)
    monkeypatch.setattr(sys, "stdin", _Terminal())
    assert main(["--home", str(home), "auth", "login"]) == 1
    assert CredentialStore(home).load() is None


@pytest.mark.parametrize("stdin", ["a b\n", "a\tb\n", "a\x00b\n", "a\x85b\n"])
def test_a_session_id_with_a_blank_or_control_character_is_refused(run, home, stdin):
    code, out, err = run("auth", "login", stdin=stdin)
    assert (code, out) == (1, "")
    assert "holds a blank or a control character" in one_line(err)
    assert CredentialStore(home).load() is None


def test_an_empty_trevix_home_is_a_usage_error(monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("TREVIX_HOME", "")
    monkeypatch.setenv("HOME", str(tmp_path))
    for argv in (["auth", "status"], ["system", "list"]):
        assert main(argv) == 2
        assert one_line(capsys.readouterr().err).startswith("TREVIX_HOME is set but empty")
    assert list(tmp_path.iterdir()) == []  # ~/.trevix was not made


# ------------------------------------------------------------------ parsing


@pytest.mark.parametrize(
    "argv",
    [
        ["auth", "status", "--home", "{home}", "--json"],
        ["auth", "--home", "{home}", "status", "--json"],
        ["--json", "auth", "status", "--home", "{home}"],
        ["--home", "{home}", "--json", "auth", "status"],
    ],
)
def test_global_options_before_or_after_the_command(capsys, home, logged_in, argv):
    assert main([a.format(home=home) for a in argv]) == 0
    assert json.loads(capsys.readouterr().out)["home"] == str(home)


@pytest.mark.parametrize(
    ("argv", "usage"),
    [
        (["auth", "status", "--jsn"], "usage: trevix auth status "),
        (["auth", "refresh", "--all", "extra", "more"], "usage: trevix auth refresh "),
        (["system", "add", "x"], "usage: trevix system add "),  # --url is required
        (["--json", "auth", "token", "mirel"], "usage: trevix auth token "),
    ],
)
def test_a_usage_error_shows_the_commands_own_usage(capsys, home, argv, usage):
    with pytest.raises(SystemExit) as exc:
        main(["--home", str(home), *argv])
    assert exc.value.code == 2
    assert capsys.readouterr().err.startswith(usage)


def test_help_environment_lists_every_variable_the_package_reads(capsys):
    import re

    read = set()
    for folder in ("src", "native"):
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in (".py", ".cpp", ".hpp", ".h"):
                read |= set(re.findall(r"TREVIX_[A-Z_]+[A-Z]", path.read_text("utf-8")))
    read.discard("TREVIX_PORTABLE")  # a build option of CMake, not read at run time
    assert main(["help", "environment"]) == 0
    text = capsys.readouterr().out
    listed = set(re.findall(r"^(TREVIX_[A-Z_]+)  \(", text, re.M))
    assert listed == read
    assert "TREVIX_REFRESH_THRESHOLD  (default 300)" in text
    assert "TREVIX_MAX_JWT_TTL  (default 86400)" in text
    assert max(len(line) for line in text.splitlines()) <= 79


@pytest.mark.parametrize(
    ("topic", "starts"), [(["auth", "login"], "usage: trevix auth login"), ([], "usage: trevix ")]
)
def test_help_on_a_command(capsys, topic, starts):
    assert main(["help", *topic]) == 0
    assert capsys.readouterr().out.startswith(starts)


def test_help_on_an_unknown_topic(capsys):
    assert main(["help", "nope"]) == 2
    assert one_line(capsys.readouterr().err).startswith(
        "no help on 'nope'; known: environment, auth"
    )


# ------------------------------------------------------------------ completion


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
@pytest.mark.parametrize(
    ("words", "offered"),
    [
        (["trevix", ""], {"auth", "system", "dev-server", "demo", "completion", "help", "--home"}),
        (["trevix", "au"], {"auth"}),
        (["trevix", "auth", ""], {"login", "status", "token", "check", "refresh", "logout"}),
        (["trevix", "--home", "auth", "st"], set()),  # "auth" is --home's value here
        (["trevix", "--home", "/tmp", "auth", "st"], {"status"}),
        (["trevix", "auth", "status", "--"], {"--json", "--home", "--help"}),
        (["trevix", "system", "add", "x", "--to"], {"--token-endpoint"}),
        (["trevix", "completion", ""], {"bash", "zsh", "fish", "--home", "-h", "--help"}),
        (["trevix", "dev-server", "--port", ""], set()),  # a value: nothing to offer
    ],
)
def test_bash_completion(capsys, words, offered):
    assert main(["completion", "bash"]) == 0
    script = capsys.readouterr().out
    call = (
        "complete -p trevix && COMP_WORDS=(" + " ".join(shlex.quote(w) for w in words) + ") "
        f"&& COMP_CWORD={len(words) - 1} && {{ _trevix; printf '%s\\n' \"${{COMPREPLY[@]}}\"; }}"
    )
    proc = subprocess.run(
        ["bash", "--norc", "-c", script + "\n" + call], capture_output=True, text=True, timeout=30
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "complete -F _trevix trevix"
    got = {line for line in lines[1:] if line}
    assert got >= offered and (offered or not got)
    if words[-1]:
        assert all(w.startswith(words[-1]) for w in got)


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
@pytest.mark.parametrize(
    ("words", "offered"),
    [
        (["auth", "token", ""], {"mirel", "vantor", "ledger"}),
        (["auth", "refresh", "v"], {"vantor"}),
        (["system", "remove", "l"], {"ledger"}),
        (["system", "add", "m"], set()),  # a new alias: nothing registered to offer
    ],
)
def test_bash_completes_the_aliases_of_the_home_given(capsys, home, words, offered):
    assert main(["completion", "bash"]) == 0
    script = capsys.readouterr().out
    words = ["trevix", "--home", str(home), *words]
    call = (
        "COMP_WORDS=(" + " ".join(shlex.quote(w) for w in words) + ") "
        f"&& COMP_CWORD={len(words) - 1} && {{ _trevix; printf '%s\\n' \"${{COMPREPLY[@]}}\"; }}"
    )
    bin_dir = str(Path(sys.executable).parent)  # where the trevix script of this install is
    env = {**os.environ, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}
    proc = subprocess.run(
        ["bash", "--norc", "-c", script + "\n" + call],
        capture_output=True,
        text=True,
        timeout=30,
        env=env,
    )
    assert proc.returncode == 0, proc.stderr
    assert {w for w in proc.stdout.splitlines() if w and not w.startswith("-")} == offered


@pytest.mark.parametrize("shell", ["zsh", "fish"])
def test_other_shells_complete_every_command(capsys, shell):
    assert main(["completion", shell]) == 0
    script = capsys.readouterr().out
    for word in ("auth", "login", "system", "remove", "dev-server", "--token-endpoint"[2:]):
        assert word in script
    checker = shutil.which(shell)
    if checker is not None:  # a syntax check where the shell is installed
        flag = ["-n"] if shell == "zsh" else ["--no-execute"]
        proc = subprocess.run([checker, *flag], input=script, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
