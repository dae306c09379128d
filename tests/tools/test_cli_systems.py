"""trevix system add, list and remove: the registry file changed in place, nothing else lost."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from trevix._tool.systems_file import toml_string
from trevix.auth import SystemRegistry
from trevix.cli import main

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


@pytest.fixture
def home(tmp_path: Path) -> Path:
    return tmp_path / "home"


@pytest.fixture
def run(home, capsys):
    """The command in-process on ``home``: (exit status, stdout, stderr)."""

    def run(*argv: str) -> tuple[int, str, str]:
        try:
            code = main(["--home", str(home), "system", *argv])
        except SystemExit as exc:  # a usage error found by the parser
            code = int(exc.code or 0)
        out, err = capsys.readouterr()
        return code, out, err

    return run


def registry_file(home: Path, text: str) -> Path:
    home.mkdir(mode=0o700, exist_ok=True)
    path = home / "systems.toml"
    path.write_text(text, encoding="utf-8")
    return path


def test_add_makes_the_home_and_the_file_and_list_shows_it(run, home):
    code, out, err = run("add", "mirel", "--url", "https://mirel.example.net")
    assert (code, err) == (0, "")
    assert out == "Added mirel: tokens from https://mirel.example.net/api/auth/token\n"
    assert stat.S_IMODE(home.stat().st_mode) == 0o700
    assert stat.S_IMODE((home / "systems.toml").stat().st_mode) == 0o600
    assert SystemRegistry.from_file(home / "systems.toml").list_all() == [
        {
            "alias": "mirel",
            "system_key": "mirel",
            "url": "https://mirel.example.net",
            "token_endpoint": "/api/auth/token",
        }
    ]
    run(
        "add",
        "crm",
        "--url",
        "https://crm.example.net",
        "--token-endpoint",
        "/auth/jwt",
        "--system-key",
        "crm-prod",
        "--api-url",
        "https://crm.example.net/api",
    )
    code, out, _ = run("list")
    assert code == 0 and [line.split() for line in out.splitlines()] == [
        ["ALIAS", "SYSTEM", "TOKEN", "ENDPOINT", "API"],
        ["mirel", "mirel", "https://mirel.example.net/api/auth/token", "-"],
        ["crm", "crm-prod", "https://crm.example.net/auth/jwt", "https://crm.example.net/api"],
    ]
    code, out, _ = run("list", "--json")
    assert [r["system_key"] for r in json.loads(out)] == ["mirel", "crm-prod"]


def test_list_with_no_systems(run, home):
    home.mkdir()
    assert run("list") == (
        0,
        "No systems registered; add one with: trevix system add ALIAS --url URL\n",
        "",
    )


KEPT = """\
# Our systems; ask Ada before changing them.
[[systems]]
alias = "billing"          # the old one
system_key = "billing-prod"
url = "https://billing.example.net"
token_endpoint = "/api/auth/token"
timeout = 5                # not used by trevix, kept

[defaults]
owner = "ops"
"""


def test_add_keeps_every_byte_of_the_file(run, home, caplog):
    path = registry_file(home, KEPT.rstrip("\n"))  # not even a final newline
    assert run("add", "mirel", "--url", "https://mirel.example.net")[0] == 0
    text = path.read_text("utf-8")
    assert text.startswith(KEPT)
    data = tomllib.loads(text)
    assert data["defaults"] == {"owner": "ops"}
    assert [s["alias"] for s in data["systems"]] == ["billing", "mirel"]
    assert data["systems"][0]["timeout"] == 5


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            ["billing", "--url", "https://x.example.net"],
            "a system 'billing' is already registered in {path}; "
            "remove it first with 'trevix system remove billing'",
        ),
        (
            ["ftp", "--url", "ftp://x.example.net"],
            "not added: {path}: systems[1] (alias 'ftp'): url 'ftp://x.example.net' must start "
            "with http:// or https:// and name a host",
        ),
        (
            ["x", "--url", "https://x.example.net", "--system-key", "../x"],
            "not added: {path}: systems[1] (alias 'x'): system_key '../x' cannot be used in a "
            'file name (no "/", "\\" or NUL; not "." or "..")',
        ),
        (
            [" ", "--url", "https://x.example.net"],
            "not added: {path}: systems[1]: field 'alias' is empty",
        ),
    ],
)
def test_add_refuses_what_the_registry_refuses(run, home, args, message):
    path = registry_file(home, KEPT)
    code, out, err = run("add", *args)
    assert (code, out) == (2, "")
    assert err == f"trevix: {message.format(path=path)}\n"
    assert path.read_text("utf-8") == KEPT
    assert [p.name for p in home.iterdir() if p.name.endswith(".tmp")] == []


INLINE = (
    'systems = [{alias = "a", system_key = "a", url = "http://a.example", token_endpoint = "/t"}]\n'
)
# A line that looks like a table header inside a multi-line string.
TRICKY = (
    '[[systems]]\nalias = "a"\nsystem_key = "a"\nurl = "http://a.example"\n'
    'token_endpoint = "/t"\nnote = """\n[[systems]]\n"""\n'
)


@pytest.mark.parametrize(
    ("text", "args", "message"),
    [
        (INLINE, ["add", "b", "--url", "http://b.example"], "cannot edit {path}: its systems"),
        (INLINE, ["remove", "a"], "cannot edit {path}: its systems"),
        (TRICKY, ["remove", "a"], "cannot edit {path}: its systems"),
        (
            "[[systems]\n",
            ["add", "b", "--url", "http://b.example"],
            "cannot edit {path}: invalid TOML",
        ),
        (
            "[[systems]]\nalias = 1\n",
            ["remove", "a"],
            "cannot edit {path}: systems[0]: field 'alias'",
        ),
    ],
)
def test_a_file_that_cannot_be_rewritten_faithfully_is_left_alone(run, home, text, args, message):
    path = registry_file(home, text)
    code, out, err = run(*args)
    assert (code, out) == (1, "")
    assert err.startswith(f"trevix: {message.format(path=path)}") and err.count("\n") == 1
    assert path.read_text("utf-8") == text


TWO = """\
# header comment
[[systems]]
alias = "a"
system_key = "a"
url = "http://a.example"
token_endpoint = "/t"

[systems.extra]
x = 1

# b comes next
[[systems]]
alias = "b"
system_key = "b"
url = "http://b.example"
token_endpoint = "/t"
"""


@pytest.mark.parametrize(
    ("alias", "left"),
    [
        (
            "a",
            '# header comment\n# b comes next\n[[systems]]\nalias = "b"\nsystem_key = "b"\n'
            'url = "http://b.example"\ntoken_endpoint = "/t"\n',
        ),
        (
            "b",
            TWO.split("\n# b comes next")[0] + "\n# b comes next\n",
        ),
    ],
)
def test_remove_cuts_out_the_table_and_nothing_else(run, home, alias, left):
    path = registry_file(home, TWO)
    code, out, err = run("remove", alias)
    assert (code, err) == (0, "")
    assert out == f"Removed {alias} from {path}\n"
    assert path.read_text("utf-8") == left


def test_remove_the_last_system_and_an_unknown_one(run, home):
    path = registry_file(home, "")
    run("add", "a", "--url", "http://a.example")
    assert run("remove", "a")[0] == 0
    assert path.read_text("utf-8") == "" and SystemRegistry.from_file(path).list_all() == []
    registry_file(home, TWO)
    code, out, err = run("remove", "c")
    assert (code, out) == (1, "")
    assert err == f"trevix: no system 'c' is registered in {path} (known aliases: 'a', 'b')\n"


def test_a_linked_registry_file_is_refused(run, home, tmp_path):
    target = tmp_path / "elsewhere.toml"
    target.write_text(KEPT)
    home.mkdir()
    (home / "systems.toml").symlink_to(target)
    code, _, err = run("add", "x", "--url", "http://x.example")
    assert code == 1 and err.startswith(f"trevix: cannot edit {home / 'systems.toml'}: ")
    assert target.read_text() == KEPT


def test_concurrent_adds_all_land(home):
    home.mkdir(mode=0o700)
    procs = [
        subprocess.Popen(
            [
                sys.executable,
                "-m",
                "trevix",
                "--home",
                str(home),
                "system",
                "add",
                f"s{i}",
                "--url",
                f"http://s{i}.example",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        for i in range(8)
    ]
    assert [p.wait(60) for p in procs] == [0] * 8, [p.stderr.read() for p in procs if p.stderr]
    for p in procs:
        p.stderr.close()  # type: ignore[union-attr]
    registry = SystemRegistry.from_file(home / "systems.toml")
    assert sorted(registry.aliases()) == [f"s{i}" for i in range(8)]


@pytest.mark.parametrize(
    "value",
    [
        "plain",
        'quote " and \\ backslash',
        "tab\tnewline\nreturn\r",
        "nul\x00 del\x7f esc\x1b",
        "non-ascii 汉字 é",
        "\u2028\u0085",
    ],
)
def test_toml_strings_read_back_as_written(value):
    assert tomllib.loads(f"v = {toml_string(value)}\n") == {"v": value}
    assert "\n" not in toml_string(value)


def test_system_commands_need_a_home_except_add(run, home):
    for argv in (["list"], ["remove", "a"]):
        code, _, err = run(*argv)
        assert code == 1 and "there is no trevix home at" in err
    assert not os.path.exists(home)
