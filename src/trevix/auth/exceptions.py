"""Errors raised by trevix authentication.

Every error the library raises on purpose, in one place.  The hierarchy::

    Exception
    └── AuthError                 what went wrong is trevix's to say; catch it to catch them all
        ├── NotAuthenticatedError     no usable login session: run ``trevix auth login``
        ├── TokenFetchError           a token endpoint gave no usable JWT
        ├── CredentialStoreError      the credentials file or the home cannot be read or written
        ├── RegistryError             the system registry is invalid       (also a ValueError)
        ├── UnknownSystemError        no system under that alias           (also a KeyError)
        └── SharedCacheError          the shared token cache cannot start as configured

    OSError
    └── NotRegularFileError       a file of the home is a link, a FIFO, a device ...

``NotRegularFileError`` is what opening a file of the home raises; the store and the registry
report it as their own error, so callers of the library meet it only as the context of one.

The classes are also found where they were first defined (``trevix.auth.store``,
``trevix.auth.registry``, ``trevix.auth.shared_cache``) and in ``trevix.auth``.  Nothing is
imported here: the native token manager imports this module, also in subinterpreters that must
not load anything else first.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Iterable
    from pathlib import Path

__all__ = [
    "AuthError",
    "CredentialStoreError",
    "NotAuthenticatedError",
    "NotRegularFileError",
    "RegistryError",
    "SharedCacheError",
    "TokenFetchError",
    "UnknownSystemError",
]


class AuthError(Exception):
    """Base class of every trevix authentication error."""


class NotAuthenticatedError(AuthError):
    """There is no usable login session: the user must run ``trevix auth login``."""


class TokenFetchError(AuthError):
    """A backend system's token endpoint did not give a usable JWT."""


class CredentialStoreError(AuthError):
    """The credentials file could not be read or written; ``path`` names the file."""

    def __init__(self, message: str, path: Path) -> None:
        super().__init__(message)
        self.path = path


class RegistryError(AuthError, ValueError):
    """The system registry (a file or a list of records) is invalid."""


class UnknownSystemError(AuthError, KeyError):
    """No system is registered under the alias; ``alias`` and ``known`` say what was asked and what exists."""

    def __init__(self, alias: object, known: Iterable[str], source: str | None = None) -> None:
        self.alias = alias
        self.known = tuple(known)
        listed = ", ".join(repr(a) for a in self.known) if self.known else "none"
        message = f"unknown system alias {alias!r}; known aliases: {listed}"
        if source is not None:
            message += f" (systems are configured in {source})"
        super().__init__(message)

    def __str__(self) -> str:  # KeyError would show the message quoted
        return str(self.args[0])


class SharedCacheError(AuthError):
    """The shared token cache cannot start as configured (no secret, no client library, a URL
    it does not take, a Redis that could lose what a logout wrote)."""


class NotRegularFileError(OSError):
    """The name is a symbolic link, a directory, a FIFO, a device or a socket."""
