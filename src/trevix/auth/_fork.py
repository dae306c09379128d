"""What a child made by fork() starts afresh.

Only the thread that called fork() lives on in the child. A lock that another thread of the
parent held stays held forever, a descriptor it had open still shares the parent's flock, and
whatever the parent made for itself (an SSL context, a digest key, connections) is a copy of
the parent's. Each module that keeps such state registers one reset with ``reset_in_child``;
this module alone registers with the interpreter, once, and runs the resets in the child in
the order they were registered. A module registers when it is imported, so the modules it
imports are reset before it.

Every reset runs even when one before it fails; the first failure is raised afterwards, and
the interpreter reports it as it reports any fork hook that fails.

The native token manager resets its lock registry through a hook of its own: it imports
nothing of this package but the error classes.
"""

from __future__ import annotations

import os
from collections.abc import Callable

__all__ = ["reset_in_child"]

_Reset = Callable[[], None]

_resets: list[_Reset] = []


def reset_in_child(reset: _Reset) -> _Reset:
    """Call ``reset()`` in every child this process forks from now on; returns ``reset``."""
    _resets.append(reset)
    return reset


def _after_fork_in_child() -> None:
    failure: BaseException | None = None
    for reset in tuple(_resets):
        try:
            reset()
        except BaseException as exc:  # the others still need their reset
            if failure is None:
                failure = exc
    if failure is not None:
        try:
            raise failure
        finally:
            failure = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
