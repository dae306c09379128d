"""The error classes: one module holds them all, its docstring draws their hierarchy, every
place users import them from gives the same class, and the tool reports each as one line."""

from __future__ import annotations

import importlib
import re

import pytest

import trevix.auth.exceptions as exceptions
from trevix import cli

# Where users found each class before it moved, and trevix.auth, which re-exports them.
OLD_PLACES = [
    ("trevix.auth", "AuthError"),
    ("trevix.auth", "NotAuthenticatedError"),
    ("trevix.auth", "TokenFetchError"),
    ("trevix.auth", "CredentialStoreError"),
    ("trevix.auth", "RegistryError"),
    ("trevix.auth", "UnknownSystemError"),
    ("trevix.auth.store", "CredentialStoreError"),
    ("trevix.auth.registry", "RegistryError"),
    ("trevix.auth.registry", "UnknownSystemError"),
    ("trevix.auth.shared_cache", "SharedCacheError"),
    ("trevix.auth._home", "NotRegularFileError"),
]


@pytest.mark.parametrize("module, name", OLD_PLACES)
def test_each_old_import_path_gives_the_same_class(module, name):
    assert getattr(importlib.import_module(module), name) is getattr(exceptions, name)


def _drawn_tree() -> dict[str, str]:
    """Each class of the docstring's drawing and the class drawn as its parent."""
    parents: dict[str, str] = {}
    stack: list[tuple[int, str]] = []
    for line in exceptions.__doc__.splitlines():
        match = re.match(r"^( *)(?:(?:[│ ] *)*[├└]── )?([A-Z]?\w*(?:Error|Exception))\b", line)
        if not match:
            continue
        name = match.group(2)
        depth = line.index(name)
        while stack and stack[-1][0] >= depth:
            stack.pop()
        if stack:
            parents[name] = stack[-1][1]
        stack.append((depth, name))
    return parents


def test_the_docstring_draws_every_class_under_its_first_base():
    drawn = _drawn_tree()
    assert set(drawn) == set(exceptions.__all__)
    for name, parent in drawn.items():
        assert getattr(exceptions, name).__bases__[0].__name__ == parent, name


@pytest.mark.parametrize(
    "name, builtin",
    [("RegistryError", ValueError), ("UnknownSystemError", KeyError)],
)
def test_registry_errors_keep_their_builtin_base(name, builtin):
    # Callers catch them as ValueError and KeyError since before the common base existed.
    assert issubclass(getattr(exceptions, name), builtin)


@pytest.mark.parametrize("name", exceptions.__all__)
def test_the_tool_expects_every_error_of_the_library(name):
    assert issubclass(getattr(exceptions, name), cli._expected_errors())


def test_an_unknown_alias_is_one_line_of_the_tool(tmp_path, capsys):
    (tmp_path / "systems.toml").write_text(
        '[[systems]]\nalias = "billing"\nsystem_key = "billing"\n'
        'url = "http://127.0.0.1:9"\ntoken_endpoint = "/t"\n'
    )
    status = cli.main(["--home", str(tmp_path), "auth", "token", "nosuch"])
    err = capsys.readouterr().err
    assert status == 1
    assert err.splitlines() == [
        "trevix: unknown system alias 'nosuch'; known aliases: 'billing' "
        f"(systems are configured in {tmp_path / 'systems.toml'})"
    ]
