"""Every environment variable that trevix reads, with its default and meaning: the one table
behind ``trevix help environment`` and the command's own readers."""

from __future__ import annotations

import os
import textwrap
from typing import NamedTuple

from trevix.auth._cache.secret import (
    DIGEST_SECRET_ENV,
    DIGEST_SECRET_FILE_ENV,
    MIN_SECRET_BYTES,
    SECRET_ENV,
    SECRET_FILE_ENV,
)
from trevix.auth._home import DEFAULT_HOME, HOME_ENV

__all__ = ["VARIABLES", "Variable", "read", "environment_help"]


class Variable(NamedTuple):
    name: str
    default: str  # as the reader takes it when the variable is unset; "" for none
    meaning: str


HOME = Variable(
    HOME_ENV,
    f"~/{DEFAULT_HOME}",
    "the trevix home: credentials.json (session and tokens), systems.toml (the registered "
    "systems) and lock files. --home DIR overrides it for one command. The trevix command "
    "refuses it set but empty.",
)
REFRESH_THRESHOLD = Variable(
    "TREVIX_REFRESH_THRESHOLD",
    "300",
    "seconds before its expiry from which a stored token needs a refresh, so that the next "
    "'trevix auth token' fetches a new one. A whole number; read once, when the token "
    "manager is first imported.",
)
MAX_JWT_TTL = Variable(
    "TREVIX_MAX_JWT_TTL",
    "86400",
    "the longest lifetime in seconds recorded for a fetched JWT, whatever the token endpoint "
    "grants. A whole number; read once, when the token manager is first imported.",
)
CACHE_SECRET_FILE = Variable(
    SECRET_FILE_ENV,
    "",
    f"a file holding the secret (at least {MIN_SECRET_BYTES} bytes) that the replicas of a "
    "shared server share for their token cache in Redis; one secret per line while it is "
    "being replaced: the first seals, every one opens.",
)
CACHE_SECRET = Variable(
    SECRET_ENV,
    "",
    f"the same secrets given directly, when {SECRET_FILE_ENV} is not set.",
)
CACHE_DIGEST_SECRET_FILE = Variable(
    DIGEST_SECRET_FILE_ENV,
    "",
    "a file holding the secret that names the keys in Redis, needed once the cache secret "
    "lists several: the secret in use before the first rotation; it never changes.",
)
CACHE_DIGEST_SECRET = Variable(
    DIGEST_SECRET_ENV,
    "",
    f"the same digest secret given directly, when {DIGEST_SECRET_FILE_ENV} is not set.",
)
DEV_SECRET = Variable(
    "TREVIX_DEV_SECRET",
    "",
    "the key (at least 16 bytes) that 'trevix dev-server' signs its JWTs with when "
    "--secret-file is not given; without either it makes one at random.",
)
DEBUG = Variable(
    "TREVIX_DEBUG",
    "",
    "when set to anything but an empty text, an unexpected failure of the trevix command "
    "shows its Python traceback instead of one line.",
)

VARIABLES = (
    HOME,
    REFRESH_THRESHOLD,
    MAX_JWT_TTL,
    CACHE_SECRET_FILE,
    CACHE_SECRET,
    CACHE_DIGEST_SECRET_FILE,
    CACHE_DIGEST_SECRET,
    DEV_SECRET,
    DEBUG,
)


def read(variable: Variable) -> str | None:
    """The variable's value, or None when it is unset."""
    return os.environ.get(variable.name)


def environment_help(width: int = 79) -> str:
    """``trevix help environment``: each variable, its default and what it means."""
    lines = ["Environment variables that trevix reads:", ""]
    for variable in VARIABLES:
        default = f"default {variable.default}" if variable.default else "no default"
        lines.append(f"{variable.name}  ({default})")
        lines += textwrap.wrap(
            variable.meaning, width, initial_indent="    ", subsequent_indent="    "
        )
        lines.append("")
    return "\n".join(lines).rstrip() + "\n"
