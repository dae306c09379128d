"""CredentialStore: the user's login session and fetched JWTs, kept in one JSON file.

Layout of the home directory (``$TREVIX_HOME``, else ``~/.trevix``, created 0700)::

    credentials.json     the credential document, mode 0600
    .store.lock          flock'ed by every writer of credentials.json
    .lock_<system_key>   per-system lock files of the token manager (not ours)

The credential document::

    {
      "session_id": "...",                       # present while logged in
      "session_expires_at": "2030-01-01T00:00:00+00:00",
      "tokens": {"<system_key>": {"jwt": "...", "expires_at": "<ISO 8601>"}}
    }

Writes are read-modify-write cycles under an exclusive ``flock`` of ``.store.lock``,
so concurrent writers (threads or processes) never lose each other's updates.  The new
document goes to a temporary file in the same directory, is fsync'ed and renamed over
the old one, and the directory is fsync'ed: a crash leaves the old or the new document.

Reads take no lock.  ``load()`` is called on every token request, so the parsed
document is cached and revalidated with one ``stat`` of the file: every save replaces the file
by rename and so changes its inode.  The file we parsed is kept open (read-only) while
cached, so its inode number cannot be handed to a newer file; an unchanged identity
therefore really means an unchanged file, whatever the timestamp resolution.  Each caller
gets its own copy of the document, so mutating it never affects what others see.

A token is kept only for the session it was fetched with.  The token manager reads the
session through ``load()`` right before it asks the backend, so each thread remembers the
session id of the document that its last ``load()`` returned; ``save_token`` writes only
when, under the store lock, the file still holds that session.  A logout, or a logout and
a login as someone else, while a fetch is in flight is never undone by that fetch.

What cannot be read is never fatal: a file that is not a JSON object (or nests absurdly
deep) is moved aside; a session that cannot be used is ignored (the user logs in again);
an unusable token record is skipped (the token manager fetches a new one).  Each is
reported once per version of the file on the "trevix.auth.store" logger.

The home must belong to the effective user, and the files in it are opened without
following symbolic links; anything but a regular file there is refused.

Secrets (session id, JWT) never appear in log records, exception messages or reprs.
"""

from __future__ import annotations

import copy
import enum
import json
import logging
import math
import os
import threading
import weakref
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

from trevix.auth import _fork
from trevix.auth._home import (
    CORRUPT_MARK,
    CREDENTIALS_FILE,
    MAX_DEPTH,
    O_CLOEXEC,
    O_NOFOLLOW,
    STORE_LOCK_FILE,
    TEMPORARY_PREFIX,
    TEMPORARY_SUFFIX,
    check_home_owner,
    default_home,
    home_error,
    max_depth_exceeded,
    open_regular,
    prepare_home,
)
from trevix.auth._instants import parse_instant
from trevix.auth.exceptions import CredentialStoreError

try:  # POSIX only; elsewhere writers are serialised within the process only
    import fcntl as _fcntl
except ImportError:  # pragma: no cover - Windows
    _fcntl = None  # type: ignore[assignment]

__all__ = ["CredentialStore", "CredentialStoreError", "check_home_owner", "default_home"]

logger = logging.getLogger("trevix.auth.store")

# Keeping a replaced file open blocks os.replace on Windows; pin on POSIX only.
_PIN_FILES = os.name == "posix"


Document = dict[str, Any]
_Identity = tuple[int, int, int, int]


class _Pin:
    """Owns the descriptor of the file behind a cached document; closing it frees the inode."""

    __slots__ = ("fd",)

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def __del__(self, _close: Any = os.close) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            _close(fd)


# What a thread remembers before its first load() through a store object.
_UNSEEN = object()


def _identity(st: os.stat_result) -> _Identity:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


try:  # the same four numbers without building a whole stat result (POSIX builds)
    from trevix.auth._fileid import identity as _path_identity
except ImportError:  # pragma: no cover - platforms without the helper

    def _path_identity(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> _Identity:
        return _identity(os.stat(path))


def _is_flat(doc: Document) -> bool:
    """True when ``_copy`` can copy the document without ``deepcopy``."""
    for key, value in doc.items():
        if key == "tokens":
            for record in value.values():
                for item in record.values():
                    if isinstance(item, (dict, list)):
                        return False
        elif isinstance(value, (dict, list)):
            return False
    return True


def _copy(doc: Document, flat: bool) -> Document:
    """A copy sharing nothing mutable with ``doc`` (the cached document)."""
    if not flat:
        return copy.deepcopy(doc)
    new = doc.copy()
    old = new.get("tokens")
    if old is not None:
        new["tokens"] = tokens = old.copy()
        for key, record in old.items():
            tokens[key] = record.copy()
    return new


class _Cache:
    """The parsed document of one version of the credentials file."""

    __slots__ = ("ident", "doc", "flat", "pin", "session")

    def __init__(self, ident: _Identity, doc: Document, pin: _Pin | None) -> None:
        self.ident = ident  # identity of the file it was read from
        self.doc = doc
        self.flat = _is_flat(doc)  # whether _copy can do without deepcopy
        self.pin = pin  # keeps the file's inode number ours; None where files are not pinned
        self.session: str | None = doc.get("session_id") or None


class _Read(enum.Enum):
    """What a reading of the file gave other than a document."""

    NOTHING = "no file, or it was moved aside"
    REPLACED = "a writer replaced the unreadable file before it could be moved aside"


def _readable_instant(value: Any) -> str | None:
    """Why ``value`` is not an instant that the token manager can read, or None."""
    if not isinstance(value, str):
        return f"is {_json_type(value)}, not text"
    try:
        parse_instant(value)
    except ValueError:
        return "is not an ISO 8601 date and time"
    return None


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, list):
        return "an array"
    return "an object"


def _usable_record(record: Any) -> bool:
    """A token record that the token manager can classify and hand out."""
    if type(record) is not dict:
        return False
    jwt = record.get("jwt")
    if type(jwt) is not str or not jwt:
        return False
    return "expires_at" not in record or type(record["expires_at"]) is str


def _examine(doc: Any) -> tuple[str | None, list[str]]:
    """Check a parsed document, dropping the parts that cannot be used.

    Returns (reason, notes): ``reason`` says why the document as a whole cannot be a
    credential document (it is then moved aside); otherwise ``doc`` has been repaired in
    place and ``notes`` says what was dropped.
    """
    if not isinstance(doc, dict):
        return f"{_json_type(doc)}, not a JSON object", []
    if max_depth_exceeded(doc, MAX_DEPTH):
        return f"nested more than {MAX_DEPTH} levels deep", []
    notes: list[str] = []
    session_id = doc.get("session_id")
    if session_id:
        problem = None
        if type(session_id) is not str:
            problem = f'"session_id" is {_json_type(session_id)}, not text'
        elif "session_expires_at" not in doc:
            problem = '"session_expires_at" is missing'
        else:
            why = _readable_instant(doc["session_expires_at"])
            if why is not None:
                problem = f'"session_expires_at" {why}'
        if problem is not None:
            # Without a usable session nothing in the document may be handed out.
            for key in ("session_id", "session_expires_at", "tokens"):
                doc.pop(key, None)
            notes.append(
                f"the login session cannot be used ({problem}); log in again with 'trevix auth login'"
            )
    tokens = doc.get("tokens", {})
    if not isinstance(tokens, dict):
        del doc["tokens"]
        if tokens is not None:
            notes.append(f'"tokens" is {_json_type(tokens)}, not an object; ignored it')
    else:
        bad = [key for key, record in tokens.items() if not _usable_record(record)]
        for key in bad:
            del tokens[key]
        if bad:
            names = ", ".join(repr(k) for k in bad[:5]) + (
                f" and {len(bad) - 5} more" if len(bad) > 5 else ""
            )
            notes.append(
                f"ignoring unusable token records of {names} (new tokens are fetched when needed)"
            )
    return None, notes


def _instant_text(value: datetime | str) -> str:
    """ISO 8601 text in UTC with offset; naive values are taken as UTC."""
    if isinstance(value, str):
        try:
            value = parse_instant(value, lenient=True)
        except ValueError:
            raise ValueError("expires_at is not an ISO 8601 date and time") from None
    elif not isinstance(value, datetime):
        raise TypeError(
            f"expires_at must be a datetime or ISO 8601 str, not {type(value).__name__}"
        )
    if value.tzinfo is None:
        value = value.replace(tzinfo=timezone.utc)
    try:
        return value.astimezone(timezone.utc).isoformat()
    except OverflowError:
        raise ValueError("expires_at is out of range: it has no UTC equivalent") from None


def _fsync_dir(path: Path) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | O_CLOEXEC)
    except OSError:  # pragma: no cover - directories cannot be opened on Windows
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# Every store of this process, so that a child made by fork() can free their locks.
_stores: weakref.WeakSet[CredentialStore] = weakref.WeakSet()


@_fork.reset_in_child
def _after_fork_in_child() -> None:
    """Give the child fresh in-process locks.

    A thread of the parent may have been inside a write: its mutex is held and never
    released in the child, and the child's copy of its lock file descriptor shares the
    parent's flock.  The thread does not exist here, so neither belongs to anyone.
    """
    for store in list(_stores):
        store._write_mutex = threading.Lock()
        fds, store._lock_fds = store._lock_fds, set()
        for fd in fds:
            try:
                os.close(fd)
            except OSError:  # pragma: no cover - already gone
                pass


class CredentialStore:
    """The credential document of one trevix home directory.

    ``base_dir`` defaults to ``$TREVIX_HOME`` or ``~/.trevix`` and is created (mode 0700)
    when missing; an existing one must belong to the effective user and is closed to
    others (mode 0700, said once on the "trevix.auth.store" logger).  Documents returned
    by ``load()`` belong to the caller.

    ``read_only=True`` is for callers that only read: the home must exist, its mode is
    left as it is, and ``save_token``, ``save_session`` and ``clear`` raise
    ``CredentialStoreError``.  (An unparseable credentials file is still moved aside.)
    """

    def __init__(
        self, base_dir: str | os.PathLike[str] | None = None, *, read_only: bool = False
    ) -> None:
        base = default_home() if base_dir is None else Path(base_dir).expanduser()
        self.base_dir: Path = base.absolute()
        self._path = self.base_dir / CREDENTIALS_FILE
        self._path_str = str(self._path)  # the identity check is cheaper on str than on Path
        self._lock_path = self.base_dir / STORE_LOCK_FILE
        self._cache: _Cache | None = None
        self._write_mutex = threading.Lock()
        self._lock_fds: set[int] = set()  # descriptors of .store.lock held by a write in progress
        self._seen = threading.local()  # .session: the session id the thread last loaded
        self.read_only = read_only
        self._ensure_home()
        _stores.add(self)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(base_dir={str(self.base_dir)!r})"

    @property
    def path(self) -> Path:
        """The credentials file (which may not exist yet)."""
        return self._path

    # ----------------------------------------------------------------- reading

    def load(self) -> Document | None:
        """The current credential document, or None when nothing is stored.

        A save made by any process is seen by the next call.  An unparseable file is
        moved aside (see ``_quarantine``) and reported as nothing stored; a session or
        token record that cannot be used is left out.  A file that cannot be read, or
        is not a regular file, raises ``CredentialStoreError``.

        The calling thread remembers the session id of the document returned, so that
        a token fetched with it is saved only while that session lasts.
        """
        try:
            ident = _path_identity(self._path_str)
        except FileNotFoundError:
            self._cache = None
            self._seen.session = None
            return None
        except OSError as exc:
            raise self._error("cannot read", exc) from exc
        cache = self._cache
        if cache is not None and cache.ident == ident:
            self._seen.session = cache.session
            return _copy(cache.doc, cache.flat)
        cache = self._read(locked=False)
        if cache is None:
            self._seen.session = None
            return None
        self._seen.session = cache.session
        return _copy(cache.doc, cache.flat)

    def _read(self, locked: bool) -> _Cache | None:
        """Parse the file afresh and cache it; None when it is missing or was moved aside."""
        for _ in range(5):
            result = self._read_once(locked)
            if result is _Read.NOTHING:
                return None
            if result is not _Read.REPLACED:
                return result
            # a writer replaced the corrupt file before we could move it: read that one
        return None

    def _read_once(self, locked: bool) -> _Cache | _Read:
        try:
            fd = open_regular(self._path, os.O_RDONLY)
        except FileNotFoundError:
            self._cache = None
            return _Read.NOTHING
        except OSError as exc:
            raise self._error("cannot read", exc) from exc
        pin: _Pin | None = _Pin(fd)  # closes fd however we leave
        try:
            ident = _identity(os.fstat(fd))
            chunks = []
            while True:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        except OSError as exc:
            raise self._error("cannot read", exc) from exc
        reason: str | None
        notes: list[str] = []
        try:
            # "utf-8-sig": a byte-order mark that an editor put in front is not an error
            doc = json.loads(b"".join(chunks).decode("utf-8-sig"))
            reason, notes = _examine(doc)
        except UnicodeDecodeError:
            reason = "not UTF-8 text"
        except json.JSONDecodeError as exc:
            # exc.doc holds the file's text: keep only the position
            # (as the decoder's own text puts it: some of its messages end in "at")
            reason = f"not valid JSON ({exc.msg}: line {exc.lineno} column {exc.colno})"
        except RecursionError:
            reason = "nested too deeply to be read"
        except ValueError:  # a number too long to convert, say; the text stays out of it
            reason = "not valid JSON (a value cannot be read)"
        if reason is not None:
            if not _PIN_FILES:
                pin = None  # Windows cannot rename an open file
            # the pin keeps the inode number ours while _quarantine compares identities
            moved = self._quarantine(ident, reason, locked)
            del pin
            return _Read.NOTHING if moved else _Read.REPLACED
        if notes:
            logger.warning("credentials file %s: %s", self._path, "; ".join(notes))
        if not _PIN_FILES:
            pin = None
        cache = _Cache(ident, doc, pin)
        self._cache = cache
        return cache

    def _quarantine(self, ident: _Identity, reason: str, locked: bool) -> bool:
        """Move an unparseable credentials file aside, next to the original.

        Returns False, moving nothing, when the file is no longer the one we read.
        """
        if not locked:
            lock = self._locked()
            try:
                lock.__enter__()
            except CredentialStoreError as exc:  # a read-only home, say: the reader must hear why
                raise CredentialStoreError(
                    f"credentials file {self._path} is corrupt ({reason}) and could not be "
                    f"moved aside: {exc}",
                    self._path,
                ) from exc
            try:
                return self._quarantine(ident, reason, locked=True)
            finally:
                lock.__exit__(None, None, None)
        # Under the store lock no writer can replace the file; make sure it is still
        # the one we read, so that a good document saved meanwhile is never moved.
        try:
            if _identity(os.lstat(self._path)) != ident:
                return False
        except FileNotFoundError:
            return True
        except OSError as exc:
            raise self._error("cannot read", exc) from exc
        stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ")
        aside = self._path.with_name(f"{CREDENTIALS_FILE}{CORRUPT_MARK}{stamp}")
        n = 1
        while os.path.lexists(aside):
            aside = self._path.with_name(f"{CREDENTIALS_FILE}{CORRUPT_MARK}{stamp}-{n}")
            n += 1
        try:
            os.rename(self._path, aside)
            _fsync_dir(self.base_dir)
        except OSError as exc:
            raise CredentialStoreError(
                f"credentials file {self._path} is corrupt ({reason}) and could not be "
                f"moved aside to {aside}: {exc.strerror or exc}",
                self._path,
            ) from exc
        self._cache = None
        logger.warning(
            "credentials file %s is corrupt (%s); moved it aside to %s. "
            "Log in again with 'trevix auth login'.",
            self._path,
            reason,
            aside,
        )
        return True

    # ----------------------------------------------------------------- writing

    def save_token(self, system_key: str, jwt: str, expires_in: int | float) -> bool:
        """Store ``jwt`` for ``system_key``, expiring ``expires_in`` seconds from now.

        The token is kept only for the session it was fetched with: the session of the
        document that this thread's last ``load()`` returned (the token manager reads
        the session that way right before it asks the backend).  Returns False, writing
        nothing, when the session stored now is another one or none: a logout, or a
        logout and a new login, during the fetch must not be undone.  A thread that has
        not loaded through this store yet needs only some stored session.
        """
        if not isinstance(system_key, str):
            raise TypeError(f"system_key must be a str, not {type(system_key).__name__}")
        if not system_key:
            raise ValueError("system_key must not be empty")
        if not isinstance(jwt, str):
            raise TypeError(f"jwt must be a str, not {type(jwt).__name__}")
        if not jwt:
            raise ValueError("jwt must not be empty")
        if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)):
            raise TypeError(f"expires_in must be an int or float, not {type(expires_in).__name__}")
        if isinstance(expires_in, float) and not math.isfinite(expires_in):
            raise ValueError("expires_in must be finite")
        try:
            expires_at = (datetime.now(timezone.utc) + timedelta(seconds=expires_in)).isoformat()
        except OverflowError:
            raise ValueError(f"expires_in is out of range: {expires_in}") from None
        fetched_for = getattr(self._seen, "session", _UNSEEN)
        self._check_writable()
        with self._locked():
            doc = self._current()
            current = doc.get("session_id") if doc else None
            if doc is None or not current:
                logger.warning(
                    "not storing the token of %r: there is no login session any more", system_key
                )
                return False
            if fetched_for is not _UNSEEN and fetched_for != current:
                logger.warning(
                    "not storing the token of %r: it was fetched for a login session that has "
                    "since been replaced",
                    system_key,
                )
                return False
            tokens = doc.get("tokens")
            if tokens is None:
                tokens = doc["tokens"] = {}
            tokens[system_key] = {"jwt": jwt, "expires_at": expires_at}
            self._write(doc)
        return True

    def save_session(self, session_id: str, expires_at: datetime | str) -> None:
        """Store the login session; tokens are kept only when ``session_id`` is unchanged.

        ``expires_at`` is a datetime (naive means UTC) or ISO 8601 text (a trailing
        "Z" is accepted); it is stored as ISO 8601 text in UTC with "+00:00".
        """
        if not isinstance(session_id, str):
            raise TypeError(f"session_id must be a str, not {type(session_id).__name__}")
        if not session_id:
            raise ValueError("session_id must not be empty")
        expires_text = _instant_text(expires_at)
        self._check_writable()
        with self._locked():
            doc = self._current() or {}
            if doc.get("session_id") != session_id:
                doc.pop("tokens", None)
            doc["session_id"] = session_id
            doc["session_expires_at"] = expires_text
            self._write(doc)
        self._seen.session = session_id

    def clear(self) -> None:
        """Log out: remove the session and every token (the file goes when nothing else is left)."""
        self._check_writable()
        with self._locked():
            self._seen.session = None
            doc = self._current()
            if doc is None:
                return
            for key in ("session_id", "session_expires_at", "tokens"):
                doc.pop(key, None)
            if doc:
                self._write(doc)
                return
            try:
                os.unlink(self._path)
                _fsync_dir(self.base_dir)
            except FileNotFoundError:
                pass
            except OSError as exc:
                raise self._error("cannot remove", exc) from exc
            self._cache = None

    def _current(self) -> Document | None:
        """A private copy of the document on disk; call with the store lock held."""
        try:
            st = os.lstat(self._path)
        except FileNotFoundError:
            self._cache = None
            return None
        except OSError as exc:
            raise self._error("cannot read", exc) from exc
        cache = self._cache
        if cache is None or cache.ident != _identity(st):
            cache = self._read(locked=True)
            if cache is None:
                return None
        return _copy(cache.doc, cache.flat)

    def _write(self, doc: Document) -> None:
        """Atomically replace the file with ``doc``; call with the store lock held."""
        data = (json.dumps(doc, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
        self._remove_stale_temporaries()
        tmp = (
            self.base_dir
            / f"{TEMPORARY_PREFIX}{os.getpid()}-{threading.get_ident()}{TEMPORARY_SUFFIX}"
        )
        try:
            fd = open_regular(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        except OSError as exc:
            raise self._error("cannot create temporary file", exc, tmp) from exc
        writing: _Pin | None = _Pin(fd)
        pin: _Pin | None = None
        done = False
        try:
            if hasattr(os, "fchmod"):
                os.fchmod(fd, 0o600)  # whatever the umask or a leftover file had
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
            os.fsync(fd)
            if _PIN_FILES:
                # Pin the new file through a read-only descriptor: nothing of ours stays
                # open for writing between calls (that would block a read-only remount).
                pin = _Pin(os.open(tmp, os.O_RDONLY | O_CLOEXEC | O_NOFOLLOW))
            ident = _identity(os.fstat(fd))
            del writing  # closes the write descriptor
            os.replace(tmp, self._path)
            done = True
        except OSError as exc:
            raise self._error("cannot write", exc) from exc
        finally:
            if not done:
                writing = pin = None  # noqa: F841 (dropping them closes the descriptors)
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
        self._cache = _Cache(ident, doc, pin)
        try:
            _fsync_dir(self.base_dir)
        except OSError as exc:
            raise self._error("cannot sync", exc, self.base_dir) from exc

    def _remove_stale_temporaries(self) -> None:
        """Delete temporary files left by writers that died; only writers create them,
        and they all hold the store lock, which we hold now."""
        if _fcntl is None:  # pragma: no cover - no cross-process lock: leave them
            return
        try:
            with os.scandir(self.base_dir) as entries:
                stale = [
                    e.path
                    for e in entries
                    if e.name.startswith(TEMPORARY_PREFIX) and e.name.endswith(TEMPORARY_SUFFIX)
                ]
        except OSError:
            return
        for name in stale:
            try:
                os.unlink(name)
            except OSError:
                pass

    # --------------------------------------------------------------- plumbing

    def _check_writable(self) -> None:
        if self.read_only:
            raise CredentialStoreError(
                f"trevix home {self.base_dir} was opened read-only; nothing is written",
                self.base_dir,
            )

    def _ensure_home(self) -> None:
        mode = prepare_home(self.base_dir, read_only=self.read_only)
        if mode is not None:
            # Said once: the next store of this home finds it closed.
            logger.warning(
                "trevix home %s had mode %04o%s; its mode is now 0700",
                self.base_dir,
                mode,
                " (writable by other users)" if mode & 0o022 else "",
            )

    def _locked(self) -> _StoreLock:
        return _StoreLock(self)

    def _error(self, what: str, exc: OSError, path: Path | None = None) -> CredentialStoreError:
        path = self._path if path is None else path
        if path == self.base_dir:
            return home_error(what, exc, path)
        if path == self._path:
            what += " credentials file"
        return CredentialStoreError(f"{what} {path}: {exc.strerror or exc}", path)


class _StoreLock:
    """Exclusive lock of the store's lock file, plus a mutex for this instance's threads."""

    __slots__ = ("_store", "_fd")

    def __init__(self, store: CredentialStore) -> None:
        self._store = store
        self._fd = -1

    def __enter__(self) -> None:
        store = self._store
        store._write_mutex.acquire()
        if _fcntl is None:  # pragma: no cover - Windows
            return
        try:
            self._fd = open_regular(store._lock_path, os.O_RDWR | os.O_CREAT, 0o600)
            store._lock_fds.add(self._fd)
            _fcntl.flock(self._fd, _fcntl.LOCK_EX)
        except OSError as exc:
            self._close()
            store._write_mutex.release()
            raise store._error("cannot lock", exc, store._lock_path) from exc
        except BaseException:
            self._close()
            store._write_mutex.release()
            raise

    def _close(self) -> None:
        fd, self._fd = self._fd, -1
        if fd >= 0:
            self._store._lock_fds.discard(fd)
            os.close(fd)

    def __exit__(self, *exc_info: object) -> None:
        try:
            if self._fd >= 0:
                # Unlock explicitly: a child forked meanwhile holds a copy of this
                # descriptor, and closing ours alone would leave the lock held by it.
                try:
                    _fcntl.flock(self._fd, _fcntl.LOCK_UN)
                finally:
                    self._close()
        finally:
            self._store._write_mutex.release()
