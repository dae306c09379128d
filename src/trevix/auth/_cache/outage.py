"""What a replica does while Redis cannot be used: it exchanges in this process, keeps short
local copies of what it exchanged, and records the logouts Redis has not heard of.

A thread of its own (never a caller) tries Redis again every `retry_interval`; when Redis
answers it delivers the recorded logouts, those recorded meanwhile too, and only then lets
the callers use Redis again. A logout made while Redis is in use goes there at once; one made
while it is not is recorded, so none falls between the two.
"""

from __future__ import annotations

import logging
import threading
import time
from collections import OrderedDict
from collections.abc import Callable

from trevix.auth._cache import metrics

__all__ = ["MAX_PENDING_FORGETS", "Outage", "log"]

log = logging.getLogger("trevix.auth.shared_cache")

# forget() calls made during an outage, replayed when Redis answers again; past this many the
# whole cache is cleared on return instead.
MAX_PENDING_FORGETS = 100_000

_Key = tuple[str, str]

# replay(forgets, clear): deliver logouts to Redis (raises when Redis fails).
Replay = Callable[[list[str], bool], None]


class Outage:
    """The outage state of one backend, under a lock of its own. After a failed command Redis
    is left alone for `retry_interval`; local copies live at most `outage_ttl`."""

    def __init__(
        self,
        retry_interval: float,
        outage_ttl: float,
        replay: Replay,
        errors: tuple[type[BaseException], ...],
    ) -> None:
        self.retry_interval = retry_interval
        self.outage_ttl = outage_ttl
        self.max_entries = 10_000
        self._replay = replay
        self._errors = errors
        self.reset()

    def reset(self) -> None:
        """A fresh state (also in a forked child: the logouts recorded before the fork are
        the parent's to deliver)."""
        self._lock = threading.Lock()
        self.active = False
        # Copies kept while Redis is down: key -> (jwt, keep until, epoch seconds).
        self._local: OrderedDict[_Key, tuple[str, float]] = OrderedDict()
        self._pending_forgets: set[str] = set()
        self._pending_clear = False
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._closed = False
        self._told: set[str] = set()  # refusals logged once

    def __len__(self) -> int:
        return len(self._local)

    def pending(self) -> int:
        """Logouts recorded and not yet delivered (a clear() counts as one)."""
        with self._lock:
            return len(self._pending_forgets) + self._pending_clear

    def went_down(self, exc: BaseException) -> None:
        with self._lock:
            first = not self.active
            self.active = True
            start = self._thread is None and not self._closed
            if start:
                self._thread = threading.Thread(
                    target=self._recover, name="trevix-cache-recover", daemon=True
                )
        refusal = type(exc).__name__ == "SharedCacheError"
        if refusal:
            with self._lock:
                first = first or str(exc) not in self._told
                self._told.add(str(exc))
        if first:
            metrics.outage("down")
            detail = str(exc) if refusal else type(exc).__name__
            log.warning(
                "shared token cache: Redis unavailable (%s); exchanging tokens in this process "
                "until it answers again",
                detail,
            )
        if start:
            assert self._thread is not None
            self._thread.start()

    def _recover(self) -> None:
        while not self._stop.wait(self.retry_interval):
            self.deliver()
            with self._lock:
                if not self.active:
                    self._thread = None
                    return
        with self._lock:
            self._thread = None

    def deliver(self) -> bool:
        """Deliver what is recorded, again while logouts arrive meanwhile; once nothing is
        left, Redis is in use again. False when Redis failed."""
        while True:
            with self._lock:
                forgets = list(self._pending_forgets)
                clear = self._pending_clear
            try:
                self._replay(forgets, clear)
            except self._errors as exc:
                if type(exc).__name__ == "SharedCacheError" and str(exc) not in self._told:
                    self._told.add(str(exc))
                    log.warning("shared token cache: Redis is not used: %s", exc)
                return False
            with self._lock:
                self._pending_forgets.difference_update(forgets)
                if clear:
                    self._pending_clear = False
                if self._pending_forgets or self._pending_clear:
                    continue  # recorded during the replay: delivered before Redis is used
                was_down = self.active
                self.active = False
                self._local.clear()
            if was_down:
                metrics.outage("up")
                log.warning("shared token cache: Redis answers again; tokens are shared once more")
            return True

    def close(self) -> int:
        """Stop trying in the background, deliver what is recorded once more (each command
        bounded by the client's timeout); the logouts left undelivered."""
        with self._lock:
            self._closed = True
            thread = self._thread
        self._stop.set()
        if thread is not None:
            thread.join(self.retry_interval + 5)
        if self.pending():
            self.deliver()
        return self.pending()

    # local copies --------------------------------------------------------------------------

    def lookup(self, key: _Key) -> str | None:
        with self._lock:
            item = self._local.get(key)
            if item is None:
                return None
            if item[1] <= time.time():
                del self._local[key]
                return None
            self._local.move_to_end(key)
            return item[0]

    def keep(self, key: _Key, jwt: str, valid_until: float, still: Callable[[], bool]) -> None:
        """Keep a copy of a token exchanged during the outage, until it leaves state "valid"
        or `outage_ttl` has passed; `still()` (under the lock) says the flight is storable."""
        keep_until = min(valid_until, time.time() + self.outage_ttl)
        with self._lock:
            if not still() or not self.active:
                return
            self._local[key] = (jwt, keep_until)
            self._local.move_to_end(key)
            while len(self._local) > self.max_entries:
                self._local.popitem(last=False)

    # logouts -------------------------------------------------------------------------------

    def forget_locally(self, session: str) -> None:
        with self._lock:
            for key in [k for k in self._local if k[0] == session]:
                del self._local[key]

    def clear_locally(self) -> None:
        with self._lock:
            self._local.clear()

    def defer_forget(self, session: str) -> bool:
        """Record a forget() for Redis while it is not in use; False when it is in use again
        (the caller then delivers it itself)."""
        with self._lock:
            if not self.active:
                return False
            if len(self._pending_forgets) < MAX_PENDING_FORGETS:
                self._pending_forgets.add(session)
            else:
                self._pending_forgets.clear()
                self._pending_clear = True
            return True

    def defer_clear(self) -> bool:
        with self._lock:
            if not self.active:
                return False
            self._pending_forgets.clear()
            self._pending_clear = True
            return True
