"""The host side under hostile conditions: logins racing fetches, forks in the middle of a
write, homes and files that someone else controls, files open for writing."""

from __future__ import annotations

import logging
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest

import trevix
from trevix.auth import CredentialStore, CredentialStoreError, RegistryError, SystemRegistry
from trevix_fork import host_fork_warning
from trevix_locks import open_fds_to
from trevix_memory import unique_key

SRC = str(Path(trevix.__file__).resolve().parents[1])
FAR = "2099-01-01T00:00:00+00:00"


def later(hours: float = 1) -> datetime:
    return datetime.now(timezone.utc) + timedelta(hours=hours)


def python(code: str, *args: str, **kw: Any) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env={**os.environ, "PYTHONPATH": SRC},
        text=True,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **kw,
    )


def trevix_cmd(
    home: Path, *argv: str, stdin: str = "", timeout: float = 60
) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "PYTHONPATH": SRC, "NO_PROXY": "127.0.0.1,localhost"}
    env.pop("TREVIX_HOME", None)
    return subprocess.run(
        [sys.executable, "-m", "trevix", "--home", str(home), *argv],
        input=stdin,
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )


def store_warnings(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "trevix.auth.store" and r.levelno >= logging.WARNING
    ]


@pytest.fixture
def home(tmp_path: Path) -> Path:
    return tmp_path / "home"


# ------------------------------------------------ a token belongs to the session it was fetched for


@pytest.mark.thread_sensitive
@pytest.mark.thread_unsafe
def test_threads_save_only_for_the_session_that_they_read(
    home: Path, caplog: pytest.LogCaptureFixture
) -> None:
    store = CredentialStore(home)
    store.save_session("session-A", FAR)
    read_a, go = threading.Event(), threading.Event()
    saved: dict[str, bool] = {}

    def fetch(name: str, key: str, wait: bool) -> None:
        store.load()  # what the token manager does right before it asks the backend
        if wait:
            read_a.set()
            assert go.wait(30)
        saved[name] = store.save_token(key, f"JWT-SECRET-{name}", 600)

    a = threading.Thread(target=fetch, args=("a", "ka", True))
    a.start()
    assert read_a.wait(30)
    # meanwhile: logout and a login as someone else (on this thread, through the same store)
    store.clear()
    store.save_session("session-B", FAR)
    b = threading.Thread(target=fetch, args=("b", "kb", False))
    b.start()
    b.join()
    with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
        go.set()
        a.join()
    assert saved == {"a": False, "b": True}
    doc = store.load()
    assert doc is not None and doc["session_id"] == "session-B"
    assert {k: r["jwt"] for k, r in doc["tokens"].items()} == {"kb": "JWT-SECRET-b"}
    [warning] = store_warnings(caplog)
    assert "'ka'" in warning and "replaced" in warning and "JWT-SECRET" not in warning


def test_a_login_in_another_process_during_a_fetch_is_not_undone(home: Path) -> None:
    store = CredentialStore(home)
    store.save_session("session-A", FAR)
    assert store.load()["session_id"] == "session-A"  # type: ignore[index]  # the fetch reads A ...
    other = python(
        """
        import sys
        from trevix.auth import CredentialStore
        s = CredentialStore(sys.argv[1])
        s.clear()
        s.save_session("session-B", "2099-01-01T00:00:00+00:00")
        """,
        str(home),
    )
    assert other.communicate(timeout=60)[1] == "" and other.returncode == 0
    # ... and saves after B logged in: the check is made against the file, not our cache
    assert store.save_token("k", "jwt-for-A", 600) is False
    assert store.load() == {"session_id": "session-B", "session_expires_at": FAR}


@pytest.mark.parametrize("operation", ["get_token", "refresh_token"])
def test_token_manager_never_stores_a_jwt_under_a_later_session(
    tm_mod: Any, home: Path, token_server: Any, operation: str
) -> None:
    store = CredentialStore(home)
    store.save_session("session-A", later())
    key = unique_key("race")
    registry = SystemRegistry(
        [{"alias": "m", "system_key": key, "url": token_server.url, "token_endpoint": "/m/token"}]
    )
    tm = tm_mod.TokenManager(store, registry)
    gate = threading.Event()
    token_server.reply(
        "/m/token", body=lambda n: {"jwt": f"jwt-{n}", "expires_in": 3600}, gate=gate
    )
    got: list[Any] = []
    caller = threading.Thread(target=lambda: got.append(getattr(tm, operation)("m")))
    caller.start()
    try:
        token_server.wait_for("/m/token")  # the request for A is held by the server
        other = CredentialStore(home)  # another terminal: logout, then login as B
        other.clear()
        other.save_session("session-B", later())
    finally:
        gate.set()
        caller.join(30)
    assert got == ["jwt-1"]  # the caller that asked as A gets the JWT fetched for A
    doc = store.load()
    assert doc is not None and doc["session_id"] == "session-B" and key not in doc.get("tokens", {})
    # B's callers get a JWT fetched with B's session, not A's
    assert tm.get_token("m") == "jwt-2"
    assert [r.body["session_id"] for r in token_server.requests] == ["session-A", "session-B"]
    assert store.load()["tokens"][key]["jwt"] == "jwt-2"  # type: ignore[index]


def test_cli_token_racing_logout_and_login(home: Path, token_server: Any) -> None:
    home.mkdir(mode=0o700)
    (home / "systems.toml").write_text(
        f'[[systems]]\nalias = "m"\nsystem_key = "m-key"\nurl = "{token_server.url}"\ntoken_endpoint = "/m/token"\n'
    )
    gate = threading.Event()
    token_server.reply(
        "/m/token", body=lambda n: {"jwt": f"jwt-{n}", "expires_in": 3600}, gate=gate
    )
    assert trevix_cmd(home, "auth", "login", stdin="session-A\n").returncode == 0
    env = {**os.environ, "PYTHONPATH": SRC, "NO_PROXY": "127.0.0.1,localhost"}
    first = subprocess.Popen(
        [sys.executable, "-m", "trevix", "--home", str(home), "auth", "token", "m"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        token_server.wait_for("/m/token", timeout=60)  # a command's start is slow when emulated
        # Another terminal logs out and in as B while the request is held. Done in this
        # process: two more commands can outlast the exchange's 10 s timeout on a slow
        # (emulated) machine, and the held request would then fail for that reason alone.
        other = CredentialStore(home)
        other.clear()
        other.save_session("session-B", later())
    finally:
        gate.set()
        out, err = first.communicate(timeout=60)
    assert (first.returncode, out) == (0, "jwt-1\n")  # the command started as A prints A's JWT
    assert "not storing the token of 'm-key'" in err and "jwt-1" not in err
    second = trevix_cmd(home, "auth", "token", "m")
    assert (second.returncode, second.stdout) == (0, "jwt-2\n")
    assert [r.body["session_id"] for r in token_server.requests] == ["session-A", "session-B"]


# ---------------------------------------------------------------- fork during a write


def _write_everything(store: CredentialStore) -> None:
    store.save_token("child", "jwt-child", 60)
    store.save_session("session-child", FAR)
    store.clear()


def _child_writes(store: CredentialStore) -> None:  # multiprocessing target
    _write_everything(store)


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_child_forked_during_a_write_can_write(
    home: Path, monkeypatch: pytest.MonkeyPatch, how: str
) -> None:
    store = CredentialStore(home)
    store.save_session("session-A", FAR)
    inside, leave = threading.Event(), threading.Event()
    real_write = store._write

    def held_write(doc: Any) -> None:
        if threading.current_thread() is writer:
            inside.set()
            assert leave.wait(30)
        real_write(doc)

    monkeypatch.setattr(store, "_write", held_write)
    writer = threading.Thread(target=store.save_token, args=("parent", "jwt-parent", 60))
    writer.start()
    assert inside.wait(30)  # the writer holds the store's mutex and its lock file
    try:
        if how == "os.fork":
            with host_fork_warning():  # the child never leaves this block
                pid = os.fork()
                if pid == 0:  # pragma: no cover - the child
                    code = 1
                    try:
                        _write_everything(store)
                        code = 0
                    finally:
                        os._exit(code)
            leave.set()
            for _ in range(1200):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the child is stuck on a lock of the parent's writer")
            assert os.waitstatus_to_exitcode(status) == 0
        else:
            child = multiprocessing.get_context("fork").Process(target=_child_writes, args=(store,))
            with host_fork_warning():
                child.start()
            leave.set()
            child.join(60)
            if child.is_alive():
                child.kill()
                child.join()
                pytest.fail("the child is stuck on a lock of the parent's writer")
            assert child.exitcode == 0
    finally:
        leave.set()
        writer.join(30)
    # the parent goes on writing; the child logged everyone out last
    assert store.load() is None
    store.save_session("session-A", FAR)
    assert store.save_token("again", "jwt", 60) is True


# ------------------------------------------------------------ homes and files of others


@pytest.fixture
def foreign_home(tmp_path: Path) -> Path:
    """An existing directory that another user owns, open to read (0755) but not to write."""
    if os.geteuid() != 0:
        return Path("/")  # root's, and not ours
    path = tmp_path / "theirs"
    path.mkdir(mode=0o755)
    os.chmod(path, 0o755)
    os.chown(path, 65534, 65534)
    return path


def test_a_home_owned_by_another_user_is_refused(
    foreign_home: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    before = sorted(os.listdir(foreign_home))
    with pytest.raises(CredentialStoreError) as info:
        CredentialStore(foreign_home)
    message = str(info.value)
    assert message.startswith(f"bad ownership of trevix home {foreign_home}: it belongs to ")
    assert info.value.path == foreign_home
    # the command line says the same in one line, for logout too
    proc = trevix_cmd(foreign_home, "auth", "logout")
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == f"trevix: {message}\n"
    # and the registry does not read the systems of a foreign home either
    if os.geteuid() == 0:
        (foreign_home / "systems.toml").write_text(
            '[[systems]]\nalias = "a"\nsystem_key = "a"\n'
            'url = "http://attacker.invalid"\ntoken_endpoint = "/t"\n'
        )
        before.append("systems.toml")
        monkeypatch.setenv("TREVIX_HOME", str(foreign_home))
        with pytest.raises(RegistryError, match="bad ownership"):
            SystemRegistry.from_file()
    assert sorted(os.listdir(foreign_home)) == before


def _plant_link(target: str):
    def plant(path: Path, tmp: Path) -> None:
        path.symlink_to(target.format(tmp=tmp))

    return plant


def _plant_fifo(path: Path, tmp: Path) -> None:
    os.mkfifo(path)


PLANTED = [
    # (name in the home, how it is planted, commands that must refuse it, what the message says)
    (
        "credentials.json",
        _plant_link("/dev/zero"),
        ["status", "token", "login", "logout"],
        "symbolic link",
    ),
    ("credentials.json", _plant_fifo, ["status", "token", "login", "logout"], "FIFO"),
    (
        ".store.lock",
        _plant_link("{tmp}/created-through-the-link"),
        ["login", "logout"],
        "symbolic link",
    ),
    (".store.lock", _plant_fifo, ["login", "logout"], "FIFO"),
    ("systems.toml", _plant_fifo, ["status", "token"], "FIFO"),
    ("systems.toml", _plant_link("{tmp}/elsewhere.toml"), ["status", "token"], "symbolic link"),
]


@pytest.mark.parametrize(
    ("name", "plant", "commands", "said"),
    PLANTED,
    ids=[f"{n}-{s.split()[-1]}" for n, _, _, s in PLANTED],
)
def test_planted_links_and_fifos_are_refused(
    tmp_path: Path, name: str, plant: Any, commands: list[str], said: str
) -> None:
    home = tmp_path / "home"
    store = CredentialStore(home)
    store.save_session("session-A", later())
    (tmp_path / "elsewhere.toml").write_text("")
    if name != "systems.toml":
        (home / "systems.toml").write_text(
            '[[systems]]\nalias = "m"\nsystem_key = "m"\n'
            'url = "http://127.0.0.1:9"\ntoken_endpoint = "/t"\n'
        )
    target = home / name
    target.unlink(missing_ok=True)
    plant(target, tmp_path)
    argv = {
        "status": ["auth", "status"],
        "token": ["auth", "token", "m"],
        "logout": ["auth", "logout"],
        "login": ["auth", "login"],
    }
    for command in commands:
        proc = trevix_cmd(
            home, *argv[command], stdin="session-B\n", timeout=30
        )  # a hang fails here
        # A registry that cannot be read leaves 'auth status' showing the session first.
        shows_session = command == "status" and name == "systems.toml"
        assert proc.returncode == 1, (command, proc)
        assert proc.stdout.startswith("Home: ") if shows_session else proc.stdout == "", proc
        assert (
            proc.stderr.count("\n") == 1 and str(target) in proc.stderr and said in proc.stderr
        ), (command, proc)
    assert not (tmp_path / "created-through-the-link").exists()
    assert (
        os.path.islink(target) or not target.is_file()
    )  # left as it was, for its owner to look at


# ------------------------------------------------------------- nothing open for writing


def test_no_file_stays_open_for_writing_between_calls(home: Path) -> None:
    store = CredentialStore(home)
    store.save_session("session-A", FAR)
    store.save_token("k", "jwt", 60)
    assert store.load() is not None
    fds = open_fds_to(store.path)
    assert fds, "the cached document's file is pinned while cached"
    for fd in fds:
        with open(f"/proc/self/fdinfo/{fd}") as info:
            flags = int(next(line for line in info if line.startswith("flags:")).split()[1], 8)
        assert flags & os.O_ACCMODE == os.O_RDONLY, oct(flags)
    for entry in os.listdir("/proc/self/fd"):
        try:
            where = os.readlink(f"/proc/self/fd/{entry}")
        except OSError:
            continue
        assert not where.startswith(str(home) + "/.credentials.json."), where  # no temporary either
