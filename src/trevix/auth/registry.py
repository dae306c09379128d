"""SystemRegistry: the backend systems trevix can get tokens for, found by alias.

The registry file is TOML, by default ``systems.toml`` in the trevix home directory
(``$TREVIX_HOME``, else ``~/.trevix``).  Each system is one ``[[systems]]`` table::

    [[systems]]
    alias = "billing"                    # the name users type; unique
    system_key = "billing-prod"          # names the stored token and the lock file
    url = "https://billing.example.net"  # base URL of the backend
    token_endpoint = "/api/auth/token"   # appended to url for the token request
    api_url = "https://billing.example.net/api/v2"  # optional: base of the system's own API

    [[systems]]
    alias = "crm"
    system_key = "crm"
    url = "https://crm.example.net"
    token_endpoint = "/auth/jwt"

The first four fields are required, non-blank strings.  ``system_key`` becomes part of a
file name, so it may not contain "/", "\\" or NUL, nor be "." or "..".  ``url`` must be
an http:// or https:// URL naming a host.  ``api_url``, optional, is where programs that
call the system with its JWT reach its API (trevix itself sends nothing there); when
given it is checked like ``url``.  Other keys of a table are kept in its record; in a
file, each is reported once on the "trevix.auth.registry" logger, as a likely typo.
Problems are reported as ``RegistryError`` naming the
file and the entry (``systems[<index>]``, with its alias when it has one).

The file is opened without following a symbolic link, and anything but a regular file
(a link, a FIFO, a device) is refused, as is a default file in a home that belongs to
another user: the registry says where session ids are sent.
"""

from __future__ import annotations

import copy
import datetime as _dt
import logging
import os
import sys
import urllib.parse
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from trevix.auth._home import (
    MAX_DEPTH,
    REGISTRY_FILE,
    check_home_owner,
    default_home,
    max_depth_exceeded,
    open_regular,
)
from trevix.auth.exceptions import (
    CredentialStoreError,
    NotRegularFileError,
    RegistryError,
    UnknownSystemError,
)

__all__ = ["RegistryError", "SystemRegistry", "UnknownSystemError", "REGISTRY_FILE"]

FIELDS = ("alias", "system_key", "url", "token_endpoint")
OPTIONAL_FIELDS = ("api_url",)

logger = logging.getLogger("trevix.auth.registry")

SystemRecord = dict[str, Any]
# values a shallow copy of a record may share (every TOML scalar)
_IMMUTABLE = (str, int, float, bool, _dt.date, _dt.time)


def _entry_name(where: str, index: int, entry: Any) -> str:
    name = f"{where}[{index}]"
    alias = entry.get("alias") if isinstance(entry, Mapping) else None
    if isinstance(alias, str) and alias.strip():
        name += f" (alias {alias!r})"
    return name


def _validate(entries: Any, source: str, where: str) -> list[tuple[SystemRecord, bool]]:
    """Check the entries and return (record, flat) pairs in order."""
    if isinstance(entries, (str, bytes, Mapping)) or not isinstance(entries, Iterable):
        raise RegistryError(
            f"{source}: {where} must be a list of tables, not {type(entries).__name__}"
        )
    result: list[tuple[SystemRecord, bool]] = []
    seen: dict[str, int] = {}
    for index, entry in enumerate(entries):
        name = _entry_name(where, index, entry)
        if not isinstance(entry, Mapping):
            raise RegistryError(f"{source}: {name} must be a table, not {type(entry).__name__}")
        for field in FIELDS:
            if field not in entry:
                raise RegistryError(f"{source}: {name}: missing field {field!r}")
            value = entry[field]
            if not isinstance(value, str):
                raise RegistryError(
                    f"{source}: {name}: field {field!r} must be a string, not {type(value).__name__}"
                )
            if not value.strip():
                raise RegistryError(f"{source}: {name}: field {field!r} is empty")
        key = entry["system_key"]
        if "/" in key or "\\" in key or "\0" in key or key in (".", ".."):
            raise RegistryError(
                f"{source}: {name}: system_key {key!r} cannot be used in a file name "
                '(no "/", "\\" or NUL; not "." or "..")'
            )
        for field in ("url", *OPTIONAL_FIELDS):
            if field not in entry:
                continue
            value = entry[field]
            if not isinstance(value, str):
                raise RegistryError(
                    f"{source}: {name}: field {field!r} must be a string, not {type(value).__name__}"
                )
            if not _reachable(value):
                raise RegistryError(
                    f"{source}: {name}: {field} {value!r} must start with http:// or https:// "
                    "and name a host"
                )
        alias = entry["alias"]
        if alias in seen:
            raise RegistryError(
                f"{source}: {name}: alias {alias!r} is already used by {where}[{seen[alias]}]"
            )
        seen[alias] = index
        record = copy.deepcopy(dict(entry))
        flat = all(isinstance(v, _IMMUTABLE) for v in record.values())
        result.append((record, flat))
    return result


def _reachable(url: str) -> bool:
    """Whether ``url`` can be asked at all: HTTP or HTTPS, with a host."""
    try:
        parts = urllib.parse.urlsplit(url.strip())
        return parts.scheme in ("http", "https") and bool(parts.hostname)
    except ValueError:  # a malformed IPv6 address or port
        return False


class SystemRegistry:
    """Backend systems by alias, validated when built.

    ``SystemRegistry(records)`` takes mappings with "alias", "system_key", "url" and
    "token_endpoint" (and optionally "api_url"); ``SystemRegistry.from_file(path)`` reads a TOML registry file.
    Records handed out are copies.
    """

    path: Path | None
    """The registry file this registry was loaded from, or None."""

    def __init__(self, records: Iterable[Mapping[str, Any]] = ()) -> None:
        self._fill(records, None)

    def _fill(self, entries: Any, path: Path | None) -> None:
        where = "records" if path is None else "systems"
        pairs = _validate(entries, "<records>" if path is None else str(path), where)
        self._records: dict[str, tuple[SystemRecord, bool]] = {r["alias"]: (r, f) for r, f in pairs}
        self.path = path

    @classmethod
    def from_file(cls, path: str | os.PathLike[str] | None = None) -> SystemRegistry:
        """Load a registry file; ``path`` defaults to ``systems.toml`` in the trevix home.

        A missing default file means no systems are configured (an empty registry);
        a missing file named by ``path`` raises ``FileNotFoundError``.  Invalid content,
        a symbolic link or anything else that is not a regular file raises
        ``RegistryError``; so does a default file in a home owned by another user.
        """
        registry = cls.__new__(cls)
        if path is None:
            home = default_home()
            file = home / REGISTRY_FILE
            if not os.path.lexists(file):
                registry._fill((), file)
                return registry
            try:
                check_home_owner(home, os.stat(home))
            except CredentialStoreError as exc:
                raise RegistryError(f"{file}: {exc}") from None
        else:
            file = Path(path).expanduser()
        try:
            fd = open_regular(file, os.O_RDONLY)
        except NotRegularFileError as exc:
            raise RegistryError(f"{file}: {exc.strerror}") from None
        with os.fdopen(fd, "rb") as fp:
            raw = fp.read()
        if sys.version_info >= (3, 11):
            import tomllib
        else:
            import tomli as tomllib
        try:
            data = tomllib.loads(raw.decode("utf-8"))
        except UnicodeDecodeError as exc:
            raise RegistryError(f"{file}: not UTF-8 text (byte {exc.start})") from None
        except tomllib.TOMLDecodeError as exc:
            raise RegistryError(f"{file}: invalid TOML: {exc}") from None
        except RecursionError:
            raise RegistryError(f"{file}: tables or arrays nested too deeply") from None
        entries = data.get("systems", [])
        if not isinstance(entries, list):
            raise RegistryError(
                f"{file}: 'systems' must be an array of tables ([[systems]]), not {type(entries).__name__}"
            )
        for index, entry in enumerate(entries):
            if max_depth_exceeded(entry, MAX_DEPTH):
                raise RegistryError(
                    f"{file}: {_entry_name('systems', index, entry)}: tables or arrays nested "
                    f"more than {MAX_DEPTH} levels deep"
                )
        registry._fill(entries, file)
        for index, entry in enumerate(entries):
            for key in entry:
                if key not in FIELDS and key not in OPTIONAL_FIELDS:
                    logger.warning(
                        "%s: %s: unknown key %r (kept in the record, not used by trevix)",
                        file,
                        _entry_name("systems", index, entry),
                        key,
                    )
        return registry

    def get(self, alias: str) -> SystemRecord:
        """The system record of ``alias`` (a new dict); ``UnknownSystemError`` if none."""
        try:
            record, flat = self._records[alias]
        except (KeyError, TypeError):
            source = None if self.path is None else str(self.path)
            raise UnknownSystemError(alias, self._records, source) from None
        return record.copy() if flat else copy.deepcopy(record)

    def list_all(self) -> list[SystemRecord]:
        """Every system record, in file (or list) order."""
        return [r.copy() if flat else copy.deepcopy(r) for r, flat in self._records.values()]

    def aliases(self) -> list[str]:
        """The registered aliases, in order."""
        return list(self._records)

    def __contains__(self, alias: object) -> bool:
        try:
            return alias in self._records
        except TypeError:
            return False

    def __len__(self) -> int:
        return len(self._records)

    def __repr__(self) -> str:
        where = f", path={str(self.path)!r}" if self.path is not None else ""
        return f"{type(self).__name__}(aliases={self.aliases()!r}{where})"
