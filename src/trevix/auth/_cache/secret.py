"""The secrets every replica of a shared cache shares, and where they are read from.

The setting holds an ordered list (one secret per line): the first seals, every one opens, so
that a new secret can be rolled out to every replica before any of them seals with it. The
digest secret names the keys in Redis and is never rotated (see `trevix.auth._cache.rotation`).
"""

from __future__ import annotations

import os
import stat
from collections.abc import Sequence

from trevix.auth.exceptions import SharedCacheError

__all__ = [
    "DIGEST_SECRET_ENV",
    "DIGEST_SECRET_FILE_ENV",
    "MIN_SECRET_BYTES",
    "SECRET_ENV",
    "SECRET_FILE_ENV",
    "load_digest_secret",
    "load_secret",
    "load_secrets",
]

SECRET_ENV = "TREVIX_CACHE_SECRET"
SECRET_FILE_ENV = "TREVIX_CACHE_SECRET_FILE"
DIGEST_SECRET_ENV = "TREVIX_CACHE_DIGEST_SECRET"
DIGEST_SECRET_FILE_ENV = "TREVIX_CACHE_DIGEST_SECRET_FILE"
MIN_SECRET_BYTES = 32


def load_secret(secret: bytes | str | None = None) -> bytes:
    """The secret every replica shares: `secret` when given, else the contents of the file
    named by TREVIX_CACHE_SECRET_FILE, else TREVIX_CACHE_SECRET. Without one, refuses."""
    found = _load(secret, SECRET_FILE_ENV, SECRET_ENV, "shared cache secret")
    if found is None:
        raise SharedCacheError(
            f"no shared cache secret: set {SECRET_FILE_ENV} to a file holding it, or {SECRET_ENV}"
        )
    return found


def _load(secret: bytes | str | None, file_env: str, env: str, what: str) -> bytes | None:
    """`secret`, else the file named by `file_env`, else `env`, checked; None without any."""
    source = "the secret given"
    if secret is None:
        path = os.environ.get(file_env)
        if path:
            source = file_env
            secret = _read_file(path, file_env, what)
        elif os.environ.get(env):
            source = env
            secret = os.environ[env].strip()
        else:
            return None
    if isinstance(secret, str):
        secret = secret.encode("utf-8")
    if type(secret) is not bytes:
        raise TypeError(f"secret must be bytes or str, not {type(secret).__name__}")
    if len(secret) < MIN_SECRET_BYTES:
        raise SharedCacheError(
            f"the {what} ({source}) is too short: at least {MIN_SECRET_BYTES} "
            f"bytes, e.g. the output of `openssl rand -hex 32`"
        )
    return secret


def load_secrets(secret: bytes | str | Sequence[bytes | str] | None = None) -> tuple[bytes, ...]:
    """Every secret of the setting, in order: `secret` when given (one, or a list), else the
    lines of the file named by TREVIX_CACHE_SECRET_FILE, else those of TREVIX_CACHE_SECRET.
    The first seals; each must be long enough on its own."""
    if isinstance(secret, (list, tuple)):
        if not secret:
            raise SharedCacheError("the list of shared cache secrets is empty")
        found = []
        for item in secret:
            if isinstance(item, str):
                item = item.encode("utf-8")
            if type(item) is not bytes:
                raise TypeError(f"secret must be bytes or str, not {type(item).__name__}")
            found.append(item.strip())
    else:
        whole = load_secret(secret)  # type: ignore[arg-type]
        found = [line.strip() for line in whole.splitlines()]
    secrets: list[bytes] = []
    for number, item in enumerate(found, 1):
        if not item:
            continue
        if len(item) < MIN_SECRET_BYTES:
            raise SharedCacheError(
                f"shared cache secret {number} of the list is too short: at least "
                f"{MIN_SECRET_BYTES} bytes, e.g. the output of `openssl rand -hex 32`"
            )
        if item not in secrets:
            secrets.append(item)
    return tuple(secrets)


def load_digest_secret(secrets: Sequence[bytes], digest_secret: bytes | str | None = None) -> bytes:
    """The secret the keyed digests are made under: `digest_secret` when given, else the file
    named by TREVIX_CACHE_DIGEST_SECRET_FILE, else TREVIX_CACHE_DIGEST_SECRET, else the one
    secret there is. Several secrets and no digest secret: refused, since the digests would
    change when the list does."""
    found = _load(
        digest_secret, DIGEST_SECRET_FILE_ENV, DIGEST_SECRET_ENV, "shared cache digest secret"
    )
    if found is not None:
        return found
    if len(secrets) == 1:
        return secrets[0]
    raise SharedCacheError(
        f"several shared cache secrets but no digest secret: set {DIGEST_SECRET_FILE_ENV} "
        f"to a file holding the secret in use before this rotation began (it names the keys "
        f"in Redis and stays when that secret goes)"
    )


def _read_file(path: str, file_env: str, what: str) -> bytes:
    """The secret in the file at `path`, refused (as ssh refuses a private key) when another
    user owns it or anyone but its owner may read or write it. Root may own it: a secret
    mounted by the system is."""
    try:
        with open(path, "rb") as file:
            status = os.fstat(file.fileno())
            data = file.read()
    except OSError as exc:
        raise SharedCacheError(
            f"cannot read the {what} from {file_env}: {exc.strerror or type(exc).__name__}"
        ) from None
    if hasattr(os, "geteuid"):
        me = os.geteuid()
        if status.st_uid not in (me, 0):
            raise SharedCacheError(
                f"the {what} file {path} ({file_env}) is owned by another "
                f"user (uid {status.st_uid}): give it to this one (uid {me}) with chown {me} {path}"
            )
        if status.st_mode & 0o077:
            mode = stat.S_IMODE(status.st_mode)
            raise SharedCacheError(
                f"the {what} file {path} ({file_env}) is open to others "
                f"(mode {mode:04o}): make it readable by its owner only with chmod 600 {path}"
            )
    return data.strip()
