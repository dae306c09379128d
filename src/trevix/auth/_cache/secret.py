"""The secret every replica of a shared cache shares, and where it is read from."""

from __future__ import annotations

import os
from pathlib import Path

from trevix.auth.exceptions import SharedCacheError

__all__ = ["MIN_SECRET_BYTES", "SECRET_ENV", "SECRET_FILE_ENV", "load_secret"]

SECRET_ENV = "TREVIX_CACHE_SECRET"
SECRET_FILE_ENV = "TREVIX_CACHE_SECRET_FILE"
MIN_SECRET_BYTES = 32


def load_secret(secret: bytes | str | None = None) -> bytes:
    """The secret every replica shares: `secret` when given, else the contents of the file
    named by TREVIX_CACHE_SECRET_FILE, else TREVIX_CACHE_SECRET. Without one, refuses."""
    source = "the secret given"
    if secret is None:
        path = os.environ.get(SECRET_FILE_ENV)
        if path:
            source = SECRET_FILE_ENV
            try:
                secret = Path(path).read_bytes().strip()
            except OSError as exc:
                raise SharedCacheError(
                    f"cannot read the shared cache secret from {SECRET_FILE_ENV}: "
                    f"{exc.strerror or type(exc).__name__}"
                ) from None
        elif os.environ.get(SECRET_ENV):
            source = SECRET_ENV
            secret = os.environ[SECRET_ENV].strip()
        else:
            raise SharedCacheError(
                f"no shared cache secret: set {SECRET_FILE_ENV} to a file holding it, "
                f"or {SECRET_ENV}"
            )
    if isinstance(secret, str):
        secret = secret.encode("utf-8")
    if type(secret) is not bytes:
        raise TypeError(f"secret must be bytes or str, not {type(secret).__name__}")
    if len(secret) < MIN_SECRET_BYTES:
        raise SharedCacheError(
            f"the shared cache secret ({source}) is too short: at least {MIN_SECRET_BYTES} "
            f"bytes, e.g. the output of `openssl rand -hex 32`"
        )
    return secret
