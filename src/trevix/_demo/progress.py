"""The live progress line while the callers run, and its final count."""

from __future__ import annotations

import threading
import time
from typing import Any, TextIO

from trevix._demo import LET_GO


class Progress:
    """A live progress line on ``stream`` when it is a terminal (standard error); the final
    count, a result, goes to ``result`` (standard output) as one line at the end."""

    def __init__(
        self, stream: TextIO, result: TextIO, total: int, counter: Any, fetches: Any, waiting: Any
    ) -> None:
        self.stream, self.total, self.counter, self.fetches = stream, total, counter, fetches
        self.result = result
        self.waiting = waiting
        self.live = bool(getattr(stream, "isatty", lambda: False)())
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._started = time.monotonic()

    def _line(self) -> str:
        done = self.counter.value
        elapsed = time.monotonic() - self._started
        waiting = self.waiting()
        if waiting:
            return f"get_token: waiting for the worker processes to start ({waiting})  [{elapsed:.1f} s]"
        return (
            f"get_token: {done}/{self.total} calls answered, "
            f"{self.fetches()} token requests reached the server  [{elapsed:.1f} s]"
        )

    def _run(self) -> None:
        while not self._stop.wait(0.1):
            self.stream.write("\r" + self._line() + "\x1b[K")
            self.stream.flush()

    def __enter__(self) -> Progress:
        self._started = time.monotonic()
        if self.live:
            self._thread = threading.Thread(
                target=self._run, name="trevix-demo-progress", daemon=True
            )
            self._thread.start()
        return self

    def __exit__(self, exc_type: object, *exc: object) -> None:
        self._stop.set()
        if exc_type is not None:
            # Interrupted: the counters may be locked by a stopped process; clear the line.
            if self._thread is not None:
                self._thread.join(LET_GO)
            if self.live:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            return
        if self._thread is not None:
            self._thread.join()
        if self.live:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
        print(self._line(), file=self.result, flush=True)
