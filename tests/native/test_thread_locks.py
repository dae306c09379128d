"""The per-key thread-lock registry: one lock per key, races on new keys, failure paths."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
import uuid

import pytest

import texts
from trevix_fakes import run_threads

LOCK_TYPE = type(threading.Lock())

# Also run in several threads at once on the free-threaded build (pytest-run-parallel); the
# tests marked thread_unsafe rebind the module's names, switch the interpreter's settings, or
# check that the registry is untouched or its mutex free, which another copy of the same test
# running meanwhile would legitimately change.
pytestmark = pytest.mark.thread_sensitive


def new_key(prefix="k"):
    return f"{prefix}-{uuid.uuid4().hex}"


def mutex_is_free(tm_mod):
    return not tm_mod._thread_locks_mutex.locked()


# ---------------------------------------------------------------------------
# One lock per key


@pytest.mark.thread_unsafe
def test_same_key_same_lock_and_not_held(tm_mod):
    key = new_key()
    lock = tm_mod._get_thread_lock(key)
    assert type(lock) is LOCK_TYPE
    assert not lock.locked()
    assert tm_mod._get_thread_lock(key) is lock
    assert tm_mod._thread_locks[key] is lock
    assert not lock.locked()
    assert mutex_is_free(tm_mod)


def test_equal_texts_share_one_lock(tm_mod):
    base = new_key()
    a = base + "-x"
    b = "".join([base, "-", "x"])
    assert a == b and a is not b
    assert tm_mod._get_thread_lock(a) is tm_mod._get_thread_lock(b)
    assert tm_mod._get_thread_lock(key=b) is tm_mod._thread_locks[a]


@pytest.mark.parametrize("pair", [("a", "A"), ("mirel", "mirel "), ("", " "), ("é", "e\u0301")])
def test_different_keys_different_locks(pair, tm_mod):
    suffix = new_key()
    k1, k2 = (p + suffix for p in pair)
    assert tm_mod._get_thread_lock(k1) is not tm_mod._get_thread_lock(k2)


def test_empty_and_unusual_keys_are_accepted(tm_mod):
    for key in ("", "\x00", "ключ", "k" * 10_000, "\ud800"):
        lock = tm_mod._get_thread_lock(key)
        assert type(lock) is LOCK_TYPE
        assert tm_mod._get_thread_lock(key) is lock


def test_registry_never_takes_a_handed_out_lock(tm_mod):
    key = new_key()
    lock = tm_mod._get_thread_lock(key)
    with lock:
        # a request while the caller holds the key's lock returns at once with the same object
        assert tm_mod._get_thread_lock(key) is lock
        assert lock.locked()
    assert not lock.locked()


# ---------------------------------------------------------------------------
# Refused arguments change nothing


@pytest.mark.thread_unsafe
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "_get_thread_lock() takes exactly 1 positional argument (0 given)"),
        (("a", "b"), {}, "_get_thread_lock() takes exactly 1 positional argument (2 given)"),
        ((), {"name": "a"}, "_get_thread_lock() got an unexpected keyword argument 'name'"),
        (("a",), {"key": "a"}, "_get_thread_lock() got multiple values for keyword argument 'key'"),
        ((None,), {}, texts.wrong_argument("key", "str", "NoneType")),
        ((b"k",), {}, texts.wrong_argument("key", "str", "bytes")),
        ((1,), {}, texts.wrong_argument("key", "str", "int")),
        ((), {"key": None}, texts.wrong_argument("key", "str", "NoneType")),
    ],
)
def test_refused_calls_leave_the_registry_unchanged(args, kwargs, message, tm_mod):
    before = dict(tm_mod._thread_locks)
    with pytest.raises(TypeError) as ei:
        tm_mod._get_thread_lock(*args, **kwargs)
    assert str(ei.value) == message
    assert tm_mod._thread_locks == before
    assert mutex_is_free(tm_mod)


@pytest.mark.thread_unsafe
def test_str_subclass_key_is_refused(tm_mod):
    class Key(str):
        pass

    key = Key(new_key())
    before = dict(tm_mod._thread_locks)
    with pytest.raises(TypeError) as ei:
        tm_mod._get_thread_lock(key)
    assert str(ei.value).startswith(texts.wrong_argument("key", "str", "Key") + ". ")
    assert tm_mod._thread_locks == before
    assert str(key) not in tm_mod._thread_locks


@pytest.mark.thread_unsafe
def test_refused_call_does_not_touch_the_mutex(monkeypatch, tm_mod):
    touched = []

    class Spy:
        def __enter__(self):
            touched.append("enter")

        def __exit__(self, *exc):
            touched.append("exit")

    monkeypatch.setattr(tm_mod, "_thread_locks_mutex", Spy())
    with pytest.raises(TypeError):
        tm_mod._get_thread_lock(None)
    assert touched == []


# ---------------------------------------------------------------------------
# Racing threads


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def _race(tm_mod, keys, n_threads, monkeypatch):
    """Start n_threads at once, each requesting its key; count the locks created per key."""
    created = []
    real_threading = threading

    def make_lock():
        # Give up the interpreter between the membership test and the store: without the
        # registry's mutex the other threads would now find the key missing as well.
        time.sleep(0.001)
        lock = real_threading.Lock()
        created.append(lock)
        return lock

    monkeypatch.setattr(tm_mod, "threading", types.SimpleNamespace(Lock=make_lock))
    barrier = threading.Barrier(n_threads)
    got = [None] * n_threads
    errors = []

    def worker(i):
        try:
            barrier.wait()
            got[i] = tm_mod._get_thread_lock(keys[i % len(keys)])
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    run_threads([threading.Thread(target=worker, args=(i,)) for i in range(n_threads)])
    monkeypatch.undo()
    assert errors == []
    return got, created


@pytest.mark.thread_unsafe
@pytest.mark.usefixtures("fast_switching")
def test_many_threads_racing_on_a_new_key_get_one_lock(monkeypatch, tm_mod):
    key = new_key("race")
    got, created = _race(tm_mod, [key], 32, monkeypatch)
    assert len(created) == 1
    assert all(lock is created[0] for lock in got)
    assert tm_mod._thread_locks[key] is created[0]
    assert sum(1 for k in tm_mod._thread_locks if k == key) == 1
    assert mutex_is_free(tm_mod)


@pytest.mark.thread_unsafe
@pytest.mark.usefixtures("fast_switching")
def test_threads_racing_on_several_new_keys(monkeypatch, tm_mod):
    keys = [new_key(f"multi{i}") for i in range(4)]
    # distinct but equal text objects for the same key on different threads
    copies = ["".join(list(k)) for k in keys]
    got, created = _race(tm_mod, keys + copies, 40, monkeypatch)
    assert len(created) == len(keys)
    for i, lock in enumerate(got):
        assert lock is tm_mod._thread_locks[keys[i % len(keys)]]
    assert len({id(lock) for lock in got}) == len(keys)
    assert mutex_is_free(tm_mod)


def test_racing_with_the_real_lock_factory(tm_mod):
    key = new_key("real")
    n = 16
    barrier = threading.Barrier(n)
    got = []
    guard = threading.Lock()

    def worker():
        barrier.wait()
        lock = tm_mod._get_thread_lock(key)
        with guard:
            got.append(lock)

    run_threads([threading.Thread(target=worker) for _ in range(n)])
    assert len(got) == n
    assert all(lock is got[0] for lock in got)
    assert tm_mod._thread_locks[key] is got[0]


@pytest.mark.thread_unsafe
def test_mutex_is_held_while_the_registry_is_consulted(monkeypatch, tm_mod):
    seen = []

    class Watch(dict):
        def __contains__(self, key):
            seen.append(("contains", tm_mod._thread_locks_mutex.locked()))
            return dict.__contains__(self, key)

        def __setitem__(self, key, value):
            seen.append(("set", tm_mod._thread_locks_mutex.locked()))
            dict.__setitem__(self, key, value)

        def __getitem__(self, key):
            seen.append(("get", tm_mod._thread_locks_mutex.locked()))
            return dict.__getitem__(self, key)

    monkeypatch.setattr(tm_mod, "_thread_locks", Watch())
    lock = tm_mod._get_thread_lock("watched")
    assert seen == [("contains", True), ("set", True), ("get", True)]
    seen.clear()
    assert tm_mod._get_thread_lock("watched") is lock
    assert seen == [("contains", True), ("get", True)]
    assert mutex_is_free(tm_mod)


class CollidingKey:
    """A registry key that hashes like a text key and records, when compared, whether the
    registry's mutex is held."""

    def __init__(self, text, seen, tm_mod):
        self.text, self.seen, self.tm_mod = text, seen, tm_mod

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        self.seen.append(self.tm_mod._thread_locks_mutex.locked())
        return False


def _colliding_from_the_start(monkeypatch, tm_mod, key, colliding):
    monkeypatch.setattr(tm_mod, "_thread_locks", {colliding: threading.Lock()})
    return tm_mod._get_thread_lock(key)


def _colliding_added_later(monkeypatch, tm_mod, key, colliding):
    monkeypatch.setattr(tm_mod, "_thread_locks", {})
    lock = tm_mod._get_thread_lock(key)
    assert tm_mod._get_thread_lock(key) is lock  # the registry read as it stands
    registry = tm_mod._thread_locks
    del registry[key]  # frees the key's slot for the colliding key, which then comes first
    registry[colliding] = threading.Lock()
    registry[key] = lock
    return lock


def _colliding_in_a_rebound_registry(monkeypatch, tm_mod, key, colliding):
    monkeypatch.setattr(tm_mod, "_thread_locks", {})
    tm_mod._get_thread_lock(key)
    tm_mod._get_thread_lock(key)
    monkeypatch.setattr(tm_mod, "_thread_locks", {colliding: threading.Lock()})
    return tm_mod._get_thread_lock(key)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize(
    "arrange",
    [_colliding_from_the_start, _colliding_added_later, _colliding_in_a_rebound_registry],
    ids=["from-the-start", "added-later", "rebound-registry"],
)
def test_key_comparisons_run_with_the_mutex_held(monkeypatch, arrange, tm_mod):
    # Every read of the registry, also of a key it knows, happens under the mutex: a key whose
    # comparison runs code sees the mutex held, however that key came into the registry.
    key, seen = new_key(), []
    lock = arrange(monkeypatch, tm_mod, key, CollidingKey(key, seen, tm_mod))
    seen.clear()
    assert tm_mod._get_thread_lock(key) is lock
    assert seen and all(seen)
    assert mutex_is_free(tm_mod)


@pytest.mark.thread_unsafe
def test_a_known_key_waits_for_a_mutex_held_elsewhere(tm_mod):
    key = new_key()
    lock = tm_mod._get_thread_lock(key)
    got = []
    with tm_mod._thread_locks_mutex:
        reader = threading.Thread(target=lambda: got.append(tm_mod._get_thread_lock(key)))
        reader.start()
        reader.join(0.2)
        assert reader.is_alive() and not got
    reader.join(10)
    assert got == [lock]
    assert mutex_is_free(tm_mod)


# ---------------------------------------------------------------------------
# Rebinding the registry's names


@pytest.mark.thread_unsafe
def test_rebinding_thread_locks_starts_a_fresh_mapping(monkeypatch, tm_mod):
    key = new_key()
    old_lock = tm_mod._get_thread_lock(key)
    fresh = {}
    monkeypatch.setattr(tm_mod, "_thread_locks", fresh)
    new_lock = tm_mod._get_thread_lock(key)
    assert new_lock is not old_lock
    assert type(new_lock) is LOCK_TYPE
    assert fresh == {key: new_lock}
    assert tm_mod._get_thread_lock(key) is new_lock
    monkeypatch.undo()
    assert tm_mod._get_thread_lock(key) is old_lock


@pytest.mark.thread_unsafe
def test_each_step_looks_the_mapping_up_afresh(monkeypatch, tm_mod):
    first, second = {}, {}
    real = threading.Lock

    def make_lock():
        tm_mod._thread_locks = second  # rebound between the membership test and the store
        return real()

    monkeypatch.setattr(tm_mod, "_thread_locks", first)
    monkeypatch.setattr(tm_mod, "threading", types.SimpleNamespace(Lock=make_lock))
    lock = tm_mod._get_thread_lock("moving")
    assert first == {}
    assert second == {"moving": lock}


@pytest.mark.thread_unsafe
def test_any_mapping_can_serve_as_the_registry(monkeypatch, tm_mod):
    class Missing(dict):
        def __setitem__(self, key, value):
            pass  # drops every store

        def __missing__(self, key):
            return ("fallback", key)

    monkeypatch.setattr(tm_mod, "_thread_locks", Missing())
    assert tm_mod._get_thread_lock("gone") == ("fallback", "gone")
    assert mutex_is_free(tm_mod)


@pytest.mark.thread_unsafe
def test_rebinding_the_mutex_is_used_as_a_context_manager(monkeypatch, tm_mod):
    log = []

    class Recorder:
        def __enter__(self, *args):
            log.append(("enter", args))
            return "ignored"

        def __exit__(self, *args):
            log.append(("exit", args))
            return None

    monkeypatch.setattr(tm_mod, "_thread_locks_mutex", Recorder())
    key = new_key()
    lock = tm_mod._get_thread_lock(key)
    assert type(lock) is LOCK_TYPE
    assert log == [("enter", ()), ("exit", (None, None, None))]

    log.clear()
    monkeypatch.setattr(tm_mod, "_thread_locks", None)  # membership test fails
    with pytest.raises(TypeError) as ei:
        tm_mod._get_thread_lock(key)
    assert [entry[0] for entry in log] == ["enter", "exit"]
    exc_type, exc_value, tb = log[1][1]
    assert exc_type is TypeError and exc_value is ei.value
    assert tb is None or isinstance(tb, types.TracebackType)


@pytest.mark.thread_unsafe
def test_context_methods_are_looked_up_on_the_type(monkeypatch, tm_mod):
    obj = types.SimpleNamespace(__enter__=lambda: None, __exit__=lambda *a: None)
    monkeypatch.setattr(tm_mod, "_thread_locks_mutex", obj)
    with pytest.raises(AttributeError):
        tm_mod._get_thread_lock(new_key())


@pytest.mark.thread_unsafe
@pytest.mark.parametrize(
    ("methods", "missing"),
    [
        ({"__enter__": lambda self: None}, "__exit__"),
        ({"__exit__": lambda self, *a: None}, "__enter__"),
        ({}, "__exit__"),
    ],
    ids=["no-exit", "no-enter", "neither"],
)
def test_mutex_without_context_methods(monkeypatch, methods, missing, tm_mod):
    entered = []
    if "__enter__" in methods:
        methods = {"__enter__": lambda self: entered.append(1)}
    obj = type("NotALock", (), methods)()
    monkeypatch.setattr(tm_mod, "_thread_locks_mutex", obj)
    key = new_key()
    with pytest.raises(AttributeError) as ei:
        tm_mod._get_thread_lock(key)
    assert missing in str(ei.value)
    assert entered == []
    assert key not in tm_mod._thread_locks


@pytest.mark.thread_unsafe
def test_exit_that_suppresses_makes_the_call_return_none(monkeypatch, tm_mod):
    class Swallow:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

    class Broken(dict):
        def __contains__(self, key):
            raise RuntimeError("broken mapping")

    monkeypatch.setattr(tm_mod, "_thread_locks_mutex", Swallow())
    monkeypatch.setattr(tm_mod, "_thread_locks", Broken())
    assert tm_mod._get_thread_lock("k") is None


@pytest.mark.thread_unsafe
def test_exit_that_raises_replaces_the_result(monkeypatch, tm_mod):
    class Failing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            raise OSError("exit failed")

    monkeypatch.setattr(tm_mod, "_thread_locks_mutex", Failing())
    key = new_key()
    with pytest.raises(OSError, match="exit failed"):
        tm_mod._get_thread_lock(key)
    # the lock had been stored before the exit failed
    assert type(tm_mod._thread_locks[key]) is LOCK_TYPE


# ---------------------------------------------------------------------------
# The mutex is free after every failure


class DropStores(dict):
    def __setitem__(self, key, value):
        pass


class RefuseStores(dict):
    def __setitem__(self, key, value):
        raise MemoryError("full")


class RefuseContains(dict):
    def __contains__(self, key):
        raise ValueError("cannot tell")


def _lock_factory_raising():
    raise RuntimeError("no more locks")


FAILURES = [
    ("delete", "threading", NameError, "name 'threading' is not defined"),
    ("delete", "_thread_locks", NameError, "name '_thread_locks' is not defined"),
    ("set", ("threading", types.SimpleNamespace()), AttributeError, None),
    (
        "set",
        ("threading", types.SimpleNamespace(Lock=_lock_factory_raising)),
        RuntimeError,
        "no more locks",
    ),
    ("set", ("_thread_locks", RefuseStores()), MemoryError, "full"),
    ("set", ("_thread_locks", RefuseContains()), ValueError, "cannot tell"),
    ("set", ("_thread_locks", DropStores()), KeyError, None),
    ("set", ("_thread_locks", 42), TypeError, None),
]


@pytest.mark.thread_unsafe
@pytest.mark.parametrize(
    ("how", "what", "exc_type", "text"),
    FAILURES,
    ids=[f"{f[0]}-{f[2].__name__}-{i}" for i, f in enumerate(FAILURES)],
)
def test_mutex_is_free_after_a_failed_call(monkeypatch, how, what, exc_type, text, tm_mod):
    key = new_key("fail")
    if how == "delete":
        monkeypatch.delattr(tm_mod, what)
    else:
        monkeypatch.setattr(tm_mod, *what)
    with pytest.raises(exc_type) as ei:
        tm_mod._get_thread_lock(key)
    assert type(ei.value) is exc_type
    if text is not None:
        assert str(ei.value) == text
    if exc_type is KeyError:
        assert ei.value.args == (key,)
    assert mutex_is_free(tm_mod)
    monkeypatch.undo()
    # bound again, the next call goes through at once
    assert mutex_is_free(tm_mod)
    lock = tm_mod._get_thread_lock(key)
    assert type(lock) is LOCK_TYPE
    assert tm_mod._thread_locks[key] is lock


@pytest.mark.thread_unsafe
def test_deleted_mutex_is_a_name_error(monkeypatch, tm_mod):
    monkeypatch.delattr(tm_mod, "_thread_locks_mutex")
    key = new_key()
    with pytest.raises(NameError) as ei:
        tm_mod._get_thread_lock(key)
    assert str(ei.value) == "name '_thread_locks_mutex' is not defined"
    monkeypatch.undo()
    assert key not in tm_mod._thread_locks


@pytest.mark.thread_unsafe
def test_failure_on_one_thread_does_not_block_another(monkeypatch, tm_mod):
    monkeypatch.delattr(tm_mod, "threading")
    with pytest.raises(NameError):
        tm_mod._get_thread_lock(new_key())
    monkeypatch.undo()
    result = []
    t = threading.Thread(target=lambda: result.append(tm_mod._get_thread_lock(new_key())))
    t.start()
    t.join()
    assert len(result) == 1 and type(result[0]) is LOCK_TYPE


# ---------------------------------------------------------------------------
# Re-import and reload keep the registry


def test_reimport_and_reload_keep_the_registry():
    code = textwrap.dedent(
        """
        import importlib, json, sys
        NAME = "trevix.auth.core.token_manager"
        import trevix.auth.core.token_manager as m
        a = m._get_thread_lock("a")
        b = m._get_thread_lock("b")
        mapping, mutex = m._thread_locks, m._thread_locks_mutex
        del sys.modules[NAME]
        m2 = importlib.import_module(NAME)
        importlib.reload(m2)
        print(json.dumps([m2 is m, m._thread_locks is mapping, m._thread_locks_mutex is mutex,
                          sorted(m._thread_locks), m._get_thread_lock("a") is a,
                          m._get_thread_lock("b") is b]))
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("TREVIX_")}
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == [
        True,
        True,
        True,
        ["a", "b"],
        True,
        True,
    ]
