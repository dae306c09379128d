"""The token manager modules under test, loaded once each, and what the tests read of types and
of the interpreter that runs them."""

from __future__ import annotations

import ctypes
import importlib
import os
import warnings
from typing import Any

import pytest

from texts import NATIVE_NAME, TWIN_NAME

# Named by the wrapper that runs an arm64 CPython under user-mode emulation (scripts/release.sh).
EMULATED = os.environ.get("TREVIX_EMULATED", "")


def not_under_emulation(reason: str) -> pytest.MarkDecorator:
    """Skips a test only where the interpreter runs emulated, where what it measures is the
    emulator's own behaviour, not the module's."""
    return pytest.mark.skipif(bool(EMULATED), reason=f"under {EMULATED} emulation: {reason}")


_loaded: dict[str, Any] = {}


def load_twin():
    if "twin" not in _loaded:
        _loaded["twin"] = importlib.import_module(TWIN_NAME)
    return _loaded["twin"]


def load_native():
    if "native" not in _loaded:
        with warnings.catch_warnings():
            # A build made for another minor version announces itself with a
            # RuntimeWarning at import; that is the import tests' business.
            warnings.simplefilter("ignore", RuntimeWarning)
            _loaded["native"] = importlib.import_module(NATIVE_NAME)
    return _loaded["native"]


def is_twin(module: Any) -> bool:
    """Whether `module` is the pure-Python twin as loaded here (without loading it)."""
    return module is _loaded.get("twin")


def tp_name(cls: type) -> str:
    """The C-level name of a type (tp_name), which the module's messages give: a class made in
    Python by its name, a type of a C module with its module (collections.OrderedDict). Read from
    the type object itself: 3.12 made collections.defaultdict a heap type and kept its tp_name, so
    no rule on __flags__ gives the same answer on every version. tp_name follows the variable-size
    object header, whose size the host reports (larger on free-threaded builds)."""
    offset = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)
    return ctypes.c_char_p.from_address(id(cls) + offset).value.decode()


class Collides:
    """A dict key that hashes like `name` and, once armed, runs `action` the first time a
    lookup of `name` compares it: host code that runs in the middle of a lookup."""

    def __init__(self, name):
        self.hash = hash(name)
        self.action = None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False
