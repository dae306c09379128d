"""What the host says when a test forks a process that has other threads alive on purpose.

CPython 3.12 and later warn in the parent that the child may deadlock (a DeprecationWarning,
an error under the tests' warning filter since 3.15 raises it from os.fork() itself). A test
that forks with a thread alive on purpose expects that warning there and nowhere else; the
package itself never forks (tests/tools/test_demo.py checks it).
"""

from __future__ import annotations

import contextlib
import sys
from typing import Any

import pytest

FORK_WITH_THREADS = r"is multi-threaded, use of fork\(\) may lead to deadlocks in the child"


def host_fork_warning() -> contextlib.AbstractContextManager[Any]:
    """Around a fork() made while other threads run: the host's warning is expected (and
    required) on the versions that give it."""
    if sys.version_info >= (3, 12):
        return pytest.warns(DeprecationWarning, match=FORK_WITH_THREADS)
    return contextlib.nullcontext()
