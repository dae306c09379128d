"""Load and faults across processes: a short stress run, SIGKILL of a lock holder, fork while
another thread holds a system's lock.

Fork: only the forking thread survives in the child, so a system's thread lock (or the
registry's mutex) that another thread of the parent held would stay held in the child for
ever. The module registers an after-fork hook that gives the child a fresh lock registry:
``_thread_locks`` and ``_thread_locks_mutex`` are rebound to new objects in the child, while
the parent keeps its own. The lock file is another matter: it belongs to the open file
description, which the child shares with the parent, and the parent's thread gives it back
when its fetch ends; the child then takes it in turn.
"""

from __future__ import annotations

import errno
import importlib.util
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import httpx
import pytest

from trevix_fork import host_fork_warning
from trevix_locks import lock_file_free
from trevix_memory import MemoryRegistry, MemoryStore, make_session, unique_key
from trevix_modules import not_under_emulation
from trevix_paths import ROOT

STRESS = ROOT / "scripts" / "stress.py"


@not_under_emulation("a few seconds of emulated calls are too few to exercise any guarantee")
def test_short_stress_run_keeps_every_guarantee():
    """Processes x threads x systems against a slow, failing, connection-dropping endpoint,
    tokens expiring every two seconds, two lock holders killed: scripts/stress.py checks
    every guarantee and reports what it saw."""
    proc = subprocess.run(
        [
            sys.executable,
            str(STRESS),
            "--duration",
            "5",
            "--processes",
            "3",
            "--threads",
            "4",
            "--systems",
            "3",
            "--kills",
            "2",
            "--fail-rate",
            "0.25",
            "--drop-rate",
            "0.1",
            "--json",
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.stdout, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["violations"] == [], result
    assert proc.returncode == 0, proc.stderr
    summary = result["summary"]
    assert summary["lock_holders_killed"] == 2
    # Every system was fetched, and every token issued reached a caller.
    assert summary["tokens_issued"] >= summary["systems"]
    assert summary["tokens_reached_callers"] == summary["tokens_issued"]
    assert summary["get_token_calls"] > summary["requests"]


@pytest.fixture
def stress_endpoint():
    """The stress run's endpoint, answering every exchange at once with a token."""
    spec = importlib.util.spec_from_file_location("trevix_stress_script", STRESS)
    stress = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(stress)
    endpoint = stress.Endpoint(
        {"/s0/token": {"key": "stress-0", "expires_in": 3}}, 3, (0.0, 0.0), 0.0, 0.0, 0.0, 1
    )
    yield stress, endpoint
    endpoint.close()


@pytest.mark.parametrize(
    "ours, path, session, status, kind",
    [
        (True, "/s0/token", None, 200, "ok"),
        (True, "/s0/token", "another-session", 401, "bad_request"),
        (True, "/s9/token", None, 401, "bad_request"),
        # Another process on the shared loopback that reached the port: not the run's to count.
        (False, "/s0/token", None, 421, "stranger"),
        (False, "/elsewhere", "another-session", 421, "stranger"),
    ],
)
def test_stress_endpoint_counts_only_the_runs_own_requests(
    stress_endpoint, ours, path, session, status, kind
):
    stress, endpoint = stress_endpoint
    if ours:
        endpoint.pids.add(os.getpid())
    sent = session or stress.SESSION_ID
    reply = httpx.post(endpoint.url + path, json={"session_id": sent}, timeout=10)
    assert reply.status_code == status
    records = endpoint.records
    if kind == "stranger":
        assert records == [] and endpoint.wrong_requests == []
        (seen,) = endpoint.strangers
    else:
        assert [r["kind"] for r in records] == [kind] and endpoint.strangers == []
        if kind == "ok":
            assert endpoint.wrong_requests == []
            return
        (seen,) = endpoint.wrong_requests
    assert (seen["path"], seen["session_sent"]) == (path, sent)
    assert seen["sender"].startswith(f"pid {os.getpid()}: ")


@pytest.mark.parametrize("reuse_address", [False, True], ids=["plain", "SO_REUSEADDR"])
def test_a_refused_address_is_taken_by_no_server_meanwhile(refused_url, reuse_address):
    """What a test sends where nothing listens must not reach a server that another test
    (or another checkout's run) started on the shared loopback."""
    port = int(refused_url.rsplit(":", 1)[1])
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
    with socket.socket() as other:
        if reuse_address:  # as http.server's and socketserver's servers bind
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        with pytest.raises(OSError) as taken:
            other.bind(("127.0.0.1", port))
    assert taken.value.errno == errno.EADDRINUSE


# ---------------------------------------------------------------------------
# kill -9 of a process that holds a lock file
# ---------------------------------------------------------------------------

GET_TOKEN = textwrap.dedent("""
    import json, sys
    from trevix.auth import CredentialStore, SystemRegistry
    from trevix.auth.core.token_manager import TokenManager
    home, record = sys.argv[1], json.loads(sys.argv[2])
    tm = TokenManager(CredentialStore(home), SystemRegistry([record]))
    print(tm.get_token(record["alias"]), flush=True)
""")


def test_killed_lock_holder_blocks_no_other_process(tmp_path, token_server):
    from trevix.auth import CredentialStore

    home = tmp_path / "home"
    CredentialStore(home).save_session("sess-kill", make_session()["session_expires_at"])
    key = unique_key("killed")
    record = {
        "alias": "k",
        "system_key": key,
        "url": token_server.url,
        "token_endpoint": "/k/token",
    }
    gate = threading.Event()
    token_server.reply("/k/token", body={"jwt": "never-delivered"}, gate=gate)

    holder = subprocess.Popen(
        [sys.executable, "-c", GET_TOKEN, str(home), json.dumps(record)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # The request is sent under both locks: the holder now has the lock file.
        token_server.wait_for("/k/token", 1, timeout=30)
        lock_path = home / f".lock_{key}"
        assert not lock_file_free(lock_path)
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.communicate()
    assert holder.returncode == -signal.SIGKILL
    assert lock_file_free(lock_path)

    token_server.reply("/k/token", body={"jwt": "after-kill", "expires_in": 600})
    other = subprocess.run(
        [sys.executable, "-c", GET_TOKEN, str(home), json.dumps(record)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert other.returncode == 0, other.stderr
    assert other.stdout.strip() == "after-kill"
    assert token_server.count("/k/token") == 2
    assert CredentialStore(home).load()["tokens"][key]["jwt"] == "after-kill"
    # The dead holder's request is left waiting at the gate: the server drops it on close.


# ---------------------------------------------------------------------------
# fork while another thread holds a system's lock
# ---------------------------------------------------------------------------


def run_in_child(body) -> int:
    """Fork; the child runs body() and exits with its status (99 on an exception, 98 when
    it hangs). Returns the child's exit status."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - runs in the child
        code = 97
        try:
            signal.alarm(30)  # a child that hangs must not hang the suite
            code = body()
        except BaseException:
            import traceback

            traceback.print_exc()
            code = 99
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.02)
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


@pytest.mark.parametrize(
    "holder", ["thread lock taken directly", "get_token waiting on the backend"]
)
def test_child_of_fork_gets_a_fresh_lock_registry(tm_mod, tmp_path, token_server, holder):
    key = unique_key("forked")
    system = {
        "alias": "f",
        "system_key": key,
        "url": token_server.url,
        "token_endpoint": "/f/token",
    }
    store = MemoryStore(make_session(), tmp_path)
    tm = tm_mod.TokenManager(store, MemoryRegistry([system]))
    gate = threading.Event()
    release = threading.Event()
    token_server.reply("/f/token", body=lambda n: {"jwt": f"jwt-{n}"}, gate=gate)
    parent_map, parent_mutex = tm_mod._thread_locks, tm_mod._thread_locks_mutex

    if holder == "thread lock taken directly":
        held = threading.Event()

        def hold():
            with tm_mod._get_thread_lock(key):
                held.set()
                release.wait(30)

        worker = threading.Thread(target=hold)
        worker.start()
        assert held.wait(10)
    else:
        results = []
        worker = threading.Thread(target=lambda: results.append(tm.get_token("f")))
        worker.start()
        token_server.wait_for("/f/token", 1)  # the thread holds both locks now
    parent_lock = tm_mod._get_thread_lock(key)
    assert parent_lock.locked()

    def child() -> int:
        if tm_mod._thread_locks is parent_map or tm_mod._thread_locks_mutex is parent_mutex:
            return 10
        if tm_mod._thread_locks or tm_mod._thread_locks_mutex.locked():
            return 11
        lock = tm_mod._get_thread_lock(key)
        if lock is parent_lock or not lock.acquire(timeout=5):
            return 12
        lock.release()
        # The parent's thread still waits for its reply in the parent; this process fetches
        # its own token (the in-memory store is the child's copy).
        jwt = tm.get_token("f")
        if not jwt.startswith("jwt-"):
            return 13
        return 0 if not tm_mod._get_thread_lock(key).locked() else 14

    gate_opener = threading.Timer(0.5, gate.set)  # let the parent's fetch finish meanwhile
    gate_opener.start()
    try:
        with host_fork_warning():
            status = run_in_child(child)
    finally:
        gate_opener.cancel()
        gate_opener.join()
        gate.set()
        release.set()
        worker.join(30)
    assert status == 0, f"child failed with status {status}"
    # The parent keeps its registry.
    assert tm_mod._thread_locks is parent_map and tm_mod._thread_locks_mutex is parent_mutex
    assert tm_mod._get_thread_lock(key) is parent_lock and not parent_lock.locked()
    expected_requests = 1 if holder.startswith("thread") else 2
    assert token_server.count("/f/token") == expected_requests
    if holder.startswith("get_token"):
        assert results == ["jwt-1"]
