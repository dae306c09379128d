"""In-memory collaborators of the token manager and the records they hold: login sessions and
token records with instants relative to now, a store with failure switches, a registry over a
list, system keys no other test uses."""

from __future__ import annotations

import copy
import itertools
import threading
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest


def utc_in(seconds: float) -> str:
    """ISO text of the instant `seconds` from now, with a +00:00 offset."""
    return (datetime.now(timezone.utc) + timedelta(seconds=seconds)).isoformat()


def make_session(session_id: str = "sess-1", expires_in: float = 3600) -> dict:
    return {"session_id": session_id, "session_expires_at": utc_in(expires_in)}


def token_record(jwt: Any = "stored-jwt", expires_in: float = 3600) -> dict:
    return {"jwt": jwt, "expires_at": utc_in(expires_in)}


# Documents in which the system (by its key) has no record the token manager can use:
# check_token calls it not valid without a request, get_token fetches a new token.
NO_USABLE_RECORD = [
    pytest.param(lambda key: None, id="load-None"),
    pytest.param(lambda key: {}, id="load-empty"),
    pytest.param(lambda key: make_session(), id="no-tokens"),
    pytest.param(lambda key: {"tokens": {}}, id="no-record"),
    pytest.param(lambda key: {"tokens": {"other": token_record()}}, id="other-system"),
    pytest.param(lambda key: {"tokens": {key: None}}, id="record-None"),
    pytest.param(lambda key: {"tokens": {key: {}}}, id="record-empty"),
    pytest.param(lambda key: {"tokens": {key: ""}}, id="record-empty-text"),
    pytest.param(lambda key: {"tokens": {key: {"jwt": "t"}}}, id="no-expires-at"),
    pytest.param(
        lambda key: {"tokens": {key: {"jwt": "t", "expires_at": ""}}}, id="expires-at-empty"
    ),
    pytest.param(
        lambda key: {"tokens": {key: {"jwt": "t", "expires_at": "tomorrow"}}},
        id="expires-at-odd",
    ),
    pytest.param(
        lambda key: {"tokens": {key: {"jwt": "t", "expires_at": "2030-02-30T00:00:00"}}},
        id="expires-at-impossible-date",
    ),
]


class MemoryStore:
    """Credential store kept in memory.

    `load()` returns a copy of `data`, or the next entry of `script` while it
    lasts (an exception entry is raised); `save_token` logs the call and
    writes a token record into `data`.
    """

    def __init__(self, data: Any = None, base_dir: Any = None) -> None:
        self.data = data
        self.base_dir = base_dir
        self.script: list[Any] = []
        self.loads = 0
        self.saves: list[tuple] = []
        self.load_error: BaseException | None = None
        self.save_error: BaseException | None = None
        self._lock = threading.Lock()

    def load(self):
        with self._lock:
            self.loads += 1
            if self.load_error is not None:
                raise self.load_error
            if self.script:
                item = self.script.pop(0)
                if isinstance(item, BaseException):
                    raise item
                return item
            return copy.deepcopy(self.data)

    def save_token(self, system_key, jwt, expires_in):
        with self._lock:
            self.saves.append((system_key, jwt, expires_in))
            if self.save_error is not None:
                raise self.save_error
            if not isinstance(self.data, dict):
                self.data = {}
            lifetime = max(-(10**9), min(expires_in, 10**9))  # keep far-off lifetimes representable
            self.data.setdefault("tokens", {})[system_key] = {
                "jwt": jwt,
                "expires_at": utc_in(lifetime),
            }


class MemoryRegistry:
    """System registry over a list of system records."""

    class UnknownSystem(LookupError):
        pass

    def __init__(self, systems: list | None = None) -> None:
        self.systems = list(systems or [])
        self.gets: list[str] = []

    def get(self, alias):
        self.gets.append(alias)
        for rec in self.systems:
            if rec.get("alias") == alias:
                return rec
        raise MemoryRegistry.UnknownSystem(f"unknown system: {alias}")

    def list_all(self):
        return list(self.systems)


_key_numbers = itertools.count(1)


def unique_key(prefix: str = "mirel") -> str:
    """A system key not used by any other test, so that a leaked lock cannot spread."""
    return f"{prefix}-{next(_key_numbers)}"
