"""Local faults (a full disk, a read-only home, a permission) in one line, worded alike by
every command, and never blamed on a token endpoint."""

from __future__ import annotations

import errno
from collections.abc import Iterator

__all__ = ["local_fault", "describe_os_error", "remedy"]

# What the user can do about each common cause.
_HINTS = {
    errno.ENOSPC: "free some disk space and try again",
    errno.EDQUOT: "the disk quota is used up; free some space and try again",
    errno.EFBIG: "a size limit of this process stops the write; lift it (ulimit -f)",
    errno.EROFS: "use a home on a writable file system (--home DIR or TREVIX_HOME)",
    errno.EACCES: "check the permissions of the trevix home",
    errno.EPERM: "check the permissions of the trevix home",
}


def _chain(exc: BaseException) -> Iterator[BaseException]:
    seen: set[int] = set()
    current: BaseException | None = exc
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        yield current
        current = current.__cause__ or current.__context__


def _errno(exc: BaseException) -> int | None:
    for link in _chain(exc):
        if isinstance(link, OSError) and link.errno is not None:
            return link.errno
    return None


def remedy(exc: BaseException) -> str | None:
    """What the user can do about the local cause of ``exc``, where there is a common one."""
    return _HINTS.get(_errno(exc) or 0)


def _with_hint(line: str, exc: BaseException) -> str:
    hint = remedy(exc)
    return f"{line}; {hint}" if hint else line


def describe_os_error(exc: OSError) -> str:
    """An OSError of a file of this machine: "cannot open PATH: reason; what to do"."""
    reason = exc.strerror or str(exc)
    if exc.filename is not None:
        return _with_hint(f"cannot open {exc.filename}: {reason}", exc)
    return _with_hint(f"local file error: {reason}", exc)


def local_fault(exc: BaseException) -> str | None:
    """The one-line wording of ``exc`` when a file of this machine caused it, else None.

    The credential store's own errors are worded already ("cannot write credentials file
    PATH: reason"); the token manager reports a store that failed to save as a failed fetch,
    with the store's error as its context. A network error is an OSError too, but it reaches
    here inside the HTTP client's own error, never as the first local link.
    """
    from trevix.auth.exceptions import CredentialStoreError, TokenFetchError

    if isinstance(exc, TokenFetchError):
        context = exc.__context__
        if isinstance(context, CredentialStoreError):
            return _with_hint(str(context), context)
        return None
    if isinstance(exc, CredentialStoreError):
        return _with_hint(str(exc), exc)
    if isinstance(exc, OSError) and not isinstance(exc, (ConnectionError, TimeoutError)):
        return describe_os_error(exc)
    return None
