"""SystemRegistry: loading and validating backend systems, lookup by alias."""

from __future__ import annotations

import logging
import os
import textwrap
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from trevix.auth import RegistryError, SystemRegistry, UnknownSystemError

BILLING = {
    "alias": "billing",
    "system_key": "billing-prod",
    "url": "https://billing.internal",
    "token_endpoint": "/api/auth/token",
}
CRM = {
    "alias": "crm",
    "system_key": "crm",
    "url": "http://127.0.0.1:8080",
    "token_endpoint": "/jwt",
}

VALID = """
[[systems]]
alias = "billing"
system_key = "billing-prod"
url = "https://billing.internal"
token_endpoint = "/api/auth/token"

[[systems]]
alias = "crm"
system_key = "crm"
url = "http://127.0.0.1:8080"
token_endpoint = "/jwt"
"""


@pytest.fixture
def write_toml(tmp_path: Path) -> Callable[[str], Path]:
    def write(text: str, name: str = "systems.toml") -> Path:
        path = tmp_path / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    return write


def entry(**fields: Any) -> str:
    """One [[systems]] table: BILLING's fields, overridden (a value of None drops the field)."""
    merged: dict[str, Any] = {**BILLING, **fields}
    lines = ["[[systems]]"]
    for key, value in merged.items():
        if value is not None:
            lines.append(f"{key} = {repr_toml(value)}")
    return "\n".join(lines) + "\n"


def repr_toml(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if not isinstance(value, str):
        return str(value)
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("\0", "\\u0000") + '"'


class TestLoading:
    def test_records_in_file_order(self, write_toml: Callable[..., Path]) -> None:
        registry = SystemRegistry.from_file(write_toml(VALID))
        assert registry.list_all() == [BILLING, CRM]
        assert registry.aliases() == ["billing", "crm"]
        assert registry.get("crm") == CRM
        assert all(type(r) is dict for r in registry.list_all())
        assert type(registry.get("billing")) is dict

    def test_from_records(self) -> None:
        registry = SystemRegistry([CRM, BILLING])
        assert registry.list_all() == [CRM, BILLING]
        assert registry.path is None
        assert (
            len(registry) == 2
            and "crm" in registry
            and "nope" not in registry
            and [] not in registry
        )

    def test_empty(self) -> None:
        assert SystemRegistry().list_all() == []

    def test_extra_keys_are_kept(self, write_toml: Callable[..., Path]) -> None:
        path = write_toml(entry(description="Billing backend", timeout=5) + "tags = ['a']\n")
        record = SystemRegistry.from_file(path).get("billing")
        assert record == {**BILLING, "description": "Billing backend", "timeout": 5, "tags": ["a"]}

    def test_file_without_systems_is_empty(self, write_toml: Callable[..., Path]) -> None:
        assert len(SystemRegistry.from_file(write_toml("title = 'nothing yet'\n"))) == 0

    def test_default_file_in_trevix_home(
        self, tmp_path: Path, write_toml: Callable[..., Path], monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("TREVIX_HOME", str(tmp_path))
        path = write_toml(VALID)
        registry = SystemRegistry.from_file()
        assert registry.path == path
        assert registry.aliases() == ["billing", "crm"]
        assert str(path) in repr(registry)

    def test_missing_default_file_means_no_systems(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("TREVIX_HOME", str(tmp_path / "home"))
        registry = SystemRegistry.from_file()
        assert registry.list_all() == []
        with pytest.raises(UnknownSystemError) as info:
            registry.get("billing")
        assert "none" in str(info.value)
        assert str(tmp_path / "home" / "systems.toml") in str(info.value)

    def test_missing_named_file_is_an_error(self, tmp_path: Path) -> None:
        with pytest.raises(FileNotFoundError) as info:
            SystemRegistry.from_file(tmp_path / "absent.toml")
        assert info.value.filename == str(tmp_path / "absent.toml")

    def test_path_given_as_text(self, write_toml: Callable[..., Path]) -> None:
        path = write_toml(VALID)
        assert SystemRegistry.from_file(str(path)).path == path


class TestRecordsAreCopies:
    @pytest.mark.parametrize(
        "mutate",
        [
            lambda r: r.get("billing").update(url="http://evil"),
            lambda r: r.list_all()[0].update(system_key="other"),
            lambda r: r.list_all().clear(),
            lambda r: r.get("billing")["tags"].append("x"),
        ],
        ids=["get", "list_all-record", "list_all-list", "nested"],
    )
    def test_mutation_changes_nothing(self, mutate: Callable[[SystemRegistry], Any]) -> None:
        source = {**BILLING, "tags": ["a"]}
        registry = SystemRegistry([source, CRM])
        mutate(registry)
        assert registry.get("billing") == {**BILLING, "tags": ["a"]}
        assert registry.list_all()[1] == CRM
        source["url"] = "changed after construction"
        assert registry.get("billing")["url"] == BILLING["url"]


# (file content, fragments the message must hold besides the file path)
BAD_FILES = {
    "missing-field": (
        entry() + entry(alias="crm", url=None),
        ["systems[1]", "'crm'", "missing field 'url'"],
    ),
    "empty-field": (
        entry(token_endpoint=""),
        ["systems[0]", "'billing'", "'token_endpoint' is empty"],
    ),
    "blank-field": (entry(system_key="   "), ["systems[0]", "'system_key' is empty"]),
    "not-text": (entry(url=8080), ["systems[0]", "'url' must be a string, not int"]),
    "alias-not-text": (entry(alias=True), ["systems[0]", "'alias' must be a string, not bool"]),
    "no-alias": (entry(alias=None), ["systems[0]", "missing field 'alias'"]),
    "duplicate-alias": (
        entry() + entry(system_key="b2"),
        ["systems[1]", "'billing'", "already used by systems[0]"],
    ),
    "key-slash": (entry(system_key="a/b"), ["systems[0]", "'a/b'", "file name"]),
    "key-backslash": (entry(system_key="a\\b"), ["systems[0]", "file name"]),
    "key-nul": (entry(system_key="a\0b"), ["systems[0]", "file name"]),
    "key-dot": (entry(system_key="."), ["systems[0]", "file name"]),
    "key-dotdot": (entry(system_key=".."), ["systems[0]", "file name"]),
    **{
        f"url-{name}": (
            entry(url=url),
            [f"systems[0] (alias 'billing'): url {url!r} must start with http:// or https://"],
        )
        for name, url in [
            ("no-scheme", "billing.internal"),
            ("host-and-port", "billing.internal:8443"),
            ("other-scheme", "ftp://billing.internal"),
            ("no-host", "https://"),
            ("only-path", "https:///api"),
            ("bad-ipv6", "http://[::1"),
        ]
    },
    # the optional base of the system's API is checked like url
    **{
        f"api-url-{name}": (entry(api_url=url), [f"systems[0] (alias 'billing'): {text}"])
        for name, url, text in [
            ("no-scheme", "billing.internal/api", "api_url 'billing.internal/api' must start with"),
            ("other-scheme", "file:///etc/passwd", "api_url 'file:///etc/passwd' must start with"),
            ("no-host", "https://", "api_url 'https://' must start with http:// or https://"),
            ("empty", "", "api_url '' must start with http:// or https://"),
            ("not-text", 8080, "field 'api_url' must be a string, not int"),
        ]
    },
    "systems-table": ("[systems]\nalias = 'x'\n", ["'systems' must be an array of tables"]),
    "systems-text": ("systems = 'billing'\n", ["'systems' must be an array of tables"]),
    "entry-not-table": ("systems = [1]\n", ["systems[0] must be a table, not int"]),
    "bad-toml": ("[[systems]\nalias = 1\n", ["invalid TOML"]),
    "nested-5000-deep": (
        "x = " + "[" * 5000 + "]" * 5000 + "\n",
        ["tables or arrays nested too deeply"],
    ),
    "entry-nested-40-deep": (
        entry() + "x = " + "[" * 40 + "]" * 40 + "\n",
        ["systems[0] (alias 'billing')", "nested more than 32 levels deep"],
    ),
}


@pytest.mark.parametrize(("text", "fragments"), BAD_FILES.values(), ids=list(BAD_FILES))
def test_invalid_file_is_refused_naming_file_and_entry(
    write_toml: Callable[..., Path], text: str, fragments: list[str]
) -> None:
    path = write_toml(text)
    with pytest.raises(RegistryError) as info:
        SystemRegistry.from_file(path)
    assert isinstance(info.value, ValueError)
    message = str(info.value)
    assert message.startswith(f"{path}: ")
    for fragment in fragments:
        assert fragment in message


@pytest.mark.parametrize(
    ("make", "said"),
    [
        (lambda p, good: p.symlink_to(good), "it is a symbolic link, which trevix does not follow"),
        (lambda p, good: os.mkfifo(p), "it is a FIFO, not a regular file"),
        (lambda p, good: p.mkdir(), "it is a directory, not a regular file"),
    ],
    ids=["link", "fifo", "directory"],
)
def test_only_a_regular_file_is_read(write_toml: Callable[..., Path], make: Any, said: str) -> None:
    good = write_toml(VALID, name="elsewhere.toml")
    path = good.with_name("systems.toml")
    make(path, good)
    with pytest.raises(RegistryError) as info:
        SystemRegistry.from_file(path)  # a FIFO would block here if it were opened for reading
    assert str(info.value) == f"{path}: {said}" + (
        "; put the file itself there" if "link" in said else ""
    )


def test_non_utf8_file_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "systems.toml"
    path.write_bytes(b"[[systems]]\nalias = '\xff'\n")
    with pytest.raises(RegistryError, match="not UTF-8"):
        SystemRegistry.from_file(path)


@pytest.mark.parametrize(
    ("records", "fragments"),
    [
        (
            [BILLING, {**CRM, "url": None}],
            ["records[1]", "'crm'", "'url' must be a string, not NoneType"],
        ),
        ([BILLING, BILLING], ["records[1]", "already used by records[0]"]),
        ([BILLING, "crm"], ["records[1] must be a table, not str"]),
        ({"billing": BILLING}, ["records must be a list of tables, not dict"]),
        ("billing", ["records must be a list of tables, not str"]),
        (None, ["records must be a list of tables, not NoneType"]),
        ([{**BILLING, "system_key": "../x"}], ["records[0]", "file name"]),
        ([{**BILLING, "url": "billing.internal"}], ["records[0]", "must start with http://"]),
    ],
)
def test_invalid_records_are_refused(records: Any, fragments: list[str]) -> None:
    with pytest.raises(RegistryError) as info:
        SystemRegistry(records)
    for fragment in fragments:
        assert fragment in str(info.value)


class TestUnknownAlias:
    def test_error_names_alias_and_known_aliases(self) -> None:
        registry = SystemRegistry([BILLING, CRM])
        with pytest.raises(KeyError) as info:
            registry.get("biling")
        error = info.value
        assert isinstance(error, UnknownSystemError)
        assert str(error) == "unknown system alias 'biling'; known aliases: 'billing', 'crm'"
        assert error.alias == "biling"
        assert error.known == ("billing", "crm")

    def test_error_names_the_file(self, write_toml: Callable[..., Path]) -> None:
        path = write_toml(VALID)
        with pytest.raises(UnknownSystemError, match=f"configured in {path}"):
            SystemRegistry.from_file(path).get("nope")

    @pytest.mark.parametrize("alias", [None, 3, ["billing"], b"billing"])
    def test_non_text_alias_is_unknown(self, alias: Any) -> None:
        with pytest.raises(UnknownSystemError):
            SystemRegistry([BILLING]).get(alias)


@pytest.mark.parametrize(
    "url", ["https://billing.internal", "HTTP://127.0.0.1:8080/base", "http://[::1]:80"]
)
def test_usable_urls_are_accepted(url: str) -> None:
    assert SystemRegistry([{**BILLING, "url": url}]).get("billing")["url"] == url


def test_api_url_is_a_known_key(
    write_toml: Callable[..., Path], caplog: pytest.LogCaptureFixture
) -> None:
    path = write_toml(entry(api_url="https://billing.internal/api/v2") + entry(alias="crm"))
    with caplog.at_level(logging.WARNING, logger="trevix.auth.registry"):
        registry = SystemRegistry.from_file(path)
    assert caplog.records == []  # not taken for a typo
    assert registry.get("billing")["api_url"] == "https://billing.internal/api/v2"
    assert "api_url" not in registry.get("crm")  # optional
    with pytest.raises(RegistryError, match=r"records\[0\].*api_url 'ftp://x'"):
        SystemRegistry([{**BILLING, "api_url": "ftp://x"}])


def test_an_unknown_key_is_one_warning_naming_file_system_and_key(
    write_toml: Callable[..., Path], caplog: pytest.LogCaptureFixture
) -> None:
    path = write_toml(entry(timeout=5) + entry(alias="crm"))
    with caplog.at_level(logging.WARNING, logger="trevix.auth.registry"):
        registry = SystemRegistry.from_file(path)
    assert registry.get("billing")["timeout"] == 5  # kept, not an error
    assert [r.getMessage() for r in caplog.records] == [
        f"{path}: systems[0] (alias 'billing'): unknown key 'timeout' "
        "(kept in the record, not used by trevix)"
    ]
