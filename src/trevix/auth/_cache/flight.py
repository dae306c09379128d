"""Single flight: while one thread exchanges for a key, the other threads that ask for the same
key wait for its answer instead of exchanging again.

A flight ends answered (`answered`, `jwt`), failed (`error`, an Exception), or neither:
abandoned, when the thread leading it was interrupted (KeyboardInterrupt, SystemExit). An
interrupt concerns that thread alone: it keeps it, and the waiters ask again. A logout
detaches the flights of its session: their answers then go only to the threads already
waiting, are never kept, and no later call joins them.

A flight may carry a `stamp` (the generations it was made under, in a shared backend): a
caller that saw other generations than a flight's does not take its answer.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Hashable
from typing import Any

from trevix.auth._shared import raise_own

__all__ = ["Flight", "Flights"]


class Flight:
    """One exchange in progress."""

    __slots__ = ("done", "jwt", "error", "answered", "storable", "stamp")

    def __init__(self) -> None:
        self.done = threading.Event()
        self.jwt: str | None = None
        self.error: Exception | None = None
        self.answered = False
        # Cleared, under the table's lock, when a logout detaches the flight.
        self.storable = True
        self.stamp: Any = None


def _newer(mine: Any, theirs: Any) -> bool:
    """Whether a caller that saw `mine` must not take an answer made under `theirs`. Any
    difference counts: a generation made anew after a loss may be a smaller number."""
    if mine is None:
        return False
    return bool(theirs != mine)


class Flights:
    """The table of flights of one cache, keyed by whatever names a token there. `lock` is
    the owner's lock when the owner must see its own table and the flights change together."""

    def __init__(self, lock: threading.Lock | None = None) -> None:
        self.lock = lock if lock is not None else threading.Lock()
        self._table: dict[Hashable, Flight] = {}

    def __len__(self) -> int:
        return len(self._table)

    def join(
        self, key: Hashable, stamp: Any = None, *, answered: Callable[[], bool] | None = None
    ) -> tuple[Flight, bool] | None:
        """(the flight of `key`, whether the caller leads it). None when `answered()` (run
        under the lock) says an answer for the key arrived meanwhile: look again. A flight
        already stamped with other generations than `stamp` is detached and a new one led."""
        with self.lock:
            if answered is not None and answered():
                return None
            flight = self._table.get(key)
            if flight is not None and flight.stamp is not None and _newer(stamp, flight.stamp):
                flight.storable = False
                flight = None
            if flight is not None:
                return flight, False
            flight = self._table[key] = Flight()  # looked up here: tests may replace it
            return flight, True

    @staticmethod
    def wait(flight: Flight, stamp: Any = None) -> str | None:
        """The answer of a flight led by another thread: its JWT, its failure raised as this
        thread's own, or None when it was abandoned or made under other generations than
        `stamp` (ask again)."""
        flight.done.wait()
        if flight.answered:
            if _newer(stamp, flight.stamp):
                return None
            return flight.jwt
        if flight.error is not None:
            raise_own(flight.error)
        return None

    def lead(
        self,
        key: Hashable,
        flight: Flight,
        fetch: Callable[[], str],
        keep: Callable[[str], Callable[[], None] | None] | None = None,
    ) -> str:
        """Run `fetch` for the flight and land it, whatever happens. `keep(jwt)`, run outside
        the lock, gives what stores the answer (then run under the lock, and only while the
        flight is still storable), or None."""
        try:
            jwt = fetch()
            flight.jwt = jwt
            flight.answered = True
        except Exception as exc:
            flight.error = exc
            raise
        finally:
            # Also after a KeyboardInterrupt or SystemExit, which goes to this thread only:
            # the flight then lands neither answered nor failed.
            self.land(key, flight, keep)
        return jwt

    def land(
        self,
        key: Hashable,
        flight: Flight,
        keep: Callable[[str], Callable[[], None] | None] | None = None,
    ) -> None:
        """End a flight: out of the table, its answer kept unless a logout came first, its
        waiters woken."""
        try:
            store = None
            if keep is not None and flight.answered and flight.storable:
                store = keep(flight.jwt)  # type: ignore[arg-type]
            with self.lock:
                if self._table.get(key) is flight:
                    del self._table[key]
                if store is not None and flight.storable:
                    store()
        finally:
            flight.done.set()

    def detach(self, match: Callable[[Any], bool] | None = None) -> None:
        """Detach the flights whose key `match`es (every flight without `match`). Detach before
        dropping what is kept: a flight landing in between then keeps nothing."""
        with self.lock:
            for key in [k for k in self._table if match is None or match(k)]:
                self._table.pop(key).storable = False

    def reset(self, lock: threading.Lock | None = None) -> None:
        """After a fork: the flights and the lock stay with the parent's threads."""
        self.lock = lock if lock is not None else threading.Lock()
        self._table = {}
