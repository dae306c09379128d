"""What a replica does while Redis cannot be used: it exchanges in this process, keeps short
local copies of what it exchanged, and records the logouts Redis has not heard of, to deliver
them before Redis is used again."""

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


class Outage:
    """The outage state of one backend, under a lock of its own. After a failed command Redis
    is left alone for `retry_interval`; local copies live at most `outage_ttl`."""

    def __init__(self, retry_interval: float, outage_ttl: float, max_entries: int = 10_000) -> None:
        self.retry_interval = retry_interval
        self.outage_ttl = outage_ttl
        self.max_entries = max_entries
        self.reset()

    def reset(self) -> None:
        self._lock = threading.Lock()
        self.active = False
        self._retry_at = 0.0
        self._probing = False
        # Copies kept while Redis is down: key -> (jwt, keep until, epoch seconds).
        self._local: OrderedDict[_Key, tuple[str, float]] = OrderedDict()
        self._pending_forgets: set[str] = set()
        self._pending_clear = False

    def __len__(self) -> int:
        return len(self._local)

    def went_down(self, exc: BaseException) -> None:
        with self._lock:
            self._retry_at = time.monotonic() + self.retry_interval
            first = not self.active
            self.active = True
        if first:
            metrics.outage("down")
            log.warning(
                "shared token cache: Redis unavailable (%s); exchanging tokens in this process "
                "until it answers again",
                type(exc).__name__,
            )

    def down(
        self, replay: Callable[[list[str], bool], None], errors: tuple[type[BaseException], ...]
    ) -> bool:
        """Whether Redis is to be left alone now; past the retry time one caller probes it
        (`replay(forgets, clear)` delivers the logouts it missed) while the others carry on
        without it."""
        with self._lock:
            if not self.active:
                return False
            if self._probing or time.monotonic() < self._retry_at:
                return True
            self._probing = True
            forgets = list(self._pending_forgets)
            clear = self._pending_clear
        try:
            replay(forgets, clear)
        except errors as exc:
            with self._lock:
                self._probing = False
            self.went_down(exc)
            return True
        with self._lock:
            self._probing = False
            self.active = False
            self._pending_forgets.difference_update(forgets)
            if clear:
                self._pending_clear = False
            self._local.clear()
        metrics.outage("up")
        log.warning("shared token cache: Redis answers again; tokens are shared once more")
        return False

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

    def pending_forget(self, session: str) -> None:
        """A forget() Redis did not take: delivered before Redis is used again."""
        with self._lock:
            if len(self._pending_forgets) < MAX_PENDING_FORGETS:
                self._pending_forgets.add(session)
            else:
                self._pending_forgets.clear()
                self._pending_clear = True

    def pending_clear(self) -> None:
        with self._lock:
            self._pending_forgets.clear()
            self._pending_clear = True
