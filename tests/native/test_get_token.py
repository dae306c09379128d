"""TokenManager.get_token: cached retrieval under the per-system thread lock and lock file."""

from __future__ import annotations

import fcntl
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

import texts
from texts import NATIVE_NAME, TWIN_NAME
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_fakes import run_threads
from trevix_locks import lock_file_free, open_fds_to, thread_lock_free
from trevix_memory import (
    NO_USABLE_RECORD,
    MemoryRegistry,
    MemoryStore,
    make_session,
    token_record,
    unique_key,
    utc_in,
)
from trevix_modules import Collides
from trevix_paths import TWIN_DIR


def with_token(key: str, record: dict, session: bool = True) -> dict:
    doc = make_session() if session else {}
    doc["tokens"] = {key: record}
    return doc


def lock_files(directory: Path) -> list[str]:
    return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith(".lock_"))


# --------------------------------------------------------------------------- the four paths


def _subclass_store(ctx):
    ctx.store.__class__ = type("Other", (ctx.Store,), {"load": lambda self: ctx.other.doc})
    return "other"


def _base_class_load(ctx):
    ctx.Store.load = lambda self: ctx.other.doc
    return "other"


def _class_property(ctx):
    ctx.Manager._store = property(lambda self: ctx.other)
    return "other"


def _replaced_dict(ctx):
    ctx.tm.__dict__ = {"_store": ctx.other, "_registry": ctx.tm._registry}
    return "other"


def _instance_is_valid(ctx):
    ctx.tm._is_valid = lambda token_data: False
    return "fetched"


def _class_token_status(ctx):
    ctx.Manager.token_status = lambda self, token_data: "expired"
    return "fetched"


def _deleted_override(ctx):
    ctx.tm._is_valid = lambda token_data: False
    assert ctx.tm.get_token("mirel") == "fetched"
    del ctx.tm._is_valid
    return "first"


def plant(namespace: dict, name: str, action) -> None:
    # The key goes in ahead of the name itself, so that a lookup of the name compares it; it is
    # armed only afterwards, as the insertions compare keys too.
    held = {name: namespace.pop(name)} if name in namespace else {}
    key = Collides(name)
    namespace[key] = None
    namespace.update(held)
    key.action = action


def _load_rebound_during_lookup(ctx):
    # While the store's instance dict is searched for "load", Store.load is rebound, and the
    # old function loses its last owner. The host calls the old one this once.
    def rebind():
        ctx.Store.load = lambda self: ctx.other.doc
        assert ctx.Store.load  # read back: the class gets a new, valid version tag

    plant(ctx.store.__dict__, "load", rebind)
    assert ctx.outcome() == "first"
    return "other"


def _property_added_during_lookup(ctx):
    plant(
        ctx.tm.__dict__,
        "_store",
        lambda: setattr(ctx.Manager, "_store", property(lambda self: ctx.other)),
    )
    assert ctx.outcome() == "first"
    return "other"


def _override_added_during_lookup(ctx):
    plant(
        ctx.tm.__dict__,
        "_is_valid",
        lambda: setattr(ctx.Manager, "_is_valid", lambda self, token_data: False),
    )
    assert ctx.outcome() == "first"
    return "fetched"


def _hidden_descriptor_on(ctx):
    class Hidden:
        """A non-data descriptor for _store, hidden by the instance's own _store."""

        def __get__(self, obj, objtype=None):
            return obj.other if obj is not None else self

    ctx.Hidden = Hidden
    ctx.Manager._store = Hidden()
    ctx.tm.other = ctx.other


def _descriptor_gains_set(ctx):
    # Python now takes the descriptor over the instance dict; only the descriptor's class changed.
    ctx.Hidden.__set__ = lambda self, obj, value: None
    return "other"


_descriptor_gains_set.prepare = _hidden_descriptor_on


def _manager_class_switched(ctx):
    ctx.tm.__class__ = type("Switched", (ctx.Manager,), {"_is_valid": lambda self, t: False})
    return "fetched"


def _manager_bases_swapped(ctx):
    base = type("Expiring", (ctx.TokenManager,), {"token_status": lambda self, t: "expired"})
    ctx.Manager.__bases__ = (base,)
    return "fetched"


def _module_class_patched(ctx):
    # A change to a class the manager's class derives from, not to that class itself.
    ctx.monkeypatch.setattr(ctx.TokenManager, "token_status", lambda self, t: "expired")
    return "fetched"


def _getattribute_on_the_class(ctx):
    # A lookup that runs Python code on every call.
    def getattribute(self, name):
        return ctx.other if name == "_store" else object.__getattribute__(self, name)

    ctx.Manager.__getattribute__ = getattribute
    return "other"


def _store_rebound_by_a_loop(ctx):
    # The interpreter's own (specialised) attribute store, not setattr().
    for store in [ctx.store] * 64 + [ctx.other]:
        ctx.tm._store = store
    return "other"


def _getattr_on_the_class(ctx):
    # Consulted only where the ordinary lookup fails: the instance's _store is gone.
    ctx.Manager.__getattr__ = lambda self, name: ctx.other if name == "_store" else None
    del ctx.tm._store
    return "other"


def _another_manager_has_is_valid(ctx):
    # The name is among the class's shared attribute names (from another instance) before this
    # instance has it.
    another = ctx.Manager(ctx.other, ctx.tm._registry)
    another._is_valid = lambda token_data: True
    ctx.another = another


def _is_valid_after_another_had_it(ctx):
    ctx.tm._is_valid = lambda token_data: False
    return "fetched"


_is_valid_after_another_had_it.prepare = _another_manager_has_is_valid


def _store_set_after_a_non_text_key(ctx):
    # A key other than a text moves the instance's attributes out of the class's shared layout.
    vars(ctx.tm)[0] = None
    vars(ctx.tm)["_store"] = ctx.other
    return "other"


def _store_rebound_after_many_attributes(ctx):
    # More attributes than the class's shared layout holds.
    for i in range(64):
        setattr(ctx.tm, f"extra_{i}", i)
    ctx.tm._store = ctx.other
    return "other"


# How the objects that get_token and check_token look things up on can change between two
# calls, by ordinary rebinding and by host code that runs in the middle of a lookup; each
# returns what the next calls must be based on.
LOOKUP_CHANGES = {
    "rebound _store": lambda ctx: setattr(ctx.tm, "_store", ctx.other) or "other",
    "_store rebound by a loop": _store_rebound_by_a_loop,
    "_store set in the instance dict": lambda ctx: vars(ctx.tm).update(_store=ctx.other) or "other",
    "store load on the instance": lambda ctx: (
        setattr(ctx.store, "load", lambda: ctx.other.doc) or "other"
    ),
    "store class switched": _subclass_store,
    "store class patched": _base_class_load,
    "_store property on the class": _class_property,
    "instance dict replaced": _replaced_dict,
    "_is_valid on the instance": _instance_is_valid,
    "token_status patched on the class": _class_token_status,
    "instance override deleted": _deleted_override,
    "load rebound during the lookup": _load_rebound_during_lookup,
    "_store property added during the lookup": _property_added_during_lookup,
    "_is_valid override added during the lookup": _override_added_during_lookup,
    "hidden descriptor gains __set__": _descriptor_gains_set,
    "manager __class__ assigned": _manager_class_switched,
    "manager __bases__ assigned": _manager_bases_swapped,
    "base class patched": _module_class_patched,
    "__getattribute__ on the class": _getattribute_on_the_class,
    "__getattr__ on the class": _getattr_on_the_class,
    "_is_valid on the instance after another had it": _is_valid_after_another_had_it,
    "_store set after a non-text key": _store_set_after_a_non_text_key,
    "_store rebound after many attributes": _store_rebound_after_many_attributes,
}


# PyTypeObject offsets (64-bit): tp_version_tag, and three fields to check the layout by.
REUSED_TAG_CHILD = r"""
import ctypes, importlib, json, sys
from datetime import datetime, timedelta, timezone

m = importlib.import_module(sys.argv[1])
FIELDS = {"basicsize": 32, "flags": 168, "dictoffset": 288, "version_tag": 384}
VALID_VERSION_TAG = 1 << 19


def field(cls, name, ctype):
    base = id(cls)
    layout = (ctypes.c_ssize_t.from_address(base + FIELDS["basicsize"]).value,
              ctypes.c_ulong.from_address(base + FIELDS["flags"]).value,
              ctypes.c_ssize_t.from_address(base + FIELDS["dictoffset"]).value)
    assert layout == (cls.__basicsize__, cls.__flags__, cls.__dictoffset__), "unknown type layout"
    return getattr(ctypes, ctype).from_address(base + FIELDS[name])


def doc(jwt, seconds):
    exp = (datetime.now(timezone.utc) + timedelta(seconds=seconds)).isoformat()
    return {"session_id": "s", "session_expires_at": exp, "tokens": {"k": {"jwt": jwt, "expires_at": exp}}}


class Store:
    def __init__(self, jwt, seconds):
        self.doc = doc(jwt, seconds)
        self.base_dir = "."

    def load(self):
        return self.doc


class Registry:
    def get(self, alias):
        return {"alias": alias, "system_key": "k", "url": "u", "token_endpoint": "/t"}


other = Store("other", 3600)
tm = m.TokenManager(Store("first", 7 * 86400), Registry())
before = [tm.get_token("m") for _ in range(3)]
assert all(tm.check_token("m")["expires_in"] > 86400 for _ in range(3))
tag = field(Store, "version_tag", "c_uint")
old = tag.value
assert old and Store.__flags__ & VALID_VERSION_TAG
Store.load = lambda self: other.doc  # the old load has no other owner now
sys._clear_type_cache()
tag.value = old
field(Store, "flags", "c_ulong").value |= VALID_VERSION_TAG
after = [tm.get_token("m") for _ in range(2)]
check = ["first" if tm.check_token("m")["expires_in"] > 86400 else "other" for _ in range(2)]
print(json.dumps({"before": before, "after": after, "check": check}))
"""

# Every type watcher slot of the interpreter taken before the module is imported: nothing about
# types can be remembered then, and every change must still be seen.
NO_TYPE_WATCHER_CHILD = r"""
import atexit, ctypes, importlib, json, pathlib, shutil, sys, tempfile
from datetime import datetime, timedelta, timezone

callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)
add_watcher = ctypes.pythonapi.PyType_AddWatcher
add_watcher.argtypes = [callback_type]
add_watcher.restype = ctypes.c_int
keep = callback_type(lambda t: 0)
taken = 0
while True:
    try:
        if add_watcher(keep) < 0:
            break
    except RuntimeError:  # the host's "no more type watcher IDs available"
        break
    taken += 1
assert taken, "no type watcher slot was free"
m = importlib.import_module(sys.argv[1])
exp = (datetime.now(timezone.utc) + timedelta(days=7)).isoformat()


class Store:
    base_dir = pathlib.Path(tempfile.mkdtemp())
    atexit.register(shutil.rmtree, base_dir, True)

    def load(self):
        return {"tokens": {"k": {"jwt": "first", "expires_at": exp}}}


class Registry:
    def get(self, alias):
        return {"alias": alias, "system_key": "k", "url": "u", "token_endpoint": "/t"}


class Manager(m.TokenManager):
    def _fetch_token(self, system_key, url, token_endpoint):
        return "fetched"


tm = Manager(Store(), Registry())
seen = [tm.get_token("m") for _ in range(3)]
Manager._is_valid = lambda self, token_data: False
seen += [tm.get_token("m") for _ in range(2)]
del Manager._is_valid
tm._is_valid = lambda token_data: False
seen += [tm.get_token("m") for _ in range(2)]
del tm._is_valid
seen.append(tm.get_token("m"))
print(json.dumps(seen))
"""


def run_child(script: str, module_kind: str):
    """Runs `script` in a fresh interpreter with the module's name as its argument; the JSON
    value its last line prints."""
    name = NATIVE_NAME if module_kind == "native" else TWIN_NAME
    out = subprocess.run(
        [sys.executable, "-c", script, name],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(
            os.environ,
            PYTHONPATH=os.pathsep.join([str(TWIN_DIR), os.environ.get("PYTHONPATH", "")]),
        ),
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


class TestPaths:
    def test_valid_token_is_returned_without_request_or_lock_file(
        self, tm, store, system, token_server, tmp_path, assert_locks_free, tm_module
    ):
        key = system["system_key"]
        store.data = with_token(key, token_record("cached", 3600))

        assert tm.get_token("mirel") == "cached"

        assert store.loads == 1
        assert token_server.count() == 0
        assert lock_files(tmp_path) == []
        assert store.saves == []
        assert_locks_free(tm_module, key)

    def test_valid_token_needs_neither_url_nor_base_dir(self, tm_module, make_store):
        key = unique_key()
        store = make_store(with_token(key, token_record("cached")), base_dir=None)
        registry = MemoryRegistry([{"alias": "mirel", "system_key": key}])
        assert tm_module.TokenManager(store, registry).get_token("mirel") == "cached"

    def test_without_file_locks_the_fetch_runs_under_the_thread_lock_only(
        self,
        tm_module,
        make_store,
        registry,
        system,
        token_server,
        tmp_path,
        monkeypatch,
        assert_locks_free,
    ):
        monkeypatch.setattr(tm_module, "_FCNTL_AVAILABLE", False)
        store = make_store(make_session(), base_dir=None)  # base_dir must not be used

        assert tm_module.TokenManager(store, registry).get_token("mirel") == "jwt-1"

        assert store.loads == 2  # one look, one session read by the fetch
        assert store.saves == [(system["system_key"], "jwt-1", 7200)]
        assert token_server.count("/mirel/token") == 1
        assert lock_files(tmp_path) == []
        assert_locks_free(tm_module, system["system_key"])

    def test_token_saved_while_waiting_is_found_at_the_second_look(
        self, tm, store, system, token_server, tmp_path
    ):
        key = system["system_key"]
        store.script = [make_session(), with_token(key, token_record("by-other-process"))]

        assert tm.get_token("mirel") == "by-other-process"

        assert store.loads == 2
        assert token_server.count() == 0
        assert store.saves == []
        assert (tmp_path / f".lock_{key}").read_bytes() == b""

    def test_fetch_under_both_locks(self, tm, store, system, token_server, tmp_path):
        key = system["system_key"]

        assert tm.get_token("mirel") == "jwt-1"

        assert store.loads == 3  # two looks, one session read by the fetch
        assert store.saves == [(key, "jwt-1", 7200)]
        assert token_server.count("/mirel/token") == 1
        assert lock_files(tmp_path) == [f".lock_{key}"]
        assert (tmp_path / f".lock_{key}").read_bytes() == b""

    def test_next_call_uses_the_saved_token(self, tm, store, token_server):
        assert tm.get_token("mirel") == "jwt-1"
        loads = store.loads
        assert tm.get_token("mirel") == "jwt-1"
        assert store.loads == loads + 1
        assert token_server.count() == 1

    @pytest.mark.parametrize(
        "first_look",
        [
            *NO_USABLE_RECORD,
            pytest.param(
                lambda key: {"tokens": {key: token_record("old", 120)}}, id="needs-refresh"
            ),
            pytest.param(lambda key: {"tokens": {key: token_record("old", -5)}}, id="expired"),
        ],
    )
    def test_anything_but_a_valid_token_is_fetched_again(
        self, tm, store, system, token_server, first_look
    ):
        key = system["system_key"]
        doc = first_look(key)
        store.script = [doc, doc, make_session()]
        assert tm.get_token("mirel") == "jwt-1"
        assert token_server.count() == 1
        assert store.saves == [(key, "jwt-1", 7200)]

    def test_empty_record_is_not_tested_for_validity(
        self, tm_module, store, registry, system, token_server
    ):
        calls = []

        class Recording(tm_module.TokenManager):
            def _is_valid(self, token_data):
                calls.append(token_data)
                return super()._is_valid(token_data)

        store.data = with_token(system["system_key"], {})
        assert Recording(store, registry).get_token("mirel") == "jwt-1"
        assert calls == []
        assert token_server.count() == 1

    def test_overrides_on_the_instance_are_used(self, tm_module, store, registry, token_server):
        class Always(tm_module.TokenManager):
            def _is_valid(self, token_data):
                return True

        store.data = with_token(registry.systems[0]["system_key"], token_record("x", -100))
        assert Always(store, registry).get_token("mirel") == "x"

        class Fixed(tm_module.TokenManager):
            def _fetch_token(self, system_key, url, endpoint):
                return f"fixed:{system_key}:{url}:{endpoint}"

        rec = registry.systems[0]
        expected = f"fixed:{rec['system_key']}:{rec['url']}:{rec['token_endpoint']}"
        assert Fixed(store, registry).get_token("mirel") == expected
        assert token_server.count() == 0

    @pytest.mark.parametrize("op", ["get_token", "check_token"])
    @pytest.mark.parametrize("change", LOOKUP_CHANGES.values(), ids=LOOKUP_CHANGES.keys())
    def test_lookups_see_every_change_between_calls(
        self, tm_module, tmp_path, monkeypatch, op, change
    ):
        # Lean collaborators whose dicts do not change from call to call, so that anything
        # the module remembers about its lookups is reused until the change is made.
        key = unique_key()

        class Store:
            def __init__(self, jwt, seconds):
                self.doc = with_token(key, token_record(jwt, seconds))
                self.base_dir = tmp_path

            def load(self):
                return self.doc

        class Registry:
            def get(self, alias):
                return {"alias": alias, "system_key": key, "url": "u", "token_endpoint": "/t"}

        class Manager(tm_module.TokenManager):
            def _fetch_token(self, system_key, url, token_endpoint):
                return "fetched"

        ctx = SimpleNamespace(
            Store=Store,
            Manager=Manager,
            TokenManager=tm_module.TokenManager,
            monkeypatch=monkeypatch,
            other=Store("other", 3600),
        )
        ctx.store = Store("first", 7 * 86400)
        ctx.tm = Manager(ctx.store, Registry())
        if hasattr(change, "prepare"):
            change.prepare(ctx)

        def outcome():
            # get_token: the token it returns; check_token: whose expiry it reports
            result = getattr(ctx.tm, op)("mirel")
            if op == "get_token":
                return result
            return "first" if result["expires_in"] > 86400 else "other"

        ctx.outcome = outcome
        for _ in range(3):
            assert outcome() == "first"
        expected = change(ctx)
        if op == "check_token" and expected == "fetched":
            expected = "first"  # check_token neither tests validity nor fetches
        assert [outcome(), outcome()] == [expected, expected]

    @pytest.mark.skipif(
        sys.version_info >= (3, 11), reason="3.11 and later never hand out a version tag twice"
    )
    def test_lookups_survive_a_reused_version_tag(self, tm_module, module_kind):
        # What 2**32 class changes would do on 3.10: the host empties its method cache and
        # counts again from the start, and a type can get its old version tag back. Emptying
        # the cache that way also resets the count for every other type, which the host's own
        # caches of the rest of the process do not survive: a child process of its own.
        assert run_child(REUSED_TAG_CHILD, module_kind) == {
            "before": ["first"] * 3,
            "after": ["other"] * 2,
            "check": ["other"] * 2,
        }

    @pytest.mark.skipif(sys.version_info < (3, 12), reason="type watchers came with 3.12")
    def test_lookups_without_a_free_type_watcher(self, tm_module, module_kind):
        expected = ["first"] * 3 + ["fetched"] * 4 + ["first"]
        assert run_child(NO_TYPE_WATCHER_CHILD, module_kind) == expected

    @pytest.mark.parametrize(
        "below, above",
        [
            (60, 300),
            (60.0, 300.5),
            (type("Seconds", (int,), {})(60), type("Seconds", (int,), {})(300)),
            (-(2**70), 2**70),
        ],
        ids=["int", "float", "int-subclass", "big-int"],
    )
    def test_refresh_threshold_is_read_at_each_call(
        self, tm_module, tm, store, system, token_server, monkeypatch, below, above
    ):
        store.data = with_token(system["system_key"], token_record("cached", 120))
        monkeypatch.setattr(tm_module, "REFRESH_THRESHOLD", below)
        assert [tm.get_token("mirel") for _ in range(3)] == ["cached"] * 3
        monkeypatch.setattr(tm_module, "REFRESH_THRESHOLD", above)
        assert tm.get_token("mirel") == "jwt-1"

    @pytest.mark.parametrize("where", ["class", "instance"])
    def test_managers_of_two_kinds_taken_in_turn(self, tm_module, registry, system, where):
        # What one manager's lookups found never answers for the other's: "b" is expired, and
        # only its own token_status calls it valid.
        a = tm_module.TokenManager(
            MemoryStore(with_token(system["system_key"], token_record("a"))), registry
        )
        b_store = MemoryStore(with_token(system["system_key"], token_record("b", -60)))
        if where == "class":
            lenient = type(
                "Lenient", (tm_module.TokenManager,), {"token_status": lambda self, t: "valid"}
            )
            b = lenient(b_store, registry)
        else:
            b = tm_module.TokenManager(b_store, registry)
            b.token_status = lambda token_data: "valid"
        assert [m.get_token("mirel") for _ in range(3) for m in (a, b)] == ["a", "b"] * 3

    @pytest.mark.parametrize("key", [5, type("Key", (str,), {})("k")], ids=["int", "str-subclass"])
    def test_system_key_not_text_after_warm_calls(
        self, tm_module, tm, store, registry, system, key
    ):
        # The lock registry's own parameter test still refuses a key once the calls before it
        # took the remembered path.
        store.data = with_token(system["system_key"], token_record("cached"))
        assert [tm.get_token("mirel") for _ in range(3)] == ["cached"] * 3
        system["system_key"] = key
        with pytest.raises(TypeError, match="key"):
            tm.get_token("mirel")

    @pytest.mark.parametrize(
        "stored, outcome",
        [
            ("abc", "abc"),
            ("", ""),
            (None, None),
            (5, texts.not_text("int")),
            (type("Jwt", (str,), {})("abc"), texts.not_text("Jwt")),
        ],
        ids=["text", "empty-text", "None", "int", "str-subclass"],
    )
    def test_stored_jwt_result_test(
        self, tm_module, tm, store, system, stored, outcome, assert_locks_free
    ):
        store.data = with_token(system["system_key"], token_record(stored))
        if outcome is not None and outcome.startswith("Expected"):
            with pytest.raises(TypeError, match=f"^{outcome}$"):
                tm.get_token("mirel")
        else:
            assert tm.get_token("mirel") == outcome
        assert_locks_free(tm_module, system["system_key"])

    @pytest.mark.parametrize("alias", [None, 5, b"mirel", type("Alias", (str,), {})("mirel")])
    def test_alias_must_be_exact_text(self, tm, store, registry, alias):
        with pytest.raises(TypeError):
            tm.get_token(alias)
        assert registry.gets == []
        assert store.loads == 0


# --------------------------------------------------------------------------- lock file


class TestLockFile:
    def test_lock_file_is_named_after_the_key_emptied_and_kept(
        self, tm_module, tmp_path, token_server
    ):
        key = "mirel"  # the one test that needs the literal name
        (tmp_path / ".lock_mirel").write_text("left over")
        store = MemoryStore(make_session(), tmp_path)
        registry = MemoryRegistry(
            [{"alias": "m", "system_key": key, "url": token_server.url, "token_endpoint": "/t"}]
        )
        tm = tm_module.TokenManager(store, registry)

        assert tm.get_token("m") == "jwt-1"
        assert (tmp_path / ".lock_mirel").read_bytes() == b""

        store.data["tokens"] = {}  # force a second fetch through the same file
        assert tm.get_token("m") == "jwt-2"
        assert lock_files(tmp_path) == [".lock_mirel"]
        assert not open_fds_to(tmp_path / ".lock_mirel")

    def test_non_ascii_key(self, tm_module, store, token_server, tmp_path, assert_locks_free):
        key = unique_key("米瑞尔")
        registry = MemoryRegistry(
            [{"alias": "m", "system_key": key, "url": token_server.url, "token_endpoint": "/t"}]
        )
        assert tm_module.TokenManager(store, registry).get_token("m") == "jwt-1"
        assert lock_files(tmp_path) == [f".lock_{key}"]
        assert store.saves == [(key, "jwt-1", 7200)]
        assert_locks_free(tm_module, key)

    def test_order_of_taking_and_giving_back(
        self, tm_module, store, registry, system, token_server, monkeypatch
    ):
        events: list = []
        real_get_lock = tm_module._get_thread_lock
        files: list = []

        class RecordingLock:
            def __init__(self, inner):
                self.inner = inner

            def __enter__(self):
                self.inner.acquire()
                events.append("thread-lock")

            def __exit__(self, *exc_info):
                events.append(("file-closed", all(f.closed for f in files)))
                events.append(("thread-unlock", exc_info[0]))
                self.inner.release()

        def flock(f, op):
            files.append(f)
            fcntl.flock(f, op)
            events.append({fcntl.LOCK_EX: "flock-ex", fcntl.LOCK_UN: "flock-un"}[op])

        class RecordingStore(MemoryStore):
            def load(self):
                events.append("load")
                return super().load()

            def save_token(self, *args):
                events.append("save")
                return super().save_token(*args)

        monkeypatch.setattr(
            tm_module, "_get_thread_lock", lambda key: RecordingLock(real_get_lock(key))
        )
        monkeypatch.setattr(
            tm_module,
            "fcntl",
            SimpleNamespace(
                LOCK_EX=fcntl.LOCK_EX, LOCK_UN=fcntl.LOCK_UN, LOCK_NB=fcntl.LOCK_NB, flock=flock
            ),
        )
        token_server.on_request = lambda rec: events.append("post")
        rstore = RecordingStore(store.data, store.base_dir)

        assert tm_module.TokenManager(rstore, registry).get_token("mirel") == "jwt-1"
        assert events == [
            "thread-lock",
            "load",
            "flock-ex",
            "load",
            "load",
            "post",
            "save",
            "flock-un",
            ("file-closed", True),
            ("thread-unlock", None),
        ]

        # A failure in flight reaches both exits the same way.
        events.clear()
        files.clear()
        token_server.reply("/mirel/token", status=401)
        rstore.data["tokens"] = {}
        with pytest.raises(TokenFetchError):
            tm_module.TokenManager(rstore, registry).get_token("mirel")
        assert events == [
            "thread-lock",
            "load",
            "flock-ex",
            "load",
            "load",
            "post",
            "flock-un",
            ("file-closed", True),
            ("thread-unlock", TokenFetchError),
        ]

    @pytest.mark.parametrize(
        "bad_key",
        [
            "a/victim",
            "a\0victim",
            pytest.param(
                f"a{os.altsep}victim",
                marks=pytest.mark.skipif(not os.altsep, reason="no alternative separator here"),
            ),
        ],
        ids=["sep", "nul", "altsep"],
    )
    def test_key_that_is_no_file_name_is_refused(
        self, tm_module, tmp_path, token_server, bad_key, assert_locks_free
    ):
        base = tmp_path / "store"
        (base / ".lock_a").mkdir(parents=True)
        victim = base / ".lock_a" / "victim"
        victim.write_text("precious")
        store = MemoryStore(make_session(), base)
        registry = MemoryRegistry(
            [{"alias": "x", "system_key": bad_key, "url": token_server.url, "token_endpoint": "/t"}]
        )

        with pytest.raises(ValueError) as info:
            tm_module.TokenManager(store, registry).get_token("x")

        msg = str(info.value)
        assert bad_key in msg or repr(bad_key) in msg, msg
        assert victim.read_text() == "precious"
        assert sorted(p.name for p in base.iterdir()) == [".lock_a"]
        assert token_server.count() == 0
        assert store.saves == []
        assert thread_lock_free(tm_module, bad_key)


# --------------------------------------------------------------------------- failures


class FailingFlock:
    """Stands in for the module's fcntl: the real flock, except that one operation fails."""

    def __init__(self, failing_op: int):
        self.failing_op = failing_op
        self.ops: list = []
        self.files: list = []
        self.LOCK_EX, self.LOCK_UN, self.LOCK_NB = fcntl.LOCK_EX, fcntl.LOCK_UN, fcntl.LOCK_NB

    def flock(self, f, op):
        self.ops.append(op)
        self.files.append(f)
        if op == self.failing_op:
            raise OSError(5, f"flock op {op} failed")
        fcntl.flock(f, op)


def _case_registry_raises(ctx):
    ctx.alias = "unknown"
    return MemoryRegistry.UnknownSystem, "unknown system: unknown"


def _case_registry_returns_none(ctx):
    ctx.registry.get = lambda alias: None
    return TypeError, None


def _case_key_not_text(ctx):
    ctx.system["system_key"] = 5
    ctx.key = None
    return TypeError, None


def _case_no_system_key(ctx):
    del ctx.system["system_key"]
    ctx.key = None
    return KeyError, "'system_key'"


def _case_load_fails(ctx):
    ctx.store.load_error = OSError(13, "credentials unreadable")
    return OSError, r"\[Errno 13\] credentials unreadable"


def _case_expiry_not_text(ctx):
    ctx.store.data = with_token(ctx.key, {"jwt": "t", "expires_at": None})
    return TypeError, None


def _case_valid_record_without_jwt(ctx):
    ctx.store.data = with_token(ctx.key, {"expires_at": utc_in(3600)})
    return KeyError, "'jwt'"


def _case_stored_jwt_not_text(ctx):
    ctx.store.data = with_token(ctx.key, token_record(5))
    return TypeError, "^" + re.escape(texts.not_text("int")) + "$"


def _case_fetch_fails_without_file_locks(ctx):
    ctx.monkeypatch.setattr(ctx.module, "_FCNTL_AVAILABLE", False)
    ctx.server.reply("/mirel/token", status=401)
    return TokenFetchError, "^" + re.escape(texts.fetch_failed(ctx.key, 401)) + "$"


def _case_no_base_dir_attribute(ctx):
    ctx.store.__dict__.pop("base_dir")
    return AttributeError, None


def _case_base_dir_is_text(ctx):
    ctx.store.base_dir = str(ctx.tmp_path)
    return TypeError, None


def _case_base_dir_missing(ctx):
    ctx.store.base_dir = ctx.tmp_path / "missing"
    return FileNotFoundError, None


def _case_flock_fails(ctx):
    ctx.flock = FailingFlock(fcntl.LOCK_EX)
    ctx.monkeypatch.setattr(ctx.module, "fcntl", ctx.flock)
    return OSError, "flock op"


def _case_second_look_fails(ctx):
    ctx.store.script = [make_session(), OSError(13, "second read failed")]
    return OSError, "second read failed"


def _case_second_look_expiry_not_text(ctx):
    ctx.store.script = [make_session(), with_token(ctx.key, {"jwt": "t", "expires_at": 7})]
    return TypeError, None


def _case_second_look_jwt_not_text(ctx):
    ctx.store.script = [make_session(), with_token(ctx.key, token_record(["t"]))]
    return TypeError, "^" + re.escape(texts.not_text("list")) + "$"


def _case_document_without_get(ctx):
    ctx.store.data = ["not", "a", "mapping"]
    return AttributeError, None


def _case_fetch_rejected(ctx):
    ctx.server.reply("/mirel/token", status=500)
    return TokenFetchError, "^" + re.escape(texts.fetch_failed(ctx.key, 500)) + "$"


def _case_not_logged_in(ctx):
    ctx.store.data = None
    return NotAuthenticatedError, "^" + re.escape(texts.NOT_LOGGED_IN) + "$"


def _case_no_url(ctx):
    del ctx.system["url"]
    return KeyError, "'url'"


def _case_endpoint_not_text(ctx):
    ctx.system["token_endpoint"] = 7
    return TypeError, None


def _case_save_fails(ctx):
    ctx.store.save_error = OSError(28, "disk full")
    return TokenFetchError, "^" + re.escape(
        texts.fetch_error(ctx.key, "[Errno 28] disk full")
    ) + "$"


def _case_interrupted(ctx):
    ctx.store.save_error = KeyboardInterrupt()
    return KeyboardInterrupt, None


FAILURE_CASES = {
    "registry-raises": _case_registry_raises,
    "registry-returns-None": _case_registry_returns_none,
    "system-key-not-text": _case_key_not_text,
    "no-system-key": _case_no_system_key,
    "load-fails": _case_load_fails,
    "expiry-not-text": _case_expiry_not_text,
    "valid-record-without-jwt": _case_valid_record_without_jwt,
    "stored-jwt-not-text": _case_stored_jwt_not_text,
    "fetch-fails-without-file-locks": _case_fetch_fails_without_file_locks,
    "no-base-dir-attribute": _case_no_base_dir_attribute,
    "base-dir-is-text": _case_base_dir_is_text,
    "base-dir-missing": _case_base_dir_missing,
    "flock-fails": _case_flock_fails,
    "second-look-fails": _case_second_look_fails,
    "second-look-expiry-not-text": _case_second_look_expiry_not_text,
    "second-look-jwt-not-text": _case_second_look_jwt_not_text,
    "document-without-get": _case_document_without_get,
    "fetch-rejected": _case_fetch_rejected,
    "not-logged-in": _case_not_logged_in,
    "no-url": _case_no_url,
    "endpoint-not-text": _case_endpoint_not_text,
    "save-fails": _case_save_fails,
    "interrupted": _case_interrupted,
}


class TestFailures:
    @pytest.mark.parametrize("case", FAILURE_CASES.values(), ids=FAILURE_CASES.keys())
    def test_failure_propagates_and_frees_both_layers(
        self,
        tm_module,
        store,
        registry,
        system,
        token_server,
        tmp_path,
        monkeypatch,
        case,
        assert_locks_free,
    ):
        ctx = SimpleNamespace(
            module=tm_module,
            store=store,
            registry=registry,
            system=system,
            key=system["system_key"],
            server=token_server,
            tmp_path=tmp_path,
            monkeypatch=monkeypatch,
            alias="mirel",
            flock=None,
        )
        expected_type, pattern = case(ctx)
        tm = tm_module.TokenManager(store, registry)

        with pytest.raises(expected_type, match=pattern):
            tm.get_token(ctx.alias)

        if ctx.flock is not None:
            # The exclusive lock was never obtained, so no unlock is attempted;
            # the file is closed all the same.
            assert ctx.flock.ops == [fcntl.LOCK_EX]
            assert all(f.closed for f in ctx.flock.files)
            monkeypatch.undo()
        if ctx.key is not None:
            assert_locks_free(tm_module, ctx.key)
            # The next call for the system goes through.
            store.load_error = store.save_error = None
            store.script = []
            store.data = make_session()
            monkeypatch.setattr(tm_module, "_FCNTL_AVAILABLE", True)
            token_server.reply("/mirel/token", body={"jwt": "recovered"})
            fresh = MemoryRegistry(
                [
                    {
                        "alias": "mirel",
                        "system_key": ctx.key,
                        "url": token_server.url,
                        "token_endpoint": "/mirel/token",
                    }
                ]
            )
            store.base_dir = tmp_path
            assert tm_module.TokenManager(store, fresh).get_token("mirel") == "recovered"

    def test_failing_unlock_replaces_the_result(
        self, tm_module, tm, store, system, monkeypatch, tmp_path
    ):
        flock = FailingFlock(fcntl.LOCK_UN)
        monkeypatch.setattr(tm_module, "fcntl", flock)
        with pytest.raises(OSError, match="flock op") as info:
            tm.get_token("mirel")
        assert info.value.__context__ is None
        assert store.saves == [(system["system_key"], "jwt-1", 7200)]  # the fetch did happen
        assert all(f.closed for f in flock.files)
        assert thread_lock_free(tm_module, system["system_key"])
        # The failed unlock left no lock behind: closing the file released it.
        assert lock_file_free(tmp_path / f".lock_{system['system_key']}")

    def test_failing_unlock_replaces_a_failure_in_flight(
        self, tm_module, tm, store, system, token_server, monkeypatch, assert_locks_free
    ):
        token_server.reply("/mirel/token", status=401)
        monkeypatch.setattr(tm_module, "fcntl", FailingFlock(fcntl.LOCK_UN))
        with pytest.raises(OSError, match="flock op") as info:
            tm.get_token("mirel")
        assert isinstance(info.value.__context__, TokenFetchError)
        monkeypatch.undo()
        assert_locks_free(tm_module, system["system_key"])

    def test_thread_lock_released_behind_its_back(self, tm_module, store, system):
        # Leaving layer 1 releases the lock as the host's with statement would, so a lock
        # that something else released meanwhile gives the host's own error.
        key = system["system_key"]
        store.data = with_token(key, token_record("cached"))
        held = []

        class Meddling(tm_module.TokenManager):
            def _is_valid(self, token_data):
                lock = tm_module._get_thread_lock(key)
                held.append(lock.locked())
                lock.release()
                return True

        with pytest.raises(RuntimeError, match="^release unlocked lock$"):
            Meddling(store, MemoryRegistry([dict(system)])).get_token("mirel")
        assert held == [True]
        assert thread_lock_free(tm_module, key)


# --------------------------------------------------------------------------- concurrency


def _run_threads(n: int, target) -> list:
    barrier = threading.Barrier(n)
    results: list = [None] * n
    errors: list = []

    def run(i):
        try:
            barrier.wait()
            results[i] = target(i)
        except BaseException as exc:  # reported below
            errors.append(exc)

    run_threads([threading.Thread(target=run, args=(i,)) for i in range(n)], timeout=60)
    assert errors == []
    return results


@pytest.mark.thread_sensitive
@pytest.mark.thread_unsafe
class TestConcurrency:
    @pytest.mark.parametrize("file_locks", [True, False], ids=["both-layers", "thread-lock-only"])
    @pytest.mark.parametrize(
        "shared_manager", [True, False], ids=["one-manager", "manager-per-thread"]
    )
    def test_threads_fetch_once(
        self,
        tm_module,
        store,
        registry,
        system,
        token_server,
        monkeypatch,
        file_locks,
        shared_manager,
    ):
        monkeypatch.setattr(tm_module, "_FCNTL_AVAILABLE", file_locks)
        token_server.reply("/mirel/token", body=lambda n: {"jwt": f"jwt-{n}"}, delay=0.2)
        shared = tm_module.TokenManager(store, registry)

        def call(i):
            tm = shared if shared_manager else tm_module.TokenManager(store, registry)
            return tm.get_token("mirel")

        results = _run_threads(16, call)

        assert results == ["jwt-1"] * 16
        assert token_server.count("/mirel/token") == 1
        assert store.saves == [(system["system_key"], "jwt-1", 7200)]

    @pytest.mark.parametrize("waiters", [1, 4])
    def test_waiting_for_a_fetch_in_flight_burns_no_cpu(
        self, tm_module, tm, store, system, token_server, waiters
    ):
        # The holder sits in a slow request for about a second; whoever waits for the key's
        # lock meanwhile must soon sleep in a real wait, not keep trying, and must read nothing
        # before it holds the lock.
        gate = threading.Event()
        token_server.reply("/mirel/token", body={"jwt": "jwt-slow"}, gate=gate)
        holder = threading.Thread(target=tm.get_token, args=("mirel",))
        holder.start()
        cpu: list[float] = []
        results: list[str] = []

        def wait() -> None:
            start = time.thread_time()
            results.append(tm.get_token("mirel"))
            cpu.append(time.thread_time() - start)

        threads = [threading.Thread(target=wait) for _ in range(waiters)]
        try:
            token_server.wait_for("/mirel/token")
            loads_in_flight = store.loads
            for t in threads:
                t.start()
            time.sleep(1.0)
            assert store.loads == loads_in_flight, "a waiter read the store without the lock"
        finally:
            gate.set()
            holder.join(20)
            for t in threads:
                t.join(20)
        assert results == ["jwt-slow"] * waiters
        assert token_server.count("/mirel/token") == 1
        assert sum(cpu) < 0.2, f"CPU seconds burnt by the waiters: {cpu}"

    def test_two_systems_do_not_wait_for_each_other(
        self, tm_module, store, make_system, token_server, assert_locks_free
    ):
        a, b = make_system("a"), make_system("b")
        gate = threading.Event()
        token_server.reply("/a/token", body={"jwt": "jwt-a"}, gate=gate)
        tm = tm_module.TokenManager(store, MemoryRegistry([a, b]))
        outcome: dict = {}
        slow = threading.Thread(target=lambda: outcome.setdefault("a", tm.get_token("a")))
        slow.start()
        try:
            token_server.wait_for("/a/token")  # "a" now holds its locks, mid-request
            fast = threading.Thread(target=lambda: outcome.setdefault("b", tm.get_token("b")))
            fast.start()
            fast.join(20)
            assert not fast.is_alive(), "system b waited for system a"
            assert outcome == {"b": "jwt-1"}
        finally:
            gate.set()
            slow.join(20)
        assert outcome == {"a": "jwt-a", "b": "jwt-1"}
        assert_locks_free(tm_module, a["system_key"])

    def test_processes_sharing_a_store_fetch_once(self, module_kind, tmp_path, token_server):
        store_mod = pytest.importorskip("trevix.auth.store")
        base = tmp_path / "home"
        base.mkdir()
        seed = store_mod.CredentialStore(base_dir=base)
        seed.save_session("sess-procs", utc_in(3600))
        token_server.reply(
            "/mirel/token", body=lambda n: {"jwt": f"jwt-{n}", "expires_in": 600}, delay=0.3
        )

        script = textwrap.dedent(
            """
            import importlib, json, pathlib, sys, warnings
            kind, twin_dir, twin_name, native_name, base, url = sys.argv[1:]
            if kind == "twin":
                sys.path.insert(0, twin_dir)
                mod = importlib.import_module(twin_name)
            else:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    mod = importlib.import_module(native_name)
            from trevix.auth.store import CredentialStore

            class Registry:
                def get(self, alias):
                    return {"alias": alias, "system_key": "shared-" + alias, "url": url,
                            "token_endpoint": "/mirel/token"}

            tm = mod.TokenManager(CredentialStore(base_dir=pathlib.Path(base)), Registry())
            print("ready", flush=True)
            sys.stdin.readline()
            print(json.dumps(tm.get_token("mirel")), flush=True)
            """
        )
        env = dict(os.environ)
        procs = [
            subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    script,
                    module_kind,
                    str(TWIN_DIR),
                    TWIN_NAME,
                    NATIVE_NAME,
                    str(base),
                    token_server.url,
                ],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                env=env,
                text=True,
            )
            for _ in range(3)
        ]
        try:
            for p in procs:
                assert p.stdout.readline().strip() == "ready"
            for p in procs:  # start all three together
                p.stdin.write("go\n")
                p.stdin.flush()
            outputs = [p.communicate(timeout=60)[0] for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        assert [p.returncode for p in procs] == [0, 0, 0]
        assert [json.loads(o) for o in outputs] == ["jwt-1"] * 3
        assert token_server.count("/mirel/token") == 1
        assert (base / ".lock_shared-mirel").exists()
