"""Host code using the token manager as an SDK would; tests/package/test_typing.py checks it with
``mypy --strict`` and runs it against the development server."""

from __future__ import annotations

import threading
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from trevix.auth import (
    CredentialStore,
    NotAuthenticatedError,
    SessionTokenCache,
    SystemRegistry,
    TokenFetchError,
)
from trevix.auth.aio import AsyncTokenManager
from trevix.auth.core import token_manager
from trevix.auth.core.token_manager import TokenManager


def build(home: Path) -> TokenManager:
    """The usual setup: the store and the registry of one trevix home."""
    return TokenManager(CredentialStore(home), SystemRegistry.from_file(home / "systems.toml"))


def auth_header(tm: TokenManager, alias: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {tm.get_token(alias)}"}


def seconds_left(tm: TokenManager, alias: str) -> int:
    result = tm.check_token(alias)
    return result["expires_in"] if result["valid"] else 0


def failed_systems(tm: TokenManager) -> list[str]:
    return [alias for alias, outcome in tm.refresh_all().items() if outcome != "ok"]


def needs_work(tm: TokenManager, record: dict[str, Any]) -> bool:
    state = tm.token_status(record)
    return state in ("needs_refresh", "expired")


def current_session(tm: TokenManager) -> str | None:
    try:
        return tm.get_session_id()
    except NotAuthenticatedError:
        return None


def for_remote_caller(tm: TokenManager, session_id: str, alias: str) -> str | None:
    """Stateless mode: the caller keeps its own session; nothing is stored here."""
    try:
        return tm.get_token_by_session(session_id, alias)
    except TokenFetchError:
        return None


class FixedRegistry:
    """Any object with get() and list_all() serves as a registry."""

    def __init__(self, systems: Iterable[Mapping[str, str]]) -> None:
        self._systems = {s["alias"]: dict(s) for s in systems}

    def get(self, alias: str) -> dict[str, str]:
        return self._systems[alias]

    def list_all(self) -> list[dict[str, str]]:
        return list(self._systems.values())


def with_fixed_systems(home: Path, systems: Iterable[Mapping[str, str]]) -> TokenManager:
    return TokenManager(CredentialStore(home), FixedRegistry(systems))


def settings() -> tuple[int, int, bool]:
    return (
        token_manager.REFRESH_THRESHOLD,
        token_manager.MAX_JWT_TTL,
        token_manager._FCNTL_AVAILABLE,
    )


def system_lock(system_key: str) -> threading.Lock:
    return token_manager._get_thread_lock(system_key)


def for_shared_server(tm: TokenManager) -> AsyncTokenManager:
    """Asyncio callers: the operations as coroutines, per-user tokens kept while valid."""
    return AsyncTokenManager(
        tm, session_cache=SessionTokenCache(tm, max_entries=100), max_workers=4
    )


async def remote_header(atm: AsyncTokenManager, session_id: str, alias: str) -> dict[str, str]:
    async with atm:
        jwt = await atm.get_token_by_session(session_id, alias)
        left = (await atm.check_token(alias))["expires_in"]
        return {"Authorization": f"Bearer {jwt}", "X-Left": str(left)}
