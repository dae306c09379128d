"""JWT token management: fetching, caching, refreshing and checking one JWT per backend system."""

import logging as logging
import os as os
import sys
import threading as threading
from collections.abc import Iterable, Mapping
from datetime import datetime as datetime
from datetime import timedelta as timedelta
from datetime import timezone as timezone
from pathlib import Path
from typing import Any, Literal, Protocol, TypedDict

import httpx as httpx

from trevix.auth.exceptions import NotAuthenticatedError as NotAuthenticatedError
from trevix.auth.exceptions import TokenFetchError as TokenFetchError

if sys.platform != "win32":
    import fcntl as fcntl

class _CredentialStore(Protocol):
    """What the token manager needs of a credential store."""

    def load(self) -> Mapping[str, Any] | None: ...
    def save_token(self, system_key: str, jwt: str, expires_in: int, /) -> object: ...
    @property
    def base_dir(self) -> Path: ...

class _SystemRegistry(Protocol):
    """What the token manager needs of a system registry."""

    def get(self, alias: str, /) -> Mapping[str, Any]: ...
    def list_all(self) -> Iterable[Mapping[str, Any]]: ...

class _CheckResult(TypedDict):
    valid: bool
    expires_in: int

_TokenState = Literal["valid", "needs_refresh", "expired"]

REFRESH_THRESHOLD: int
MAX_JWT_TTL: int
_FCNTL_AVAILABLE: bool
_logger: logging.Logger
_thread_locks: dict[str, threading.Lock]
_thread_locks_mutex: threading.Lock
__test__: dict[str, Any]

def _get_thread_lock(key: str) -> threading.Lock: ...

class TokenManager:
    """Ties a credential store to a registry of backend systems; one JWT per system."""

    _store: _CredentialStore
    _registry: _SystemRegistry

    def __init__(self, store: _CredentialStore, registry: _SystemRegistry) -> None: ...
    def _get_session_id(self) -> str: ...
    def get_session_id(self) -> str:
        """The current login session id; NotAuthenticatedError when there is none or it expired."""
    def token_status(self, token_data: dict[str, Any]) -> _TokenState:
        """The state of a token record: "valid", "needs_refresh" or "expired"."""
    def _is_valid(self, token_data: dict[str, Any]) -> bool: ...
    def _fetch_token(self, system_key: str, url: str, endpoint: str) -> str: ...
    def get_token(self, alias: str) -> str:
        """A JWT usable now: the stored one while valid, else a new one (fetched once under the dual-layer lock)."""
    def check_token(self, alias: str) -> _CheckResult:
        """Whether the stored token is unexpired and its whole seconds left; makes no request."""
    def refresh_token(self, alias: str) -> str:
        """Fetch and store a new JWT for one system, whatever the stored one's state."""
    def refresh_all(self) -> dict[str, str]:
        """Refresh every registered system: alias -> "ok" or "失败: " and the reason."""
    def get_token_by_session(self, session_id: str, alias: str) -> str:
        """Stateless mode: exchange a caller-supplied session id for a JWT; the store is not touched."""
