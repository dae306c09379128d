"""Logout in the shared cache: a forget() or clear() reaches every replica.

The session (or everything) is dropped in this process first, from the flights, the outage
copies, the remembered refusals, the refreshes ahead and the first level; then its generation
(the epoch) is raised in Redis and the logout announced to the replicas holding a lease. While
Redis cannot be used the logout is recorded, and delivered by the outage's thread before Redis
is used again.
"""

from __future__ import annotations

from typing import Any

__all__ = ["SharedLogout"]


class SharedLogout:
    """The logouts of one `RedisTokens` (`tokens`), whose rooms it uses."""

    def __init__(self, tokens: Any) -> None:
        self._tokens = tokens

    def forget(self, session_id: str) -> None:
        tokens = self._tokens
        session = tokens._schema.session(session_id)
        tokens._flights.detach(lambda key: key[0] == session)
        tokens._fallback.forget_locally(session)
        tokens._refusals.drop(lambda key: key[0] == session)
        tokens._ahead.refresher.cancel(lambda key: key[0] == session)
        tokens._first.drop(session)
        # Recorded while Redis is not used, and so when the first levels could not be told.
        while not tokens._fallback.defer_forget(session):
            try:
                tokens._schema.raise_generation(session)
                tokens._first.announce(session)
                return
            except tokens._errors as exc:
                tokens._fallback.went_down(exc)

    def clear(self) -> None:
        tokens = self._tokens
        tokens._flights.detach()
        tokens._fallback.clear_locally()
        tokens._refusals.drop()
        tokens._ahead.refresher.cancel()
        tokens._first.drop(None)
        while not tokens._fallback.defer_clear():
            try:
                tokens._schema.raise_epoch()
                tokens._first.announce(None)
                return
            except tokens._errors as exc:
                tokens._fallback.went_down(exc)

    def deliver(self, forgets: list[str], clear: bool) -> None:
        """Deliver logouts recorded during an outage (run by the outage's own thread)."""
        tokens = self._tokens
        tokens._schema.deliver(forgets, clear)
        if forgets or clear:
            # Which replicas copied those sessions meanwhile is not known: all drop theirs,
            # each at once or when its lease runs out. No caller waits for this.
            tokens._first.announce(None, wait=False)
