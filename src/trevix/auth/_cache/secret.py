"""The secret every replica of a shared cache shares, and where it is read from."""

from __future__ import annotations

import os
import stat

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
            secret = _read_file(path)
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


def _read_file(path: str) -> bytes:
    """The secret in the file at `path`, refused (as ssh refuses a private key) when another
    user owns it or anyone but its owner may read or write it. Root may own it: a secret
    mounted by the system is."""
    try:
        with open(path, "rb") as file:
            status = os.fstat(file.fileno())
            data = file.read()
    except OSError as exc:
        raise SharedCacheError(
            f"cannot read the shared cache secret from {SECRET_FILE_ENV}: "
            f"{exc.strerror or type(exc).__name__}"
        ) from None
    if hasattr(os, "geteuid"):
        me = os.geteuid()
        if status.st_uid not in (me, 0):
            raise SharedCacheError(
                f"the shared cache secret file {path} ({SECRET_FILE_ENV}) is owned by another "
                f"user (uid {status.st_uid}): give it to this one (uid {me}) with chown {me} {path}"
            )
        if status.st_mode & 0o077:
            mode = stat.S_IMODE(status.st_mode)
            raise SharedCacheError(
                f"the shared cache secret file {path} ({SECRET_FILE_ENV}) is open to others "
                f"(mode {mode:04o}): make it readable by its owner only with chmod 600 {path}"
            )
    return data.strip()
