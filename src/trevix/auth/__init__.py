"""Authentication core of trevix: errors, credential store, system registry, token manager.

The token manager itself lives in the native module ``trevix.auth.core.token_manager``;
importing this package does not load it.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from trevix.auth.exceptions import (
    AuthError,
    CredentialStoreError,
    NotAuthenticatedError,
    RegistryError,
    SharedCacheError,
    TokenFetchError,
    UnknownSystemError,
)

if TYPE_CHECKING:
    from trevix.auth.registry import SystemRegistry
    from trevix.auth.session_cache import SessionTokenCache
    from trevix.auth.store import CredentialStore

__all__ = [
    "AuthError",
    "CredentialStore",
    "CredentialStoreError",
    "NotAuthenticatedError",
    "RegistryError",
    "SessionTokenCache",
    "SharedCacheError",
    "SystemRegistry",
    "TokenFetchError",
    "UnknownSystemError",
]

# The store and the registry are loaded on first use; the error classes, which import nothing,
# at once. Importing the token manager alone then loads nothing but the error classes on the
# way, which matters where the token manager is refused: a subinterpreter with a GIL of its
# own must not import datetime first (CPython 3.12 and 3.13 abort the process when the main
# interpreter imports it afterwards).
_LAZY = {
    "CredentialStore": "trevix.auth.store",
    "SessionTokenCache": "trevix.auth.session_cache",
    "SystemRegistry": "trevix.auth.registry",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
