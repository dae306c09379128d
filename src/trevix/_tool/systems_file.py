"""Adding and removing systems in a registry file without losing what else it says.

The file is never rebuilt from its parsed content: a new system is appended as one
``[[systems]]`` table, and a removed one is cut out of the text with the lines of its table.
Every other byte stays as it was, comments and keys unknown to trevix included. Before the new
text replaces the file it must say exactly what the old one said, plus or minus that one system
(read back with the TOML reader), and pass the registry's own checks; a file whose layout does
not allow that (its systems written as an inline array, say) is refused with a message, never
rewritten by guess.

Writers take an exclusive lock of ``.systems.lock`` (``SYSTEMS_LOCK_FILE``) in the home, write a temporary file in the
same directory, sync it and rename it over the old one: a reader sees the old file or the new.
"""

from __future__ import annotations

import contextlib
import logging
import os
import re
import sys
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

from trevix.auth._home import SYSTEMS_LOCK_FILE, open_regular
from trevix.auth.exceptions import RegistryError
from trevix.auth.registry import SystemRegistry

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - 3.10
    import tomli as tomllib

try:
    import fcntl as _fcntl
except ImportError:  # pragma: no cover - Windows
    _fcntl = None  # type: ignore[assignment]

__all__ = ["SystemsFileError", "add_system", "remove_system", "toml_string"]

# The order in which a new table lists its keys.
_KEY_ORDER = ("alias", "system_key", "url", "token_endpoint", "api_url")

_SYSTEMS_HEADER = re.compile(r"[ \t]*\[\[[ \t]*systems[ \t]*\]\][ \t]*(?:#.*)?\r?\n?")
_ANY_HEADER = re.compile(r"[ \t]*\[")
_OWN_SUBTABLE = re.compile(r"[ \t]*\[\[?[ \t]*systems[ \t]*\.")
_BLANK_OR_COMMENT = re.compile(r"[ \t]*(?:#.*)?\r?\n?")


class SystemsFileError(Exception):
    """The registry file cannot be changed as asked; the message says why, in one line."""


class NewSystemError(SystemsFileError):
    """The system given is refused by the registry's checks (a usage error)."""


_ESCAPES = {
    '"': '\\"',
    "\\": "\\\\",
    "\b": "\\b",
    "\t": "\\t",
    "\n": "\\n",
    "\f": "\\f",
    "\r": "\\r",
}


def toml_string(value: str) -> str:
    """``value`` as a TOML basic string: quotes, backslashes and control characters escaped."""
    out = []
    for char in value:
        if char in _ESCAPES:
            out.append(_ESCAPES[char])
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out.append(f"\\u{ord(char):04x}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def system_table(record: Mapping[str, str]) -> str:
    """One ``[[systems]]`` table of text fields, the known keys first."""
    keys = [k for k in _KEY_ORDER if k in record] + [k for k in record if k not in _KEY_ORDER]
    return "[[systems]]\n" + "".join(f"{k} = {toml_string(record[k])}\n" for k in keys)


# ---------------------------------------------------------------------- the two edits


def add_system(path: Path, record: Mapping[str, str]) -> None:
    """Append ``record`` to the registry file at ``path`` (made when missing)."""
    with _locked(path.parent):
        text, data = _read(path)
        systems = data.get("systems", [])
        alias = record["alias"]
        if any(isinstance(s, dict) and s.get("alias") == alias for s in systems):
            raise NewSystemError(
                f"a system {alias!r} is already registered in {path}; "
                f"remove it first with 'trevix system remove {alias}'"
            )
        if text and not text.endswith("\n"):
            text += "\n"
        if text.strip():
            text += "\n"
        new_text = text + system_table(record)
        expected = dict(data)
        expected["systems"] = [*systems, dict(record)]
        _replace(path, new_text, expected, new=True)


def remove_system(path: Path, alias: str) -> dict[str, Any]:
    """Cut the table of ``alias`` out of the registry file; returns its record."""
    with _locked(path.parent):
        text, data = _read(path)
        systems = data.get("systems", [])
        index = next(
            (i for i, s in enumerate(systems) if isinstance(s, dict) and s.get("alias") == alias),
            None,
        )
        if index is None:
            known = ", ".join(repr(s.get("alias")) for s in systems if isinstance(s, dict))
            raise SystemsFileError(
                f"no system {alias!r} is registered in {path} (known aliases: {known or 'none'})"
            )
        lines = text.splitlines(keepends=True)
        headers = [i for i, line in enumerate(lines) if _SYSTEMS_HEADER.fullmatch(line)]
        if len(headers) != len(systems):
            raise _not_tables(path)
        start = headers[index]
        end = start + 1
        while end < len(lines) and not (
            _ANY_HEADER.match(lines[end]) and not _OWN_SUBTABLE.match(lines[end])
        ):
            end += 1
        # Blank lines and comments before the next table belong to what follows.
        while end > start + 1 and _BLANK_OR_COMMENT.fullmatch(lines[end - 1]):
            end -= 1
        if end < len(lines) and not lines[end].strip():
            end += 1  # the blank line that separated the table from the next
        elif end == len(lines) and start > 0 and not lines[start - 1].strip():
            start -= 1  # the last table: the blank line before it goes too
        new_text = "".join(lines[:start] + lines[end:])
        expected = dict(data)
        expected["systems"] = systems[:index] + systems[index + 1 :]
        if not expected["systems"]:
            del expected["systems"]  # no [[systems]] table is left to make the key
        _replace(path, new_text, expected, new=False)
        removed: dict[str, Any] = systems[index]
        return removed


# ------------------------------------------------------------------------ the file


def _not_tables(path: Path) -> SystemsFileError:
    return SystemsFileError(
        f"cannot edit {path}: its systems are not all written as [[systems]] tables; "
        "edit the file by hand"
    )


def _read(path: Path) -> tuple[str, dict[str, Any]]:
    """The file's text and what it says; no file reads as an empty one."""
    try:
        fd = open_regular(path, os.O_RDONLY)
    except FileNotFoundError:
        return "", {}
    except OSError as exc:  # a link or another kind of file is refused by its kind
        raise SystemsFileError(f"cannot edit {path}: {exc.strerror or exc}") from exc
    with os.fdopen(fd, "rb") as fp:
        raw = fp.read()
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except (UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError):
        # The registry words what is wrong with it.
        try:
            SystemRegistry.from_file(path)
        except RegistryError as exc:
            raise SystemsFileError(f"cannot edit {exc}") from None
        raise SystemsFileError(f"cannot edit {path}: it cannot be read") from None
    try:
        SystemRegistry.from_file(path)
    except RegistryError as exc:
        raise SystemsFileError(f"cannot edit {exc}; fix it first") from None
    if not isinstance(data.get("systems", []), list):
        raise _not_tables(path)
    return text, data


def _replace(path: Path, text: str, expected: dict[str, Any], *, new: bool) -> None:
    """Write ``text`` over the file at ``path`` once it says ``expected`` and passes the
    registry's checks; ``new``: the change adds the last system (whose faults are the caller's)."""
    try:
        faithful = tomllib.loads(text) == expected
    except tomllib.TOMLDecodeError:
        faithful = False
    if not faithful:
        raise _not_tables(path)
    try:
        st = os.stat(path)
        mode = st.st_mode & 0o777
    except FileNotFoundError:
        mode = 0o600
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        fd = open_regular(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "wb") as fp:
            fp.write(text.encode("utf-8"))
            fp.flush()
            os.fsync(fp.fileno())
        _check(tmp, path, new)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _fsync_dir(path.parent)


def _check(tmp: Path, path: Path, new: bool) -> None:
    """The registry's own reading of the written file, reported under the file's real name."""
    quiet = _Quiet(str(tmp))
    logger = logging.getLogger("trevix.auth.registry")
    logger.addFilter(quiet)
    try:
        SystemRegistry.from_file(tmp)
    except RegistryError as exc:
        message = str(exc).replace(str(tmp), str(path))
        raise (
            NewSystemError(f"not added: {message}") if new else SystemsFileError(message)
        ) from None
    finally:
        logger.removeFilter(quiet)


class _Quiet(logging.Filter):
    """Keeps the registry's warnings about the temporary file out: the file itself had them."""

    def __init__(self, name: str) -> None:
        super().__init__()
        self._name = name

    def filter(self, record: logging.LogRecord) -> bool:
        return self._name not in str(record.args)


def _fsync_dir(directory: Path) -> None:
    if os.name != "posix":  # pragma: no cover
        return
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def _locked(home: Path) -> Iterator[None]:
    """An exclusive lock of the home's registry lock file, for one read-modify-write."""
    if _fcntl is None:  # pragma: no cover - Windows
        yield
        return
    fd = open_regular(home / SYSTEMS_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        _fcntl.flock(fd, _fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)
