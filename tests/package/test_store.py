"""CredentialStore: the credential document on disk, its modes, durability and concurrency."""

from __future__ import annotations

import errno
import fcntl
import json
import logging
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import traceback
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest

import trevix
import trevix.auth.store as store_module
from trevix.auth import CredentialStore, CredentialStoreError
from trevix.auth.exceptions import AuthError
from trevix_fakes import TokenServer, run_threads

SESSION = "SESSION-SECRET-7f3a9c"
JWT = "eyJhbGciOiJIUzI1NiJ9.JWT-SECRET-payload.sig"
FAR = "2099-01-01T00:00:00+00:00"
SRC = str(Path(trevix.__file__).resolve().parents[1])


@pytest.fixture
def home(tmp_path: Path) -> Path:
    return tmp_path / "home"


@pytest.fixture
def store(home: Path) -> CredentialStore:
    return CredentialStore(home)


@pytest.fixture
def logged_in(store: CredentialStore) -> CredentialStore:
    store.save_session(SESSION, FAR)
    return store


@pytest.fixture
def umask() -> Iterator[Any]:
    """Set a umask for the test; the old one is restored afterwards."""
    old = os.umask(0o022)
    os.umask(old)
    try:
        yield os.umask
    finally:
        os.umask(old)


def run_python(code: str, *args: str, **kwargs: Any) -> subprocess.CompletedProcess[str]:
    """Run ``code`` in a fresh interpreter that imports trevix from this tree."""
    env = dict(os.environ, PYTHONPATH=SRC)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
        **kwargs,
    )


def spawn_python(code: str, *args: str) -> subprocess.Popen[str]:
    env = dict(os.environ, PYTHONPATH=SRC)
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def on_disk(store: CredentialStore) -> Any:
    return json.loads(store.path.read_text(encoding="utf-8"))


def leftovers(home: Path) -> list[str]:
    return sorted(n for n in os.listdir(home) if n not in ("credentials.json", ".store.lock"))


# ------------------------------------------------------------ home directory


class TestHome:
    def test_trevix_home_from_environment(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("TREVIX_HOME", str(tmp_path / "env-home"))
        store = CredentialStore()
        assert store.base_dir == tmp_path / "env-home"
        assert store.base_dir.is_dir()

    @pytest.mark.parametrize("env", [None, ""])
    def test_default_is_dot_trevix_in_user_home(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, env: Any
    ) -> None:
        monkeypatch.setenv("HOME", str(tmp_path))
        if env is None:
            monkeypatch.delenv("TREVIX_HOME", raising=False)
        else:
            monkeypatch.setenv("TREVIX_HOME", env)
        assert CredentialStore().base_dir == tmp_path / ".trevix"

    @pytest.mark.parametrize("mask", [0o000, 0o022, 0o277])
    def test_created_home_is_0700_whatever_the_umask(
        self, tmp_path: Path, umask: Any, mask: int
    ) -> None:
        umask(mask)
        store = CredentialStore(tmp_path / "a" / "b" / "home")
        assert store.base_dir.stat().st_mode & 0o777 == 0o700

    def test_base_dir_text_becomes_an_absolute_path(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.chdir(tmp_path)
        store = CredentialStore("rel")
        assert isinstance(store.base_dir, Path)
        assert store.base_dir == tmp_path / "rel"

    def test_home_that_is_a_file_is_refused(self, tmp_path: Path) -> None:
        (tmp_path / "home").write_text("")
        with pytest.raises(CredentialStoreError, match=re.escape(str(tmp_path / "home"))):
            CredentialStore(tmp_path / "home")

    def test_repr_and_path(self, store: CredentialStore, home: Path) -> None:
        assert store.path == home / "credentials.json"
        assert repr(store) == f"CredentialStore(base_dir={str(home)!r})"


# ------------------------------------------------------ what the token manager relies on


class TestTokenManagerUse:
    def test_nothing_stored_loads_as_none(self, store: CredentialStore) -> None:
        assert store.load() is None

    def test_lock_file_can_be_created_in_base_dir(self, store: CredentialStore) -> None:
        lock_path = store.base_dir / (".lock_" + "billing")
        with open(lock_path, "a+") as fp:
            fcntl.flock(fp, fcntl.LOCK_EX)
            fcntl.flock(fp, fcntl.LOCK_UN)
        assert lock_path.exists()

    @pytest.mark.parametrize("expires_in", [7200, 86400, 1, 0, -30, 1.5, 0.25, 299.999])
    def test_save_token_then_load_shows_the_record(
        self, logged_in: CredentialStore, expires_in: float
    ) -> None:
        before = datetime.now(timezone.utc)
        assert logged_in.save_token("billing", JWT, expires_in) is True
        after = datetime.now(timezone.utc)
        record = logged_in.load()["tokens"]["billing"]  # type: ignore[index]
        assert type(record) is dict
        assert set(record) == {"jwt", "expires_at"}
        assert record["jwt"] == JWT
        assert record["expires_at"].endswith("+00:00")
        expires_at = datetime.fromisoformat(record["expires_at"])
        delta = timedelta(seconds=expires_in)
        assert before + delta <= expires_at <= after + delta

    def test_save_token_keeps_the_rest_of_the_document(self, logged_in: CredentialStore) -> None:
        doc = on_disk(logged_in)
        doc["settings"] = {"theme": "dark"}
        logged_in.path.write_text(json.dumps(doc))
        logged_in.save_token("a", "jwt-a", 60)
        logged_in.save_token("b", "jwt-b", 60)
        logged_in.save_token("a", "jwt-a2", 60)
        doc = logged_in.load()
        assert doc is not None
        assert doc["session_id"] == SESSION and doc["session_expires_at"] == FAR
        assert doc["settings"] == {"theme": "dark"}
        assert {k: v["jwt"] for k, v in doc["tokens"].items()} == {"a": "jwt-a2", "b": "jwt-b"}

    def test_save_by_another_process_is_seen_by_next_load(self, logged_in: CredentialStore) -> None:
        logged_in.save_token("a", "old", 60)
        assert logged_in.load()["tokens"]["a"]["jwt"] == "old"  # type: ignore[index]
        run_python(
            """
            import sys
            from trevix.auth import CredentialStore
            CredentialStore(sys.argv[1]).save_token("a", "new", 60)
            """,
            str(logged_in.base_dir),
        )
        assert logged_in.load()["tokens"]["a"]["jwt"] == "new"  # type: ignore[index]

    @pytest.mark.parametrize("same_mtime", [False, True], ids=["fresh-mtime", "copied-mtime"])
    def test_every_save_by_another_instance_is_seen(
        self, logged_in: CredentialStore, same_mtime: bool
    ) -> None:
        # Same-sized documents in quick succession: the file system hands the freed
        # inode number of a replaced file to the next file, and timestamps may be
        # equal (coarse clocks, or tools that copy them as rsync -t does).
        other = CredentialStore(logged_in.base_dir)
        stamp = logged_in.path.stat().st_mtime_ns
        for i in range(25):
            for jwt in (f"jwt-{i:06d}-x", f"jwt-{i:06d}-y"):  # two saves between loads
                other.save_token("a", jwt, 0)
                if same_mtime:
                    os.utime(logged_in.path, ns=(stamp, stamp))
            doc = logged_in.load()
            assert doc is not None and doc["tokens"]["a"]["jwt"] == jwt

    def test_in_place_edit_is_seen(self, logged_in: CredentialStore) -> None:
        logged_in.load()
        with open(logged_in.path, "r+", encoding="utf-8") as fp:
            doc = json.load(fp)
            doc["session_id"] = "edited-" + SESSION
            fp.seek(0)
            fp.truncate()
            json.dump(doc, fp)
        assert logged_in.load()["session_id"] == "edited-" + SESSION  # type: ignore[index]

    def test_deleted_file_loads_as_none(self, logged_in: CredentialStore) -> None:
        assert logged_in.load()
        logged_in.path.unlink()
        assert logged_in.load() is None


class TestLoadedDocumentsAreIndependent:
    @pytest.mark.parametrize(
        "mutate",
        [
            lambda d: d.pop("tokens"),
            lambda d: d["tokens"].clear(),
            lambda d: d["tokens"]["a"].update(jwt="forged"),
            lambda d: d.update(session_id="forged"),
            lambda d: d["extra"]["items"].append(4),
        ],
        ids=["pop-tokens", "clear-tokens", "change-record", "change-session", "nested-extra"],
    )
    def test_mutating_a_loaded_document_changes_nothing(
        self, logged_in: CredentialStore, mutate: Any
    ) -> None:
        doc = on_disk(logged_in)
        doc["extra"] = {"items": [1, 2, 3]}
        logged_in.path.write_text(json.dumps(doc))
        logged_in.save_token("a", JWT, 60)
        expected = logged_in.load()
        mutate(logged_in.load())
        assert logged_in.load() == expected
        # and a later save writes what is on disk, not the mutated copy
        logged_in.save_token("b", "jwt-b", 60)
        doc = on_disk(logged_in)
        assert doc["tokens"]["a"]["jwt"] == JWT and doc["session_id"] == SESSION
        assert doc["extra"] == {"items": [1, 2, 3]}

    @pytest.mark.parametrize(
        "mutate",
        [
            lambda d: d.pop("tokens"),
            lambda d: d["tokens"].clear(),
            lambda d: d["tokens"]["a"].update(jwt="forged"),
            lambda d: d["tokens"]["b"].pop("expires_at"),
            lambda d: d.update(session_id="forged"),
        ],
        ids=[
            "pop-tokens",
            "clear-tokens",
            "change-record",
            "change-other-record",
            "change-session",
        ],
    )
    def test_mutating_a_loaded_flat_document_changes_nothing(
        self, logged_in: CredentialStore, mutate: Any
    ) -> None:
        # documents of strings only take the store's cheap copy rather than deepcopy
        logged_in.save_token("a", JWT, 60)
        logged_in.save_token("b", "jwt-b", 60)
        expected = logged_in.load()
        mutate(logged_in.load())
        assert logged_in.load() == expected


class TestFileIdentity:
    """The cache check's file identity is exactly os.stat's, errors included."""

    @staticmethod
    def stat_identity(path: Any) -> tuple:
        st = os.stat(path)
        return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)

    @pytest.mark.parametrize(
        "mtime_ns",
        [None, 0, -(10**18) - 7, 10**19 + 123],
        ids=["now", "epoch", "before-epoch", "beyond-int64-ns"],
    )
    def test_matches_os_stat(self, tmp_path: Path, mtime_ns: Any) -> None:
        path = tmp_path / "f"
        path.write_bytes(b"12345")
        if mtime_ns is not None:
            os.utime(path, ns=(0, mtime_ns))
        link = tmp_path / "link"
        link.symlink_to(path)
        for arg in (str(path), path, os.fsencode(path), str(link), str(tmp_path)):
            assert store_module._path_identity(arg) == self.stat_identity(arg)

    @pytest.mark.parametrize(
        ("make", "error"),
        [
            (lambda d: str(d / "missing"), FileNotFoundError),
            (lambda d: str(d / "file" / "below"), NotADirectoryError),
            (lambda d: str(d / "nul\0byte"), ValueError),
            (lambda d: [str(d)], TypeError),
        ],
        ids=["missing", "not-a-directory", "nul", "not-a-path"],
    )
    def test_errors_are_os_stats(self, tmp_path: Path, make: Any, error: type) -> None:
        (tmp_path / "file").write_bytes(b"")
        arg = make(tmp_path)
        with pytest.raises(error) as ours:
            store_module._path_identity(arg)
        with pytest.raises(error) as theirs:
            os.stat(arg)
        if isinstance(ours.value, OSError):
            assert (ours.value.errno, ours.value.filename) == (
                theirs.value.errno,
                theirs.value.filename,
            )

    @pytest.mark.skipif(os.name != "posix", reason="the helper is built on POSIX")
    def test_posix_builds_use_the_helper(self) -> None:
        assert store_module._path_identity.__module__ == "trevix.auth._fileid"


# ----------------------------------------------------------- session / logout


class TestSession:
    @pytest.mark.parametrize(
        ("given", "stored"),
        [
            ("2030-01-02T03:04:05+00:00", "2030-01-02T03:04:05+00:00"),
            ("2030-01-02T03:04:05Z", "2030-01-02T03:04:05+00:00"),
            ("2030-01-02T03:04:05", "2030-01-02T03:04:05+00:00"),
            ("2030-01-02T05:04:05.250000+02:00", "2030-01-02T03:04:05.250000+00:00"),
            (datetime(2030, 1, 2, 3, 4, 5), "2030-01-02T03:04:05+00:00"),
            (
                datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=-5))),
                "2030-01-02T08:04:05+00:00",
            ),
        ],
    )
    def test_expiry_is_stored_as_utc_iso_text(
        self, store: CredentialStore, given: Any, stored: str
    ) -> None:
        store.save_session(SESSION, given)
        doc = store.load()
        assert doc == {"session_id": SESSION, "session_expires_at": stored}
        assert datetime.fromisoformat(stored).utcoffset() == timedelta(0)

    @pytest.mark.parametrize(
        ("session_id", "expires_at", "error"),
        [
            ("", FAR, ValueError),
            (None, FAR, TypeError),
            (b"bytes", FAR, TypeError),
            (SESSION, "tomorrow", ValueError),
            (SESSION, 1893456000, TypeError),
            (SESSION, None, TypeError),
        ],
    )
    def test_bad_arguments_write_nothing(
        self, store: CredentialStore, session_id: Any, expires_at: Any, error: type
    ) -> None:
        with pytest.raises(error):
            store.save_session(session_id, expires_at)
        assert store.load() is None

    def test_same_session_keeps_tokens_new_session_drops_them(
        self, logged_in: CredentialStore
    ) -> None:
        logged_in.save_token("a", JWT, 60)
        logged_in.save_session(SESSION, "2098-01-01T00:00:00+00:00")
        assert logged_in.load()["tokens"]["a"]["jwt"] == JWT  # type: ignore[index]
        logged_in.save_session("another-session", FAR)
        doc = logged_in.load()
        assert doc == {"session_id": "another-session", "session_expires_at": FAR}

    def test_clear_removes_session_and_tokens(self, logged_in: CredentialStore) -> None:
        logged_in.save_token("a", JWT, 60)
        logged_in.clear()
        assert logged_in.load() is None
        assert not logged_in.path.exists()
        logged_in.clear()  # nothing stored: still fine
        assert logged_in.load() is None

    def test_clear_keeps_other_keys(self, logged_in: CredentialStore) -> None:
        doc = on_disk(logged_in)
        doc["settings"] = {"theme": "dark"}
        logged_in.path.write_text(json.dumps(doc))
        logged_in.save_token("a", JWT, 60)
        logged_in.clear()
        assert logged_in.load() == {"settings": {"theme": "dark"}}


class TestLogoutRace:
    @pytest.mark.parametrize(
        "document",
        [None, {}, {"session_id": "", "session_expires_at": FAR}, {"tokens": {}}],
        ids=["no-file", "empty", "empty-session", "tokens-only"],
    )
    def test_token_is_not_written_without_session(
        self, store: CredentialStore, document: Any
    ) -> None:
        if document is not None:
            store.path.write_text(json.dumps(document))
        assert store.save_token("a", JWT, 60) is False
        assert store.load() == document
        if document is None:
            assert not store.path.exists()

    def test_logout_by_another_process_during_fetch_is_not_undone(
        self, logged_in: CredentialStore
    ) -> None:
        # The token manager read the session (warming this instance's cache), then
        # the user logged out from another terminal before the fetch came back.
        assert logged_in.load()["session_id"] == SESSION  # type: ignore[index]
        logged_in.save_token("a", "old", 60)
        run_python(
            """
            import sys
            from trevix.auth import CredentialStore
            CredentialStore(sys.argv[1]).clear()
            """,
            str(logged_in.base_dir),
        )
        assert logged_in.save_token("b", JWT, 60) is False
        assert logged_in.load() is None
        assert not logged_in.path.exists()


# ------------------------------------------------------------ argument checks


@pytest.mark.parametrize(
    ("system_key", "jwt", "expires_in", "error"),
    [
        (None, JWT, 60, TypeError),
        ("", JWT, 60, ValueError),
        ("a", None, 60, TypeError),
        ("a", "", 60, ValueError),
        ("a", JWT.encode(), 60, TypeError),
        ("a", JWT, "60", TypeError),
        ("a", JWT, None, TypeError),
        ("a", JWT, True, TypeError),
        ("a", JWT, float("nan"), ValueError),
        ("a", JWT, float("inf"), ValueError),
        ("a", JWT, 10**12, ValueError),
    ],
)
def test_save_token_refuses_bad_arguments(
    logged_in: CredentialStore, system_key: Any, jwt: Any, expires_in: Any, error: type
) -> None:
    before = logged_in.path.read_bytes()
    with pytest.raises(error) as info:
        logged_in.save_token(system_key, jwt, expires_in)
    assert "JWT-SECRET" not in str(info.value)
    assert logged_in.path.read_bytes() == before


# ------------------------------------------------------------------- modes


class TestModes:
    @pytest.mark.parametrize("mask", [0o000, 0o022])
    def test_files_are_private_under_a_loose_umask(
        self, tmp_path: Path, umask: Any, mask: int
    ) -> None:
        umask(mask)
        store = CredentialStore(tmp_path / "home")
        store.save_session(SESSION, FAR)
        store.save_token("a", JWT, 60)
        assert store.base_dir.stat().st_mode & 0o777 == 0o700
        assert store.path.stat().st_mode & 0o777 == 0o600
        assert (store.base_dir / ".store.lock").stat().st_mode & 0o777 == 0o600

    def test_loose_existing_file_becomes_0600_on_save(self, logged_in: CredentialStore) -> None:
        os.chmod(logged_in.path, 0o644)
        logged_in.save_token("a", JWT, 60)
        assert logged_in.path.stat().st_mode & 0o777 == 0o600


# ---------------------------------------------------------- corrupt / unreadable

CORRUPT = {
    "truncated": b'{"session_id": "SESSION-SECRET-7f3a9c", "tok',
    "empty": b"",
    "not-utf8": b'{"session_id": "\xff\xfe"}',
    "array": b"[1, 2, 3]",
    "nested-500-deep": b'{"session_id": "s", "x": ' + b"[" * 500 + b"]" * 500 + b"}",
    "nested-5000-deep": b"[" * 5000 + b"]" * 5000,
    "number-too-long": b'{"session_id": "s", "n": ' + b"9" * 5000 + b"}",
}


class TestCorruptFile:
    ASIDE = re.compile(r"credentials\.json\.corrupt-\d{8}T\d{6}\.\d{6}Z(-\d+)?")

    @pytest.mark.parametrize("content", CORRUPT.values(), ids=list(CORRUPT))
    def test_moved_aside_with_warning_then_usable(
        self, store: CredentialStore, caplog: pytest.LogCaptureFixture, content: bytes
    ) -> None:
        store.path.write_bytes(content)
        with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
            assert store.load() is None
        aside = leftovers(store.base_dir)
        assert len(aside) == 1 and self.ASIDE.fullmatch(aside[0])
        assert (store.base_dir / aside[0]).read_bytes() == content
        assert not store.path.exists()
        [record] = [r for r in caplog.records if r.name == "trevix.auth.store"]
        assert record.levelno == logging.WARNING
        assert str(store.path) in record.getMessage()
        assert str(store.base_dir / aside[0]) in record.getMessage()
        assert "SESSION-SECRET" not in record.getMessage()
        # usable again
        store.save_session(SESSION, FAR)
        assert store.save_token("a", JWT, 60)
        assert store.load()["tokens"]["a"]["jwt"] == JWT  # type: ignore[index]

    @pytest.mark.parametrize("content", [CORRUPT["truncated"], CORRUPT["array"]])
    def test_a_file_that_cannot_be_moved_aside_is_named_as_corrupt(
        self, store: CredentialStore, content: bytes
    ) -> None:
        # The store lock cannot be taken (as in a read-only home): say what is wrong.
        (store.base_dir / ".store.lock").mkdir()
        store.path.write_bytes(content)
        with pytest.raises(CredentialStoreError) as info:
            store.load()
        message = str(info.value)
        assert message.startswith(f"credentials file {store.path} is corrupt (")
        assert message.endswith(
            f"and could not be moved aside: cannot lock {store.base_dir / '.store.lock'}: "
            "it is a directory, not a regular file"
        )
        assert "SESSION-SECRET" not in message
        assert store.path.read_bytes() == content and leftovers(store.base_dir) == []

    def test_the_decoders_reason_reads_as_one_sentence(
        self, store: CredentialStore, caplog: pytest.LogCaptureFixture
    ) -> None:
        store.path.write_bytes(CORRUPT["truncated"])
        with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
            store.load()
        [message] = [r.getMessage() for r in caplog.records if r.name == "trevix.auth.store"]
        assert "(Unterminated string starting at: line 1 column 41)" in message, message

    def test_two_corruptions_keep_two_files(
        self, store: CredentialStore, caplog: pytest.LogCaptureFixture
    ) -> None:
        for content in (b"{one", b"{two"):
            store.path.write_bytes(content)
            with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
                assert store.load() is None
        kept = {(store.base_dir / n).read_bytes() for n in leftovers(store.base_dir)}
        assert kept == {b"{one", b"{two"}

    @pytest.mark.parametrize("operation", ["save_session", "save_token", "clear"])
    def test_writers_move_it_aside_too(
        self, store: CredentialStore, caplog: pytest.LogCaptureFixture, operation: str
    ) -> None:
        store.path.write_bytes(b"{torn")
        with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
            if operation == "save_session":
                store.save_session(SESSION, FAR)
            elif operation == "save_token":
                assert store.save_token("a", JWT, 60) is False
            else:
                store.clear()
        [aside] = leftovers(store.base_dir)
        assert (store.base_dir / aside).read_bytes() == b"{torn"
        assert any(r.levelno == logging.WARNING for r in caplog.records)
        expected = (
            {"session_id": SESSION, "session_expires_at": FAR}
            if operation == "save_session"
            else None
        )
        assert store.load() == expected


class _AnyRecord:
    def __eq__(self, other: object) -> bool:
        return isinstance(other, dict) and other.get("jwt") == JWT


ANY_RECORD = _AnyRecord()


class TestRepairedDocument:
    """A readable document keeps what can be used; the rest is left out, with one warning."""

    GOOD = {"jwt": JWT, "expires_at": FAR}

    @pytest.mark.parametrize(
        ("content", "expected", "warned"),
        [
            (
                b"\xef\xbb\xbf"
                + json.dumps({"session_id": SESSION, "session_expires_at": FAR}).encode(),
                {"session_id": SESSION, "session_expires_at": FAR},
                None,
            ),
            (
                json.dumps(
                    {
                        "session_id": SESSION,
                        "session_expires_at": FAR,
                        "tokens": {"bad": None, "good": GOOD},
                    }
                ).encode(),
                {"session_id": SESSION, "session_expires_at": FAR, "tokens": {"good": GOOD}},
                "'bad'",
            ),
            (
                json.dumps(
                    {
                        "session_id": SESSION,
                        "session_expires_at": FAR,
                        "tokens": {
                            "n": {"jwt": 5, "expires_at": FAR},
                            "e": {"jwt": "j", "expires_at": 5},
                            "good": GOOD,
                        },
                    }
                ).encode(),
                {"session_id": SESSION, "session_expires_at": FAR, "tokens": {"good": GOOD}},
                "'n', 'e'",
            ),
            (
                json.dumps(
                    {"session_id": SESSION, "session_expires_at": FAR, "tokens": []}
                ).encode(),
                {"session_id": SESSION, "session_expires_at": FAR},
                '"tokens" is an array',
            ),
            (
                json.dumps(
                    {"session_id": SESSION, "tokens": {"good": GOOD}, "settings": 1}
                ).encode(),
                {"settings": 1},
                '"session_expires_at" is missing',
            ),
            (
                json.dumps({"session_id": SESSION, "session_expires_at": "soon"}).encode(),
                {},
                '"session_expires_at" is not an ISO 8601 date and time',
            ),
            (
                json.dumps({"session_id": 7, "session_expires_at": FAR}).encode(),
                {},
                '"session_id" is a number',
            ),
        ],
        ids=[
            "bom",
            "null-record",
            "non-text-fields",
            "tokens-array",
            "no-session-expiry",
            "unparsable-expiry",
            "session-id-number",
        ],
    )
    def test_unusable_parts_are_left_out_once_and_dropped_by_the_next_write(
        self,
        store: CredentialStore,
        caplog: pytest.LogCaptureFixture,
        content: bytes,
        expected: Any,
        warned: Any,
    ) -> None:
        store.path.write_bytes(content)
        with caplog.at_level(logging.WARNING, logger="trevix.auth.store"):
            for _ in range(3):
                assert store.load() == expected
        messages = [r.getMessage() for r in caplog.records if r.name == "trevix.auth.store"]
        if warned is None:
            assert messages == []
        else:
            [message] = messages  # once, not at every load
            assert message.startswith(f"credentials file {store.path}: ") and warned in message
            assert "SESSION-SECRET" not in message and "JWT-SECRET" not in message
        assert leftovers(store.base_dir) == []  # nothing was moved aside
        # the next write keeps what was kept, and only that
        if expected.get("session_id"):
            assert store.save_token("other", JWT, 60) is True
            expected = {**expected, "tokens": {**expected.get("tokens", {}), "other": ANY_RECORD}}
        else:
            assert (
                store.save_token("other", JWT, 60) is False
            )  # no usable session: nothing to save for
            store.save_session(SESSION, FAR)
            expected = {**expected, "session_id": SESSION, "session_expires_at": FAR}
        assert on_disk(store) == expected
        assert not store.path.read_bytes().startswith(b"\xef\xbb\xbf")


def test_good_document_saved_meanwhile_is_not_moved_aside(
    logged_in: CredentialStore, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    """A reader finds the file corrupt; before it can move it aside, a writer has
    replaced it with a good document: that one must be kept and returned."""
    good = logged_in.path.read_bytes()
    logged_in.path.write_bytes(b"{torn")
    waiting = threading.Event()
    real_enter = store_module._StoreLock.__enter__

    def enter(self: Any) -> None:
        waiting.set()
        real_enter(self)

    monkeypatch.setattr(store_module._StoreLock, "__enter__", enter)
    result: list[Any] = []
    with open(logged_in.base_dir / ".store.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # we are the writer now
        reader = threading.Thread(target=lambda: result.append(logged_in.load()))
        reader.start()
        assert waiting.wait(30)
        tmp = logged_in.base_dir / "incoming"
        tmp.write_bytes(good)
        os.replace(tmp, logged_in.path)
        fcntl.flock(lock, fcntl.LOCK_UN)
    reader.join()
    assert result == [json.loads(good)]
    assert logged_in.path.read_bytes() == good
    assert leftovers(logged_in.base_dir) == []
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_unreadable_file_raises_error_naming_it(store: CredentialStore) -> None:
    store.path.mkdir()  # reading a directory fails with EISDIR, also for root
    for call in (
        store.load,
        lambda: store.save_session(SESSION, FAR),
        lambda: store.save_token("a", JWT, 1),
    ):
        with pytest.raises(CredentialStoreError) as info:
            call()
        assert str(store.path) in str(info.value)
        assert info.value.path == store.path
        assert isinstance(info.value, AuthError)
        assert isinstance(info.value.__cause__, OSError)


# ------------------------------------------------------------- durability


def test_failed_write_keeps_old_document_and_no_temporary(
    logged_in: CredentialStore, monkeypatch: pytest.MonkeyPatch
) -> None:
    logged_in.save_token("a", "old", 60)
    before = logged_in.path.read_bytes()

    def no_space(src: Any, dst: Any) -> None:
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "replace", no_space)
    with pytest.raises(CredentialStoreError, match="No space left") as info:
        logged_in.save_token("a", JWT, 60)
    monkeypatch.undo()
    assert "JWT-SECRET" not in str(info.value)
    assert logged_in.path.read_bytes() == before
    assert leftovers(logged_in.base_dir) == []
    assert logged_in.load()["tokens"]["a"]["jwt"] == "old"  # type: ignore[index]


def test_writer_killed_in_the_middle_of_a_write(logged_in: CredentialStore) -> None:
    """A writer killed after writing half the new document leaves the old one in place."""
    logged_in.save_token("a", "old", 60)
    before = logged_in.path.read_bytes()
    proc = spawn_python(
        """
        import os, sys, time
        from trevix.auth import CredentialStore
        real_write = os.write
        def half_write(fd, data):
            n = real_write(fd, bytes(data[: len(data) // 2]))
            print("HALF", flush=True)
            time.sleep(60)
            return n
        os.write = half_write
        CredentialStore(sys.argv[1]).save_token("a", "new-" + "x" * 4000, 60)
        """,
        str(logged_in.base_dir),
    )
    try:
        assert proc.stdout is not None
        assert proc.stdout.readline().strip() == "HALF"
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.communicate()
    assert proc.returncode == -signal.SIGKILL
    [torn] = leftovers(logged_in.base_dir)  # the half-written temporary
    assert torn.endswith(".tmp")
    assert logged_in.path.read_bytes() == before
    assert logged_in.load()["tokens"]["a"]["jwt"] == "old"  # type: ignore[index]
    # the lock died with the writer, and the next save cleans up
    assert logged_in.save_token("b", JWT, 60)
    assert leftovers(logged_in.base_dir) == []


WRITER = """
import sys
from trevix.auth import CredentialStore
store = CredentialStore(sys.argv[1])
prefix, count = sys.argv[2], int(sys.argv[3])
for i in range(count):
    store.save_token(f"{prefix}-{i}", f"jwt-{prefix}-{i}-" + "x" * 300, 3600)
    print(i, flush=True)
"""


def test_sigkill_during_saves_leaves_every_completed_save(logged_in: CredentialStore) -> None:
    for round_ in range(3):
        proc = spawn_python(WRITER, str(logged_in.base_dir), f"r{round_}", "100000")
        done = -1
        try:
            assert proc.stdout is not None
            for _ in range(40 + 20 * round_):
                done = int(proc.stdout.readline())
            os.kill(proc.pid, signal.SIGKILL)
        finally:
            proc.communicate()
        doc = logged_in.load()
        assert doc is not None and doc["session_id"] == SESSION
        for i in range(done + 1):
            assert doc["tokens"][f"r{round_}-{i}"]["jwt"].startswith(f"jwt-r{round_}-{i}-")
        assert not [n for n in leftovers(logged_in.base_dir) if "corrupt" in n]
        json.loads(logged_in.path.read_bytes())


# ------------------------------------------------------------- concurrency


def test_concurrent_processes_lose_no_save(logged_in: CredentialStore) -> None:
    procs = [spawn_python(WRITER, str(logged_in.base_dir), f"p{n}", "40") for n in range(4)]
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
    tokens = logged_in.load()["tokens"]  # type: ignore[index]
    expected = {f"p{n}-{i}" for n in range(4) for i in range(40)}
    assert set(tokens) == expected
    for key, record in tokens.items():
        assert record["jwt"].startswith(f"jwt-{key}-")


@pytest.mark.thread_sensitive
@pytest.mark.parametrize("shared", [True, False], ids=["one-instance", "instance-per-thread"])
def test_concurrent_threads_lose_no_save(logged_in: CredentialStore, shared: bool) -> None:
    errors: list[BaseException] = []

    def work(n: int) -> None:
        store = logged_in if shared else CredentialStore(logged_in.base_dir)
        try:
            for i in range(25):
                store.save_token(f"t{n}-{i}", f"jwt-{n}-{i}", 60)
                assert store.load() is not None
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    run_threads([threading.Thread(target=work, args=(n,)) for n in range(6)])
    assert errors == []
    assert set(logged_in.load()["tokens"]) == {f"t{n}-{i}" for n in range(6) for i in range(25)}  # type: ignore[index]


# ------------------------------------------------------------------ secrets


def test_no_secret_in_logs_errors_or_repr(
    home: Path, caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    texts: list[str] = []

    def capture(call: Any) -> None:
        try:
            call()
        except Exception as exc:
            texts.append(repr(exc))
            texts.extend(traceback.format_exception(type(exc), exc, exc.__traceback__))

    with caplog.at_level(logging.DEBUG):
        store = CredentialStore(home)
        texts.append(repr(store))
        store.save_token("a", JWT, 60)  # no session: skipped
        store.save_session(SESSION, FAR)
        store.save_token("a", JWT, 60)
        store.load()
        # bad arguments
        capture(lambda: store.save_token("a", JWT, float("nan")))
        capture(lambda: store.save_token("a", JWT, "60"))
        capture(lambda: store.save_token(None, JWT, 60))
        capture(lambda: store.save_session(SESSION, "not a date " + SESSION))
        capture(lambda: store.save_session(SESSION.encode(), FAR))
        # a failing write
        monkeypatch.setattr(
            os, "fsync", lambda fd: (_ for _ in ()).throw(OSError(errno.EIO, "I/O error"))
        )
        capture(lambda: store.save_token("a", JWT, 60))
        monkeypatch.undo()
        # a corrupt file holding both secrets, then an unreadable one
        store.path.write_text(f'{{"session_id": "{SESSION}", "tokens": {{"a": {{"jwt": "{JWT}"')
        capture(store.load)
        store.path.write_bytes(b'{"session_id": "' + SESSION.encode() + b'\xff"}')
        capture(store.load)
        store.path.mkdir()
        capture(store.load)
        texts.append(repr(store))
    texts.extend(r.getMessage() for r in caplog.records)
    texts.extend(logging.Formatter().format(r) for r in caplog.records)
    assert len(texts) > 10
    for text in texts:
        assert "SESSION-SECRET" not in text
        assert "JWT-SECRET" not in text


# ------------------------------------------- together with the native token manager


def test_token_manager_over_the_real_store_and_registry(
    logged_in: CredentialStore, token_server: TokenServer
) -> None:
    core = pytest.importorskip("trevix.auth.core.token_manager")
    from trevix.auth import SystemRegistry

    token_server.reply("/auth/token", body=lambda n: {"jwt": f"jwt-{n}", "expires_in": 3600})

    (logged_in.base_dir / "systems.toml").write_text(
        f'[[systems]]\nalias = "billing"\nsystem_key = "billing-prod"\n'
        f'url = "{token_server.url}"\ntoken_endpoint = "/auth/token"\n'
    )
    registry = SystemRegistry.from_file(logged_in.base_dir / "systems.toml")
    tm = core.TokenManager(logged_in, registry)
    assert tm.get_token("billing") == "jwt-1"
    assert tm.get_token("billing") == "jwt-1"
    assert [(r.path, r.body) for r in token_server.requests] == [
        ("/auth/token", {"session_id": SESSION})
    ]
    assert (logged_in.base_dir / ".lock_billing-prod").exists()
    # another process finds the stored token without asking the backend
    out = run_python(
        """
        import sys
        from trevix.auth import CredentialStore, SystemRegistry
        from trevix.auth.core.token_manager import TokenManager
        store = CredentialStore(sys.argv[1])
        print(TokenManager(store, SystemRegistry.from_file(store.base_dir / "systems.toml")).get_token("billing"))
        """,
        str(logged_in.base_dir),
    ).stdout
    assert out.strip() == "jwt-1"
    assert token_server.count() == 1
    # a forced refresh is saved and seen; after logout the manager asks for a login
    tm.refresh_token("billing")
    assert logged_in.load()["tokens"]["billing-prod"]["jwt"] == "jwt-2"  # type: ignore[index]
    logged_in.clear()
    from trevix.auth import NotAuthenticatedError

    with pytest.raises(NotAuthenticatedError):
        tm.get_token("billing")
