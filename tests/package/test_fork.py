"""The resets a child made by fork() runs: one hook with the interpreter, the modules' resets
in the order they were registered, each run even when one before it fails."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")


def _run(code: str) -> subprocess.CompletedProcess[str]:
    # In a process of its own: forking the threaded test process is unsafe.
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


ORDER = """
import json, os
from trevix.auth import _fork
ran = []
def failing():
    ran.append("failing")
    raise RuntimeError("reset failed")
_fork.reset_in_child(lambda: ran.append("first"))
_fork.reset_in_child(failing)
_fork.reset_in_child(lambda: ran.append("last"))
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write, json.dumps(ran).encode())
    os._exit(0)
os.close(write)
print(os.read(read, 1000).decode())
print(json.dumps(ran))
os.waitpid(pid, 0)
"""


def test_every_reset_runs_in_order_and_a_failure_is_reported():
    proc = _run(ORDER)
    assert proc.returncode == 0, proc.stderr
    own = [json.loads(line) for line in proc.stdout.splitlines()]
    assert own[0] == ["first", "failing", "last"]
    assert own[1] == []  # the parent runs none
    assert "RuntimeError: reset failed" in proc.stderr


HOOKS = """
import json, os
hooks = []
register = os.register_at_fork
def counting(**kwargs):
    hooks.append(getattr(kwargs.get("after_in_child"), "__module__", None))
    register(**kwargs)
os.register_at_fork = counting
import trevix.auth.store, trevix.auth.registry, trevix.auth.session_cache
import trevix.auth.shared_cache, trevix.auth.aio, trevix.auth._exchange
from trevix.auth import _fork
print(json.dumps({"hooks": hooks, "resets": [r.__module__ for r in _fork._resets]}))
"""


def test_the_modules_reset_through_one_hook_in_import_order():
    proc = _run(HOOKS)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    # The interpreter's own modules (threading, logging, random ...) register theirs.
    assert [m for m in result["hooks"] if m and m.startswith("trevix")] == ["trevix.auth._fork"]
    assert result["resets"] == [
        "trevix.auth.store",
        "trevix.auth._cache.refresh_ahead",
        "trevix.auth._cache.memory",
        "trevix.auth.shared_cache",
        "trevix.auth._exchange",
    ]
