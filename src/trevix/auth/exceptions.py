"""Errors raised by trevix authentication."""

from __future__ import annotations

__all__ = ["AuthError", "NotAuthenticatedError", "TokenFetchError"]


class AuthError(Exception):
    """Base class of every trevix authentication error."""


class NotAuthenticatedError(AuthError):
    """There is no usable login session: the user must run ``trevix auth login``."""


class TokenFetchError(AuthError):
    """A backend system's token endpoint did not give a usable JWT."""
