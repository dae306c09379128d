"""The type stubs of the native module: strict mypy accepts real host code, catches misuse,
and the stubs agree with the module that is actually loaded."""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import anyio
import pytest

from trevix_paths import ROOT

SRC = ROOT / "src"
EXAMPLE = Path(__file__).with_name("typing_example.py")

pytest.importorskip("mypy")

# Every ```python block of the README and of docs/, in order, each named after its page
# (readme_example_1.py, library_example_2.py, ...).
DOC_PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
DOC_BLOCKS = {
    f"{page.stem.lower()}_example_{i}.py": block
    for page in DOC_PAGES
    for i, block in enumerate(
        re.findall(r"```python\n(.*?)```", page.read_text("utf-8"), re.S), start=1
    )
}

PRELUDE = """\
from pathlib import Path
from trevix.auth import CredentialStore, SystemRegistry
from trevix.auth.core import token_manager
from trevix.auth.core.token_manager import TokenManager
from trevix.auth import SessionTokenCache
from trevix.auth.aio import AsyncTokenManager
tm = TokenManager(CredentialStore(Path(".")), SystemRegistry([]))
atm = AsyncTokenManager(tm)
"""

# Misuse that the stubs must reject: (line of code, fragment of the expected error).
MISUSE = {
    "alias_not_text": (
        "tm.get_token(1)",
        'Argument 1 to "get_token" of "TokenManager" has incompatible type "int"',
    ),
    "jwt_is_text": (
        'n: int = tm.get_token("a")',
        'Incompatible types in assignment (expression has type "str"',
    ),
    "check_keys": ('tm.check_token("a")["ttl"]', '"ttl"'),
    "check_values": (
        's: str = tm.check_token("a")["expires_in"]',
        "Incompatible types in assignment",
    ),
    "token_states": ('tm.token_status({}) == "fresh"', "Non-overlapping equality check"),
    "record_is_dict": (
        "tm.token_status([])",
        'Argument 1 to "token_status" of "TokenManager" has incompatible type',
    ),
    "store_shape": (
        "TokenManager(object(), SystemRegistry([]))",
        'Argument 1 to "TokenManager" has incompatible type',
    ),
    "registry_shape": (
        'TokenManager(CredentialStore(Path(".")), [])',
        'Argument 2 to "TokenManager" has incompatible type',
    ),
    "refresh_outcomes": ('tm.refresh_all()["a"] + 1', "Unsupported operand types"),
    "stateless_args": ('tm.get_token_by_session("a")', 'Missing positional argument "alias"'),
    "settings": ('token_manager.REFRESH_THRESHOLD + ""', "Unsupported operand types"),
    "async_alias_not_text": (
        "async def f() -> None: await atm.get_token(1)",
        'Argument 1 to "get_token" of "AsyncTokenManager" has incompatible type "int"',
    ),
    "async_must_be_awaited": (
        'jwt: str = atm.get_token("a")',
        'Incompatible types in assignment (expression has type "Coroutine',
    ),
    "async_check_keys": (
        'async def f() -> None: print((await atm.check_token("a"))["ttl"])',
        '"ttl"',
    ),
    "cache_args": ('SessionTokenCache(tm).get_token("s")', 'Missing positional argument "alias"'),
    "cache_bound": (
        'SessionTokenCache(tm, max_entries="10")',
        'Argument "max_entries" to "SessionTokenCache" has incompatible type "str"',
    ),
    "lock_key": (
        "token_manager._get_thread_lock(None)",
        'Argument 1 to "_get_thread_lock" has incompatible type "None"',
    ),
}


def _mypy(cache: Path, *files: Path) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "MYPYPATH": str(SRC)}
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            # Our files and the stubs are checked; what they import is only read.
            "--follow-imports=silent",
            "--no-error-summary",
            "--show-error-codes",
            "--no-color-output",
            "--cache-dir",
            str(cache),
            "--config-file",
            os.devnull,
            *map(str, files),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=ROOT,
        timeout=600,
    )


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """One mypy run over the example, the docs' examples and every misuse file (the package
    itself is checked by the lint stage, with the settings of pyproject.toml)."""
    where = tmp_path_factory.mktemp("typing")
    bad = {}
    for name, (line, _) in MISUSE.items():
        bad[name] = where / f"misuse_{name}.py"
        bad[name].write_text(PRELUDE + line + "\n")
    # The docs' examples, each exactly as a user would paste it.
    pasted = []
    for name, block in DOC_BLOCKS.items():
        pasted.append(where / name)
        pasted[-1].write_text(block, encoding="utf-8")
    proc = _mypy(where / "cache", EXAMPLE, *pasted, *bad.values())
    assert "error:" in proc.stdout, proc.stdout + proc.stderr  # mypy ran and saw the misuse
    by_file: dict[str, list[str]] = {}
    for line in proc.stdout.splitlines():
        match = re.match(r"(.+?):\d+: (error|note): (.*)", line)
        if match:
            by_file.setdefault(Path(match.group(1)).name, []).append(
                f"{match.group(2)}: {match.group(3)}"
            )
    return by_file


@pytest.mark.parametrize("name", ["typing_example.py", *DOC_BLOCKS])
def test_strict_mypy_accepts(mypy_run, name):
    assert mypy_run.get(name, []) == []


@pytest.mark.parametrize("name", sorted(MISUSE))
def test_strict_mypy_rejects_misuse(mypy_run, name):
    errors = [e for e in mypy_run.get(f"misuse_{name}.py", []) if e.startswith("error:")]
    assert len(errors) == 1, errors
    assert MISUSE[name][1] in errors[0]


def test_stubs_match_the_loaded_module(tmp_path):
    # Every name, parameter and kind in the stubs exists at run time, and the reverse. mypy
    # reads the whole package, whose shared cache imports what only the redis extra installs.
    (tmp_path / "stubtest.ini").write_text(
        "[mypy]\n[mypy-redis.*]\nignore_missing_imports = True\n"
        "[mypy-cryptography.*]\nignore_missing_imports = True\n"
    )
    env = {**os.environ, "MYPYPATH": str(SRC)}
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "trevix.auth.core.token_manager",
            "--mypy-config-file",
            str(tmp_path / "stubtest.ini"),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_example_runs(tmp_path, monkeypatch):
    # The example is real host code: it works against a token endpoint, not only in mypy.
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.syspath_prepend(str(EXAMPLE.parent))
    import typing_example as ex

    from trevix.auth import CredentialStore
    from trevix.devserver import TOKEN_ENDPOINT, DevServer

    with DevServer(down_systems=["ledger"]) as dev:
        home = tmp_path
        systems = [
            {
                "alias": a,
                "system_key": a,
                "url": dev.system_url(a),
                "token_endpoint": TOKEN_ENDPOINT,
            }
            for a in ("mirel", "ledger")
        ]
        (home / "systems.toml").write_text(
            "".join(
                "[[systems]]\n" + "".join(f'{k} = "{v}"\n' for k, v in s.items()) for s in systems
            )
        )
        tm = ex.build(home)
        assert ex.current_session(tm) is None
        session_id, expires = dev.create_session()
        CredentialStore(home).save_session(session_id, expires)
        assert ex.current_session(tm) == session_id

        header = ex.auth_header(tm, "mirel")
        assert header["Authorization"].startswith("Bearer ey")
        assert 3590 < ex.seconds_left(tm, "mirel") <= 3600
        assert ex.failed_systems(tm) == ["ledger"]
        soon = (datetime.now(timezone.utc) + timedelta(seconds=60)).isoformat()
        assert ex.needs_work(tm, {"jwt": "x", "expires_at": soon})
        assert ex.for_remote_caller(tm, session_id, "mirel") is not None
        assert ex.for_remote_caller(tm, "unknown", "mirel") is None

        atm = ex.for_shared_server(tm)
        header = anyio.run(ex.remote_header, atm, session_id, "mirel")
        assert header["Authorization"].startswith("Bearer ey") and int(header["X-Left"]) > 3500

        fixed = ex.with_fixed_systems(home, systems[:1])
        assert fixed.get_token("mirel") == tm.get_token("mirel")
    threshold, ttl, flock = ex.settings()
    assert (type(threshold), type(ttl), type(flock)) == (int, int, bool)
    assert ex.system_lock("mirel") is ex.system_lock("mirel")


@pytest.mark.parametrize("name", sorted(DOC_BLOCKS))
def test_the_docs_examples_run_as_shown(tmp_path, name):
    # Each block alone, in a fresh process, in a home logged in at a real local token
    # endpoint with the docs' systems (mirel, and ledger down).
    block = DOC_BLOCKS[name]
    if re.search(r"^\s*(import|from) mcp\b", block, re.M):
        pytest.importorskip(
            "mcp", reason="this example of the docs needs the mcp SDK: pip install '.[mcp]'"
        )
    extra_env = {}
    with contextlib.ExitStack() as cleanup:
        if "trevix.auth.shared_cache" in block:
            # The session cache in Redis: a redis-server of its own and a secret in a file.
            for module in ("redis", "cryptography"):
                pytest.importorskip(
                    module, reason=f"this example of the docs needs {module}: '.[redis]'"
                )
            from trevix_redis import REDIS_SERVER, RedisServer

            if REDIS_SERVER is None:
                pytest.skip("this example of the docs needs redis-server, which is not installed")
            server = cleanup.enter_context(RedisServer())
            secret = tmp_path / "cache-secret"
            secret.write_text(secrets.token_hex(32))
            secret.chmod(0o600)
            extra_env = {"REDIS_URL": server.url, "TREVIX_CACHE_SECRET_FILE": str(secret)}
        _run_doc_block(tmp_path, name, block, extra_env)


def _run_doc_block(tmp_path, name: str, block: str, extra_env: dict[str, str]) -> None:
    from trevix.auth import CredentialStore
    from trevix.devserver import TOKEN_ENDPOINT, DevServer

    home = tmp_path / "home"
    with DevServer(down_systems=["ledger"]) as dev:
        store = CredentialStore(home)
        store.save_session(*dev.create_session())
        (home / "systems.toml").write_text(
            "".join(
                f'[[systems]]\nalias = "{a}"\nsystem_key = "{a}"\nurl = "{dev.system_url(a)}"\n'
                f'token_endpoint = "{TOKEN_ENDPOINT}"\n'
                for a in ("mirel", "ledger")
            )
        )
        script = tmp_path / name
        script.write_text(block, encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TREVIX_")}
        env.update(TREVIX_HOME=str(home), NO_PROXY="127.0.0.1,localhost", **extra_env)
        proc = subprocess.run(
            [sys.executable, str(script)],
            capture_output=True,
            text=True,
            env=env,
            cwd=tmp_path,
            timeout=100,
        )
        assert proc.returncode == 0, block + proc.stdout + proc.stderr
        assert "Traceback" not in proc.stderr
        # it did talk to the token endpoint
        assert dev.stats()["issued"].get("mirel", 0) >= 1
