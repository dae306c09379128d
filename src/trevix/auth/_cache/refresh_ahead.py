"""Refresh ahead: a token that callers keep using is exchanged again in the background before
it leaves state "valid", so that an active user never waits for an exchange.

A hit on a token that has entered the last `ratio` of its valid time (from when it was issued
to when it leaves "valid") asks for a refresh of its key; nothing else does, so a token that
nobody asks for in that window is left to expire. The refresh runs in one of at most
`workers` threads of this process, started when first needed; each backend decides there
whether a refresh is still wanted (in Redis: by one replica for the fleet, under the
exchange lock) and stores what it brought only if it lives longer than what is stored. The
stored token stays in place and is served meanwhile: a failed refresh is tried again after
a pause that doubles, while the token is still valid, and never ends it early. A logout
cancels the refreshes of its session that have not started, and one running then cannot store
(it goes through the backend's flights, which the logout detaches).
"""

from __future__ import annotations

import heapq
import itertools
import math
import threading
import time
import weakref
from collections.abc import Callable, Hashable
from typing import Any

from trevix.auth import _fork
from trevix.auth._cache import metrics
from trevix.auth._cache.lifetime import jwt_instant

__all__ = [
    "DONE",
    "FAILED",
    "FIRST_RETRY",
    "MAX_PENDING",
    "MAX_RETRY",
    "REFRESH_WORKERS",
    "REFUSED",
    "SKIPPED",
    "RefreshAhead",
    "check_settings",
    "issued_at",
]

FIRST_RETRY = 1.0  # seconds after a failed refresh; doubles up to MAX_RETRY
MAX_RETRY = 30.0
MAX_PENDING = 10_000  # refreshes waiting at once; more are skipped
REFRESH_WORKERS = 4  # background exchanges at once, per backend
IDLE_EXIT = 30.0  # seconds a worker with nothing to do waits before it ends


def check_settings(ratio: object, workers: object) -> tuple[float, int]:
    if type(ratio) not in (int, float) or not 0 <= ratio < 1:  # type: ignore[operator]
        raise ValueError("refresh_ahead must be a share of a token's valid time, from 0 to below 1")
    if type(workers) is not int or workers < 1:
        raise ValueError("refresh_workers must be a positive integer")
    return float(ratio), workers  # type: ignore[arg-type]


# A refresh's outcome, as the backend reports it: made; failed (tried again later); the
# session refused (not tried again); not wanted any more (refreshed elsewhere, gone).
DONE, FAILED, REFUSED, SKIPPED = "ok", "failed", "refused", "skipped"

_Run = Callable[[], str]


class _Job:
    __slots__ = ("key", "until", "run", "pause", "cancelled")

    def __init__(self, key: Hashable, until: float, run: _Run) -> None:
        self.key = key
        self.until = until  # epoch seconds at which the stored token leaves "valid"
        self.run = run  # holds the session id until the job ends
        self.pause = FIRST_RETRY
        self.cancelled = False


_live: weakref.WeakSet[RefreshAhead] = weakref.WeakSet()
_MAX_WINDOWS = 10_000


def issued_at(jwt: str) -> float | None:
    """The `iat` claim of a compact JWT (the signature is not checked), or None."""
    return jwt_instant(jwt, "iat")


class RefreshAhead:
    """The refreshes of one backend, each a `run()` that makes one and says how it went."""

    def __init__(self, ratio: float, workers: int) -> None:
        self.ratio, self.workers = check_settings(ratio, workers)
        self.reset()
        _live.add(self)

    def reset(self) -> None:
        """A fresh state (also in a forked child: the threads stay with the parent)."""
        self._cond = threading.Condition(threading.Lock())
        self._heap: list[tuple[float, int, _Job]] = []  # (due, sequence, job)
        self._jobs: dict[Hashable, _Job] = {}  # waiting or running, by key
        self._sequence = itertools.count()
        self._threads: list[threading.Thread] = []
        self._idle = 0
        self._closed = False
        # JWT -> when it becomes due, for tokens read from a store that keeps no issue time.
        self._windows: dict[str, tuple[float, float]] = {}

    @property
    def enabled(self) -> bool:
        return self.ratio > 0

    def window_start(self, issued: float, valid_until: float) -> float:
        """When a token issued at `issued` and valid until `valid_until` becomes due; inf
        without refresh ahead."""
        if not self.ratio or not valid_until > issued:
            return math.inf
        return valid_until - self.ratio * (valid_until - issued)

    def window_of(self, jwt: str, valid_until: Callable[[], float | None]) -> tuple[float, float]:
        """(when `jwt`, read from a store, becomes due; when it leaves "valid"), worked out once
        per token: due from its `iat`, else from when this process first saw it (later than
        its issue, so still inside its valid time). `valid_until()` says when it leaves
        "valid", None for a token not to be refreshed."""
        window = self._windows.get(jwt)
        if window is None:
            until = valid_until()
            if until is None:
                window = (math.inf, math.inf)
            else:
                now = time.time()
                iat = issued_at(jwt)
                issued = iat if iat is not None and iat <= now else now
                window = (self.window_start(issued, until), until)
            with self._cond:
                if len(self._windows) >= _MAX_WINDOWS:
                    self._windows.clear()
                self._windows[jwt] = window
        return window

    def never(self, jwt: str) -> None:
        """Refresh `jwt` no more: its refresh brought nothing that lives longer."""
        with self._cond:
            self._windows[jwt] = (math.inf, math.inf)

    def due(self, key: Hashable, valid_until: float, run: _Run) -> None:
        """A hit on `key` inside its window: `run` it once, unless already asked."""
        with self._cond:
            if self._closed or key in self._jobs:
                return
            if len(self._jobs) >= MAX_PENDING:
                skipped = True
            else:
                skipped = False
                job = self._jobs[key] = _Job(key, valid_until, run)
                heapq.heappush(self._heap, (0.0, next(self._sequence), job))
                self._wake()
        if skipped:
            metrics.refresh_ahead(SKIPPED)

    def cancel(self, match: Callable[[Any], bool] | None = None) -> None:
        """Drop the refreshes not yet started whose key `match`es (all without `match`)."""
        with self._cond:
            for key in [k for k in self._jobs if match is None or match(k)]:
                self._jobs.pop(key).cancelled = True

    def close(self, timeout: float = 5.0) -> None:
        with self._cond:
            self._closed = True
            for job in self._jobs.values():
                job.cancelled = True
            self._jobs.clear()
            self._heap.clear()
            threads = list(self._threads)
            self._cond.notify_all()
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join(timeout)

    def __len__(self) -> int:
        with self._cond:
            return len(self._jobs)

    # the workers ------------------------------------------------------------------------

    def _wake(self) -> None:
        # Under the condition: an idle worker takes the job, else one more is started.
        if self._idle:
            self._cond.notify()
            return
        if len(self._threads) < self.workers:
            thread = threading.Thread(
                target=self._work, name=f"trevix-refresh-{len(self._threads)}", daemon=True
            )
            self._threads.append(thread)
            thread.start()

    def _next(self) -> _Job | None:
        """The next job due, or None when this worker is to end (closed, or idle too long)."""
        with self._cond:
            idle_since = time.monotonic()
            while not self._closed:
                while self._heap and self._heap[0][2].cancelled:
                    heapq.heappop(self._heap)
                if self._heap:
                    left = self._heap[0][0] - time.time()
                    if left <= 0:
                        return heapq.heappop(self._heap)[2]
                else:
                    left = idle_since + IDLE_EXIT - time.monotonic()
                    if left <= 0:
                        break
                self._idle += 1
                try:
                    self._cond.wait(left)
                finally:
                    self._idle -= 1
            current = threading.current_thread()
            if current in self._threads:
                self._threads.remove(current)
            return None

    def _work(self) -> None:
        while True:
            job = self._next()
            if job is None:
                return
            try:
                outcome = job.run()
            except Exception:
                outcome = FAILED
            metrics.refresh_ahead(outcome)
            self._after(job, outcome)

    def _after(self, job: _Job, outcome: str) -> None:
        with self._cond:
            if job.cancelled or self._jobs.get(job.key) is not job:
                job.run = _ended
                return
            retry_at = time.time() + job.pause
            if outcome != FAILED or retry_at >= job.until:
                del self._jobs[job.key]  # done, not wanted, or too late to matter
                job.run = _ended
                return
            job.pause = min(job.pause * 2, MAX_RETRY)
            heapq.heappush(self._heap, (retry_at, next(self._sequence), job))
            self._wake()


def _ended() -> str:
    return SKIPPED


def _after_fork_in_child() -> None:
    for refresher in list(_live):
        refresher.reset()


_fork.reset_in_child(_after_fork_in_child)
