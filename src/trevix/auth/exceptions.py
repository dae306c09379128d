"""Errors raised by trevix authentication."""

from __future__ import annotations

__all__ = ["AuthError", "NotAuthenticatedError", "SharedCacheError", "TokenFetchError"]


class AuthError(Exception):
    """Base class of every trevix authentication error."""


class NotAuthenticatedError(AuthError):
    """There is no usable login session: the user must run ``trevix auth login``."""


class TokenFetchError(AuthError):
    """A backend system's token endpoint did not give a usable JWT."""


class SharedCacheError(AuthError):
    """The shared token cache cannot start as configured (no secret, no client library, a URL
    it does not take, a Redis that could lose what a logout wrote)."""
