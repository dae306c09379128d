"""Opening the files of a trevix home without following links or blocking on odd files.

The credentials file, the registry file and the store's lock file live in a directory that
only its owner can write to, yet a link or a FIFO put there by mistake (or by the owner's
own tools) must neither redirect a write nor hang a command.  ``open_regular`` opens the
name itself (a final symbolic link is refused), never blocks while opening (a FIFO
without a writer would), and refuses whatever is not a regular file.
"""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Iterable
from typing import Union

__all__ = ["MAX_DEPTH", "NotRegularFileError", "open_regular", "max_depth_exceeded"]

O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
O_BINARY = getattr(os, "O_BINARY", 0)
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)

PathArg = Union[str, "os.PathLike[str]"]

# How deep lists and tables may nest in a file of the home.  A credential document nests
# three deep (document, "tokens", record) and a registry entry little more; anything deeper
# is no such file, and copying it recursively could exhaust the interpreter's recursion limit.
MAX_DEPTH = 32


class NotRegularFileError(OSError):
    """The name is a symbolic link, a directory, a FIFO, a device or a socket."""


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    return "not a regular file"


def _refuse(path: PathArg, mode: int) -> NotRegularFileError:
    kind = _kind(mode)
    if kind == "a symbolic link":
        text = "it is a symbolic link, which trevix does not follow; put the file itself there"
    elif kind == "not a regular file":
        text = "it is not a regular file"
    else:
        text = f"it is {kind}, not a regular file"
    code = (
        errno.ELOOP
        if kind == "a symbolic link"
        else (errno.EISDIR if kind == "a directory" else errno.EINVAL)
    )
    return NotRegularFileError(code, text, os.fspath(path))


def open_regular(path: PathArg, flags: int, mode: int = 0o600) -> int:
    """A descriptor of the regular file ``path`` opened with ``flags`` (close-on-exec).

    Raises ``NotRegularFileError`` for a symbolic link or anything else that is not a
    regular file (nothing is created through a dangling link), and the usual ``OSError``
    otherwise (``FileNotFoundError`` when it is missing and not to be created).
    """
    try:
        fd = os.open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_BINARY, mode)
    except OSError as exc:
        # ELOOP (EMLINK on some BSDs) for a final link; ENXIO for a FIFO opened for
        # writing with no reader; EISDIR for a directory opened for writing.
        if exc.errno in (errno.ELOOP, errno.EMLINK, errno.ENXIO, errno.EISDIR):
            try:
                st = os.lstat(path)
            except OSError:
                raise exc from None
            if not stat.S_ISREG(st.st_mode):
                raise _refuse(path, st.st_mode) from None
        raise
    try:
        st = os.fstat(fd)
    except BaseException:
        os.close(fd)
        raise
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise _refuse(path, st.st_mode)
    return fd


def max_depth_exceeded(value: object, limit: int) -> bool:
    """Whether lists and dicts nest deeper than ``limit`` in ``value`` (without recursion)."""
    stack: list[tuple[object, int]] = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        children: Iterable[object]
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, list):
            children = item
        else:
            continue
        if depth > limit:
            return True
        stack.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return False
