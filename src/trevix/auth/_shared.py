"""Helpers for calls whose one outcome is handed to several waiters."""

from __future__ import annotations

import copy
from typing import NoReturn


def raise_own(exc: BaseException) -> NoReturn:
    """Raise an exception of the same class, message, context and traceback as `exc`.

    Every waiter raises its own copy: raising one object in several tasks or threads at once
    would grow its traceback with frames of strangers and let one waiter's handling change
    what the others see.
    """
    try:
        own = copy.copy(exc)
    except Exception:  # a class that cannot be rebuilt from its args: share the original
        own = exc
    if own is not exc:
        own.__cause__ = exc.__cause__
        own.__context__ = exc.__context__
        own.__suppress_context__ = exc.__suppress_context__
    try:
        raise own.with_traceback(exc.__traceback__)
    finally:
        del own, exc
