"""Authentication core of trevix: errors, credential store, system registry, token manager.

The token manager itself lives in the native module ``trevix.auth.core.token_manager``;
importing this package does not load it.
"""

from trevix.auth.exceptions import AuthError, NotAuthenticatedError, TokenFetchError
from trevix.auth.registry import RegistryError, SystemRegistry, UnknownSystemError
from trevix.auth.store import CredentialStore, CredentialStoreError

__all__ = [
    "AuthError",
    "CredentialStore",
    "CredentialStoreError",
    "NotAuthenticatedError",
    "RegistryError",
    "SystemRegistry",
    "TokenFetchError",
    "UnknownSystemError",
]
