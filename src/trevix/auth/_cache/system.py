"""What names the system a token is for: not its alias alone, which each replica's registry
may point elsewhere, but the system key, the token URL and the endpoint it is exchanged at."""

from __future__ import annotations

from typing import Any

__all__ = ["system_identity"]


def system_identity(manager: Any, alias: str) -> str:
    """The identity of the system `alias` names in `manager`'s registry; the alias alone when
    the registry does not know it (the manager then refuses the call itself)."""
    try:
        record = manager._registry.get(alias)
        parts = (record["system_key"], record["url"], record["token_endpoint"])
    except Exception:
        return "alias\0" + alias
    return "system\0" + "\0".join(str(part) for part in parts)
