"""What the tests read of the two lock layers: the thread lock of a system key, and its lock
file, probed from another process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

_FLOCK_PROBE = """
import fcntl, sys
with open(sys.argv[1], "a") as f:
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(3)
    fcntl.flock(f, fcntl.LOCK_UN)
"""


def lock_file_free(path: Path) -> bool:
    """Whether another process can take the exclusive lock of `path` at once."""
    proc = subprocess.run([sys.executable, "-c", _FLOCK_PROBE, str(path)], timeout=30)
    assert proc.returncode in (0, 3), proc
    return proc.returncode == 0


def open_fds_to(path: Path) -> list[str]:
    """The descriptors of this process that refer to `path`."""
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(fd)
        except OSError:
            pass
    return found


def thread_lock_free(module, key: str) -> bool:
    lock = module._get_thread_lock(key)
    if not lock.acquire(blocking=False):
        return False
    lock.release()
    return True
