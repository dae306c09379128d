"""The trevix home: where it is, who may own it, its mode, its files, how they are opened.

The home is ``$TREVIX_HOME`` when set and non-empty, else ``~/.trevix``.  It holds::

    credentials.json     the credential document (the store's), mode 0600
    .store.lock          flock'ed by every writer of credentials.json
    systems.toml         the system registry
    .systems.lock        flock'ed by the trevix command while it rewrites systems.toml
    .lock_<system_key>   per-system lock files of the token manager

It must belong to the effective user and is kept closed to others (mode 0700): anyone who
can write into it could plant a link named like one of its files and have the next write go
wherever it points, or replace the registry that tells where session ids are sent.

The files live in that directory only their owner can write to, yet a link or a FIFO put
there by mistake (or by the owner's own tools) must neither redirect a write nor hang a
command.  ``open_regular`` opens the name itself (a final symbolic link is refused), never
blocks while opening (a FIFO without a writer would), and refuses whatever is not a regular
file.
"""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Iterable
from pathlib import Path
from typing import Union

from trevix.auth.exceptions import CredentialStoreError, NotRegularFileError

__all__ = [
    "CORRUPT_MARK",
    "CREDENTIALS_FILE",
    "DEFAULT_HOME",
    "HOME_ENV",
    "MAX_DEPTH",
    "REGISTRY_FILE",
    "STORE_LOCK_FILE",
    "SYSTEMS_LOCK_FILE",
    "SYSTEM_LOCK_PREFIX",
    "TEMPORARY_PREFIX",
    "TEMPORARY_SUFFIX",
    "NotRegularFileError",
    "check_home_owner",
    "default_home",
    "home_error",
    "max_depth_exceeded",
    "open_regular",
    "prepare_home",
]

HOME_ENV = "TREVIX_HOME"
DEFAULT_HOME = ".trevix"  # in the user's home directory

CREDENTIALS_FILE = "credentials.json"
STORE_LOCK_FILE = ".store.lock"
REGISTRY_FILE = "systems.toml"
# flock'ed by 'trevix system add' and 'remove' while they rewrite the registry
SYSTEMS_LOCK_FILE = ".systems.lock"
# A system's lock file is this prefix and its system key; the token manager names it.
SYSTEM_LOCK_PREFIX = ".lock_"
# The store writes a new document to "<prefix><pid>-<thread><suffix>" and renames it over the
# old one; an unreadable one is moved aside to "<CREDENTIALS_FILE><CORRUPT_MARK><instant>".
TEMPORARY_PREFIX = "." + CREDENTIALS_FILE + "."
TEMPORARY_SUFFIX = ".tmp"
CORRUPT_MARK = ".corrupt-"

O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
O_BINARY = getattr(os, "O_BINARY", 0)
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)

PathArg = Union[str, "os.PathLike[str]"]

# How deep lists and tables may nest in a file of the home.  A credential document nests
# three deep (document, "tokens", record) and a registry entry little more; anything deeper
# is no such file, and copying it recursively could exhaust the interpreter's recursion limit.
MAX_DEPTH = 32


def default_home() -> Path:
    """The trevix home directory: ``$TREVIX_HOME`` when set and non-empty, else ``~/.trevix``."""
    env = os.environ.get(HOME_ENV)
    return Path(env).expanduser() if env else Path.home() / DEFAULT_HOME


def _user_name(uid: int) -> str:
    try:
        import pwd

        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except (ImportError, KeyError):
        return f"uid {uid}"


def check_home_owner(path: Path, st: os.stat_result) -> None:
    """Refuse a home that belongs to another user (POSIX only).

    Its owner could put links or FIFOs named like our files into it at any time, or
    replace the registry that tells where session ids are sent.
    """
    if os.name != "posix":
        return
    euid = os.geteuid()
    if st.st_uid != euid:
        raise CredentialStoreError(
            f"bad ownership of trevix home {path}: it belongs to {_user_name(st.st_uid)}, "
            f"not to you ({_user_name(euid)}); refusing to use it. "
            "Use a home of your own (--home DIR or TREVIX_HOME)",
            path,
        )


def home_error(what: str, exc: OSError, path: Path) -> CredentialStoreError:
    """``what`` failed on the home ``path``, in the words of the store's other errors."""
    return CredentialStoreError(f"{what} trevix home {path}: {exc.strerror or exc}", path)


def prepare_home(path: Path, *, read_only: bool = False) -> int | None:
    """Make ``path`` a home we may use, or refuse it with ``CredentialStoreError``.

    A missing home is created with mode 0700 (``read_only``: it must exist); one of someone
    else's is refused; one of ours that others may enter is closed to mode 0700 (not when
    ``read_only``).  Returns the mode it had when it was changed, else None.
    """
    if read_only:
        if not path.is_dir():
            raise CredentialStoreError(f"there is no trevix home at {path}", path)
        if os.name == "posix":
            try:
                st = os.stat(path)
            except OSError as exc:
                raise home_error("cannot read", exc, path) from exc
            check_home_owner(path, st)
        return None
    if not path.is_dir():
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            os.mkdir(path, 0o700)
        except FileExistsError:
            if not path.is_dir():
                raise CredentialStoreError(
                    f"trevix home {path} exists and is not a directory", path
                ) from None
        except OSError as exc:
            raise home_error("cannot create", exc, path) from exc
    if os.name != "posix":
        return None
    try:
        st = os.stat(path)
    except OSError as exc:
        raise home_error("cannot read", exc, path) from exc
    check_home_owner(path, st)
    # mkdir's mode is filtered by the umask, and an older home may have any mode.
    if st.st_mode & 0o777 == 0o700:
        return None
    try:
        os.chmod(path, 0o700)
    except OSError as exc:
        raise home_error("cannot secure", exc, path) from exc
    return st.st_mode & 0o777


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
