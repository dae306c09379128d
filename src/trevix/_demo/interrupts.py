"""Ctrl-C while the demo runs: held off where stopping would leave something behind."""

from __future__ import annotations

import signal
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

from trevix._demo import LET_GO


class Interrupts:
    """Ctrl-C while the demo runs.

    Only the main thread takes it.  Inside ``held()`` it waits until the block ends: a
    process half started, or a temporary home made but not yet remembered, would be left
    behind.  Processes started inside ``held()`` never see Ctrl-C at all (SIGINT stays
    blocked for them across exec); the demo stops them itself.  After the first Ctrl-C
    further ones are ignored, so the clean-up runs to its end.
    """

    def __init__(self) -> None:
        self._holding = 0
        self._pending = False

    def _handler(self, signum: int, frame: object) -> None:
        if self._holding:
            self._pending = True
        else:
            self._fire()

    def _fire(self) -> None:
        self._pending = False
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    @contextmanager
    def installed(self) -> Iterator[None]:
        """Take Ctrl-C this way for the block (from the main thread only; elsewhere nothing)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = signal.getsignal(signal.SIGINT)
        if previous is signal.SIG_IGN:  # started with Ctrl-C ignored: keep it so
            yield
            return
        self._pending = False
        signal.signal(signal.SIGINT, self._handler)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)
            self._pending = False  # one held off while another error left the block

    @contextmanager
    def held(self) -> Iterator[None]:
        self._holding += 1
        mask = getattr(signal, "pthread_sigmask", None)
        old = mask(signal.SIG_BLOCK, {signal.SIGINT}) if mask is not None else None
        try:
            yield
        finally:
            if mask is not None and old is not None:
                mask(signal.SIG_SETMASK, old)
            self._holding -= 1
        if self._pending and not self._holding:
            self._fire()


interrupts = Interrupts()

# Caller threads of an interrupted run, still finishing a request.  They must be gone before
# the temporary home is removed and before the interpreter exits: a daemon thread frozen at
# exit in the middle of a clean-up (multiprocessing's, run by the garbage collector) would
# leave it half done.
interrupted_callers: list[threading.Thread] = []


def wait_for_interrupted_callers() -> None:
    deadline = time.monotonic() + LET_GO
    while interrupted_callers:
        interrupted_callers.pop().join(max(deadline - time.monotonic(), 0))
