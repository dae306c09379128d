"""The module's callables: function objects, argument binding, type tests, return tests, globals."""

from __future__ import annotations

import builtins
import collections
import enum
import gc
import inspect
import threading
import types
import uuid
import weakref
from datetime import datetime, timedelta, timezone

import httpx
import pytest

import texts
from texts import CALLABLES, METHODS
from trevix.auth.exceptions import TokenFetchError
from trevix_fakes import LeanRegistry, LeanStore
from trevix_modules import Collides, tp_name

MODULE = "trevix.auth.core.token_manager"


def qualname(name):
    return name if name == "_get_thread_lock" else f"TokenManager.{name}"


# ---------------------------------------------------------------------------
# Collaborators that record every use and stop the body at its first call


class Reached(Exception):
    """Raised by a collaborator to show that a call got past the boundary."""


class TripStore:
    def __init__(self):
        self.calls = []

    def load(self):
        self.calls.append(("load",))
        raise Reached("load")

    def save_token(self, *args):
        self.calls.append(("save_token", *args))
        raise Reached("save_token")


class TripRegistry:
    def __init__(self):
        self.calls = []

    def get(self, alias):
        self.calls.append(("get", alias))
        raise Reached("get")

    def list_all(self):
        self.calls.append(("list_all",))
        raise Reached("list_all")


@pytest.fixture
def trip(tm_mod):
    store, registry = TripStore(), TripRegistry()
    return types.SimpleNamespace(
        store=store, registry=registry, tm=tm_mod.TokenManager(store, registry)
    )


# ---------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize(
    ("name", "params", "annotations", "doc"), CALLABLES, ids=[c[0] for c in CALLABLES]
)
def test_metadata(name, params, annotations, doc, tm_mod):
    f = texts.get_callable(tm_mod, name)
    assert callable(f)
    assert f.__name__ == name
    assert f.__qualname__ == qualname(name)
    assert f.__module__ == MODULE
    assert f.__doc__ == doc
    assert isinstance(f.__annotations__, dict)
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)
    assert all(type(v) is str for v in f.__annotations__.values())


@pytest.mark.parametrize(
    ("name", "params", "annotations", "doc"), CALLABLES, ids=[c[0] for c in CALLABLES]
)
def test_signature_lists_parameter_names_in_order(name, params, annotations, doc, tm_mod):
    sig = inspect.signature(texts.get_callable(tm_mod, name))
    assert list(sig.parameters) == list(params)
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty


@pytest.mark.parametrize(
    ("name", "params", "annotations", "doc"), METHODS, ids=[c[0] for c in METHODS]
)
def test_binding_like_a_python_function(name, params, annotations, doc, tm_mod):
    f = tm_mod.TokenManager.__dict__[name]
    tm = tm_mod.TokenManager(None, None)

    assert getattr(tm_mod.TokenManager, name) is f
    assert f.__get__(None, tm_mod.TokenManager) is f

    bound = getattr(tm, name)
    assert inspect.ismethod(bound)
    assert bound.__self__ is tm
    assert bound.__func__ is f
    assert bound == getattr(tm, name)
    assert list(inspect.signature(bound).parameters) == list(params[1:])

    explicit = f.__get__(tm, tm_mod.TokenManager)
    assert inspect.ismethod(explicit) and explicit.__self__ is tm and explicit.__func__ is f
    one_arg = f.__get__(tm)
    assert inspect.ismethod(one_arg) and one_arg.__self__ is tm


def test_module_function_binds_when_placed_on_a_class(tm_mod):
    class Holder:
        grab = tm_mod._get_thread_lock

    h = Holder()
    assert inspect.ismethod(h.grab) and h.grab.__self__ is h
    assert Holder.grab is tm_mod._get_thread_lock
    # the instance arrives as `key` and fails the type test
    with pytest.raises(TypeError) as ei:
        h.grab()
    assert str(ei.value) == texts.wrong_argument("key", "str", "Holder")


def test_self_is_not_type_tested(tm_mod):
    assert tm_mod.TokenManager.token_status("not a manager", {}) == "expired"
    assert tm_mod.TokenManager.token_status(None, token_data={"expires_at": "garbage"}) == "expired"


def test_methods_called_through_instance_and_class_agree(tm_mod):
    tm = tm_mod.TokenManager(None, None)
    assert (
        tm.token_status({})
        == tm_mod.TokenManager.token_status(tm, {})
        == tm_mod.TokenManager.token_status(self=tm, token_data={})
        == "expired"
    )
    assert tm._is_valid(token_data={}) is False
    assert tm_mod.TokenManager._is_valid(token_data={}, self=tm) is False


# ---------------------------------------------------------------------------
# Argument binding: what is accepted


SELF = object()  # placeholder for the instance in call descriptions


def _resolve(values, tm):
    return [tm if v is SELF else v for v in values]


def _resolve_kw(kwargs, tm):
    return {k: (tm if v is SELF else v) for k, v in kwargs.items()}


def test_construction_by_position_and_by_keyword(tm_mod):
    s, r = object(), object()
    for tm in (
        tm_mod.TokenManager(s, r),
        tm_mod.TokenManager(store=s, registry=r),
        tm_mod.TokenManager(registry=r, store=s),
        tm_mod.TokenManager(s, registry=r),
    ):
        assert tm._store is s and tm._registry is r
    tm = tm_mod.TokenManager(1, 2)
    assert tm_mod.TokenManager.__init__(tm, store=s, registry=r) is None
    assert tm._store is s and tm._registry is r
    assert tm_mod.TokenManager.__init__(registry=1, self=tm, store=2) is None
    assert (tm._store, tm._registry) == (2, 1)


# (callable, through, args, kwargs, expected registry/store calls)
ACCEPTED = [
    ("get_token", "inst", [], {"alias": "a"}, [("get", "a")]),
    ("get_token", "cls", [], {"self": SELF, "alias": "a"}, [("get", "a")]),
    ("get_token", "cls", [], {"alias": "a", "self": SELF}, [("get", "a")]),
    (
        "get_token",
        "inst",
        [],
        {"".join(["ali", "as"]): "b"},
        [("get", "b")],
    ),  # equal, not identical, name
    ("check_token", "inst", ["a"], {}, [("get", "a")]),
    ("check_token", "cls", [SELF], {"alias": "a"}, [("get", "a")]),
    ("refresh_token", "inst", [], {"alias": "a"}, [("get", "a")]),
    ("refresh_token", "cls", [], {"alias": "a", "self": SELF}, [("get", "a")]),
    ("get_token_by_session", "inst", ["s", "a"], {}, [("get", "a")]),
    ("get_token_by_session", "inst", [], {"alias": "a", "session_id": "s"}, [("get", "a")]),
    ("get_token_by_session", "inst", ["s"], {"alias": "a"}, [("get", "a")]),
    (
        "get_token_by_session",
        "cls",
        [],
        {"alias": "a", "session_id": "s", "self": SELF},
        [("get", "a")],
    ),
    ("refresh_all", "inst", [], {}, [("list_all",)]),
    ("refresh_all", "cls", [], {"self": SELF}, [("list_all",)]),
    ("get_session_id", "cls", [], {"self": SELF}, [("load",)]),
    ("_get_session_id", "cls", [], {"self": SELF}, [("load",)]),
    ("_fetch_token", "inst", [], {"endpoint": "e", "url": "u", "system_key": "k"}, [("load",)]),
    ("_fetch_token", "cls", [SELF, "k"], {"endpoint": "e", "url": "u"}, [("load",)]),
]


@pytest.mark.parametrize(("name", "through", "args", "kwargs", "calls"), ACCEPTED)
def test_accepted_calls_reach_the_body(trip, name, through, args, kwargs, calls, tm_mod):
    target = getattr(trip.tm, name) if through == "inst" else getattr(tm_mod.TokenManager, name)
    with pytest.raises(Reached):
        target(*_resolve(args, trip.tm), **_resolve_kw(kwargs, trip.tm))
    assert trip.registry.calls + trip.store.calls == calls


def test_get_thread_lock_by_keyword(tm_mod):
    lock = tm_mod._get_thread_lock(key="boundary-kw")
    assert lock is tm_mod._get_thread_lock("boundary-kw")


# ---------------------------------------------------------------------------
# Argument binding: misuse messages


def _takes(name, n, given):
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def _misuse_cases():
    cases = []
    add = cases.append
    # _get_thread_lock, a module function
    add(("_get_thread_lock", "mod", [], {}, _takes("_get_thread_lock", 1, 0)))
    add(("_get_thread_lock", "mod", ["a", "b"], {}, _takes("_get_thread_lock", 1, 2)))
    add(
        (
            "_get_thread_lock",
            "mod",
            [],
            {"name": "a"},
            "_get_thread_lock() got an unexpected keyword argument 'name'",
        )
    )
    add(
        (
            "_get_thread_lock",
            "mod",
            ["a"],
            {"key": "b"},
            "_get_thread_lock() got multiple values for keyword argument 'key'",
        )
    )
    add(
        (
            "_get_thread_lock",
            "mod",
            [],
            {"k": "a"},
            "_get_thread_lock() got an unexpected keyword argument 'k'",
        )
    )
    for name, params, _ann, _doc in METHODS:
        n = len(params)
        fill = ["v"] * (n - 1)
        # through an instance: the instance counts as the first positional argument
        add((name, "inst", ["v"] * n, {}, _takes(name, n, n + 1)))
        if n >= 2:
            add((name, "inst", [], {}, _takes(name, n, 1)))
            add(
                (
                    name,
                    "inst",
                    fill,
                    {params[-1]: "w"},
                    f"{name}() got multiple values for keyword argument '{params[-1]}'",
                )
            )
        add(
            (
                name,
                "inst",
                fill,
                {"bogus": 1},
                f"{name}() got an unexpected keyword argument 'bogus'",
            )
        )
        add(
            (
                name,
                "inst",
                fill,
                {"self": SELF},
                f"{name}() got multiple values for keyword argument 'self'",
            )
        )
        if n >= 3:
            add((name, "inst", [], {params[-1]: "v"}, _takes(name, n, 1)))
        # through the class
        add((name, "cls", [], {}, _takes(name, n, 0)))
        add((name, "cls", [SELF] + ["v"] * n, {}, _takes(name, n, n + 1)))
        add(
            (
                name,
                "cls",
                [SELF] + fill,
                {"bogus": 1},
                f"{name}() got an unexpected keyword argument 'bogus'",
            )
        )
        if n >= 2:
            add((name, "cls", [], {p: "v" for p in params[1:]}, _takes(name, n, 0)))
        if n >= 3:
            add((name, "cls", [], {"self": SELF, params[-1]: "v"}, _takes(name, n, 1)))
            add((name, "cls", [SELF], {params[-1]: "v"}, _takes(name, n, 1)))
    # cases quoted for users of the class
    add(("get_token", "inst", [], {}, "get_token() takes exactly 2 positional arguments (1 given)"))
    add(
        (
            "get_token",
            "inst",
            ["a", "b"],
            {},
            "get_token() takes exactly 2 positional arguments (3 given)",
        )
    )
    add(
        (
            "get_token",
            "inst",
            ["a", "b"],
            {"alias": "c"},
            "get_token() takes exactly 2 positional arguments (3 given)",
        )
    )
    add(
        (
            "refresh_all",
            "inst",
            [1],
            {},
            "refresh_all() takes exactly 1 positional argument (2 given)",
        )
    )
    add(
        (
            "get_token",
            "inst",
            ["x"],
            {"alias": "y"},
            "get_token() got multiple values for keyword argument 'alias'",
        )
    )
    add(
        (
            "get_token",
            "inst",
            [],
            {"name": "x"},
            "get_token() got an unexpected keyword argument 'name'",
        )
    )
    add(
        (
            "get_token_by_session",
            "inst",
            [],
            {"alias": "x"},
            "get_token_by_session() takes exactly 3 positional arguments (1 given)",
        )
    )
    add(
        (
            "get_token_by_session",
            "cls",
            [SELF],
            {"session_id": "s"},
            "get_token_by_session() takes exactly 3 positional arguments (2 given)",
        )
    )
    add(
        (
            "_fetch_token",
            "cls",
            [SELF, "k"],
            {"endpoint": "e"},
            "_fetch_token() takes exactly 4 positional arguments (2 given)",
        )
    )
    add(
        (
            "_fetch_token",
            "inst",
            [],
            {"self": SELF, "url": "u"},
            "_fetch_token() got multiple values for keyword argument 'self'",
        )
    )
    add(
        (
            "_fetch_token",
            "cls",
            [],
            {"self": SELF, "url": "u", "endpoint": "e"},
            "_fetch_token() takes exactly 4 positional arguments (1 given)",
        )
    )
    add(
        (
            "_fetch_token",
            "cls",
            [],
            {"system_key": "k", "url": "u", "endpoint": "e"},
            "_fetch_token() takes exactly 4 positional arguments (0 given)",
        )
    )
    add(
        (
            "get_token",
            "inst",
            [],
            {"ключ": 1},
            "get_token() got an unexpected keyword argument 'ключ'",
        )
    )
    add(
        (
            "get_token",
            "inst",
            [],
            {"k" * 300: 1},
            f"get_token() got an unexpected keyword argument '{'k' * 300}'",
        )
    )
    add(
        (
            "get_token",
            "inst",
            [],
            {"Alias": "a"},
            "get_token() got an unexpected keyword argument 'Alias'",
        )
    )
    # binding is checked before the parameter type test
    add(
        (
            "get_token",
            "inst",
            [None, None],
            {},
            "get_token() takes exactly 2 positional arguments (3 given)",
        )
    )
    add(
        (
            "token_status",
            "inst",
            [],
            {"token_data": None, "extra": 1},
            "token_status() got an unexpected keyword argument 'extra'",
        )
    )
    return cases


MISUSE = _misuse_cases()


def _misuse_id(case):
    name, through, args, kwargs, _ = case
    return f"{through}.{name}({len(args)}pos,{','.join(k[:10] for k in kwargs)})"


@pytest.mark.parametrize(
    ("name", "through", "args", "kwargs", "message"), MISUSE, ids=[_misuse_id(c) for c in MISUSE]
)
def test_misuse_is_refused_before_any_work(trip, name, through, args, kwargs, message, tm_mod):
    if through == "mod":
        target = tm_mod._get_thread_lock
    elif through == "inst":
        target = getattr(trip.tm, name)
    else:
        target = getattr(tm_mod.TokenManager, name)
    locks_before = dict(tm_mod._thread_locks)
    with pytest.raises(TypeError) as ei:
        target(*_resolve(args, trip.tm), **_resolve_kw(kwargs, trip.tm))
    assert type(ei.value) is TypeError
    assert str(ei.value) == message
    assert trip.store.calls == [] and trip.registry.calls == []
    assert tm_mod._thread_locks == locks_before
    assert (trip.tm._store, trip.tm._registry) == (trip.store, trip.registry)


def test_construction_misuse(tm_mod):
    with pytest.raises(TypeError) as ei:
        tm_mod.TokenManager(object())
    assert str(ei.value) == "__init__() takes exactly 3 positional arguments (2 given)"
    with pytest.raises(TypeError) as ei:
        tm_mod.TokenManager(1, 2, 3)
    assert str(ei.value) == "__init__() takes exactly 3 positional arguments (4 given)"
    with pytest.raises(TypeError) as ei:
        tm_mod.TokenManager(store=1, registry=2, cache=3)
    assert str(ei.value) == "__init__() got an unexpected keyword argument 'cache'"
    with pytest.raises(TypeError) as ei:
        tm_mod.TokenManager(1, store=2)
    assert str(ei.value) == "__init__() got multiple values for keyword argument 'store'"
    with pytest.raises(TypeError) as ei:
        tm_mod.TokenManager(registry=2)
    assert str(ei.value) == "__init__() takes exactly 3 positional arguments (1 given)"


# ---------------------------------------------------------------------------
# Parameter type test


class Text(str):
    pass


class Colour(str, enum.Enum):
    RED = "red"


class Record(dict):
    pass


LongName = type("T" * 300, (), {})
LongText = type("S" * 300, (str,), {})


def type_names(obj):
    """The names a message may give for obj's type: the native module's tp_name, the twin's __name__."""
    t = type(obj)
    return {t.__name__[:200], tp_name(t)[:200]}


def wrong_values(kind):
    """(value, is a subclass of the expected type)"""
    common = [None, 1, 1.5, b"x", ["x"], (), object(), LongName(), types.MappingProxyType({})]
    if kind == "str":
        return [(v, False) for v in common + [{}, bytearray(b"x")]] + [
            (Text("x"), True),
            (Colour.RED, True),
            (LongText("x"), True),
        ]
    return [(v, False) for v in common + ["x", "", Text("x")]] + [
        (collections.OrderedDict(), True),
        (collections.defaultdict(list), True),
        (Record(expires_at="2999-01-01T00:00:00"), True),
    ]


def good_value(kind):
    return "v" if kind == "str" else {}


def _type_cases():
    cases = []
    for name, params, ann, _doc in CALLABLES:
        tested = [p for p in params if p in ann]
        for p in tested:
            kind = ann[p]
            for value, is_sub in wrong_values(kind):
                cases.append((name, params, ann, p, kind, value, is_sub))
    return cases


TYPE_CASES = _type_cases()


def _call_positionally(tm_mod, trip, name, params, values):
    if name == "_get_thread_lock":
        return tm_mod._get_thread_lock(*[values[p] for p in params])
    if name == "__init__":
        return tm_mod.TokenManager.__init__(trip.tm, *[values[p] for p in params[1:]])
    return getattr(trip.tm, name)(*[values[p] for p in params[1:]])


@pytest.mark.parametrize(
    ("name", "params", "ann", "param", "kind", "value", "is_sub"),
    TYPE_CASES,
    ids=[f"{c[0]}.{c[3]}-{type(c[5]).__name__[:12]}" for c in TYPE_CASES],
)
def test_parameter_type_test(trip, name, params, ann, param, kind, value, is_sub, tm_mod):
    values = {p: good_value(ann[p]) if p in ann else None for p in params}
    values[param] = value
    locks_before = dict(tm_mod._thread_locks)
    with pytest.raises(TypeError) as ei:
        _call_positionally(tm_mod, trip, name, params, values)
    assert type(ei.value) is TypeError
    msg = str(ei.value)
    bases = {texts.wrong_argument(param, kind, t) for t in type_names(value)}
    if is_sub:
        assert any(msg.startswith(b + ". ") and len(msg) > len(b) + 2 for b in bases), msg
    else:
        assert msg in bases
    assert trip.store.calls == [] and trip.registry.calls == []
    assert tm_mod._thread_locks == locks_before


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        ("_fetch_token", [1, 2, 3], {}, texts.wrong_argument("system_key", "str", "int")),
        ("_fetch_token", ["k", 2, None], {}, texts.wrong_argument("url", "str", "int")),
        ("_fetch_token", ["k", "u", None], {}, texts.wrong_argument("endpoint", "str", "NoneType")),
        (
            "_fetch_token",
            [],
            {"endpoint": None, "url": 1, "system_key": "k"},
            texts.wrong_argument("url", "str", "int"),
        ),
        ("get_token_by_session", [1, None], {}, texts.wrong_argument("session_id", "str", "int")),
        (
            "get_token_by_session",
            [],
            {"alias": None, "session_id": b"s"},
            texts.wrong_argument("session_id", "str", "bytes"),
        ),
        ("get_token_by_session", ["s", None], {}, texts.wrong_argument("alias", "str", "NoneType")),
        ("get_token", [None], {}, texts.wrong_argument("alias", "str", "NoneType")),
        (
            "token_status",
            [],
            {"token_data": None},
            texts.wrong_argument("token_data", "dict", "NoneType"),
        ),
    ],
)
def test_first_failing_parameter_is_reported(trip, name, args, kwargs, message):
    with pytest.raises(TypeError) as ei:
        getattr(trip.tm, name)(*args, **kwargs)
    assert str(ei.value) == message
    assert trip.store.calls == [] and trip.registry.calls == []


def test_subclass_note_follows_the_type_test_text(trip):
    with pytest.raises(TypeError) as ei:
        trip.tm.get_token(Text("a"))
    base = texts.wrong_argument("alias", "str", "Text")
    msg = str(ei.value)
    assert msg.startswith(base + ". ")
    note = msg[len(base) + 2 :]
    assert note.strip() and "\n" not in note


# ---------------------------------------------------------------------------
# Return test


def future(seconds=3600):
    return (datetime.now(timezone.utc) + timedelta(seconds=seconds)).isoformat()


# (returned value, expected type name or None when the value comes back)
RETURNS = [
    ("s", None),
    (None, None),
    (42, "int"),
    (Text("s"), "Text"),
    (b"s", "bytes"),
    (["s"], "list"),
    (LongName(), "T" * 200),
]
RETURN_IDS = [type(v).__name__[:10] for v, _ in RETURNS]


def _check_return(call, value, type_name):
    if type_name is None:
        assert call() is value
    else:
        with pytest.raises(TypeError) as ei:
            call()
        assert type(ei.value) is TypeError
        assert str(ei.value) == texts.not_text(type_name)


@pytest.mark.parametrize(("value", "type_name"), RETURNS, ids=RETURN_IDS)
def test_return_test_of_get_session_id(value, type_name, tm_mod):
    class Sub(tm_mod.TokenManager):
        def _get_session_id(self):
            return value

    _check_return(Sub(None, None).get_session_id, value, type_name)


@pytest.mark.parametrize(
    ("value", "type_name"),
    [r for r in RETURNS if r[0]],
    ids=[i for (v, _), i in zip(RETURNS, RETURN_IDS) if v],
)
def test_return_test_of_session_lookup(value, type_name, tm_mod):
    tm = tm_mod.TokenManager(LeanStore({"session_id": value, "session_expires_at": future()}), None)
    _check_return(tm._get_session_id, value, type_name)
    _check_return(tm.get_session_id, value, type_name)


@pytest.mark.parametrize(("value", "type_name"), RETURNS, ids=RETURN_IDS)
def test_return_test_of_refresh_token(value, type_name, tm_mod):
    seen = []

    class Sub(tm_mod.TokenManager):
        def _fetch_token(self, system_key, url, endpoint):
            seen.append((system_key, url, endpoint))
            return value

    tm = Sub(
        LeanStore(),
        LeanRegistry({"alias": "a", "system_key": "k", "url": "U", "token_endpoint": "/E"}),
    )
    _check_return(lambda: tm.refresh_token("a"), value, type_name)
    assert seen == [("k", "U", "/E")]


@pytest.mark.parametrize(("value", "type_name"), RETURNS, ids=RETURN_IDS)
def test_return_test_of_get_token_cached_and_fetched(tmp_path, value, type_name, tm_mod):
    record = {"alias": "a", "system_key": "k", "url": "U", "token_endpoint": "/E"}

    class Cached(tm_mod.TokenManager):
        def _is_valid(self, token_data):
            return True

    cached = Cached(
        LeanStore({"tokens": {"k": {"jwt": value, "expires_at": future()}}}, tmp_path),
        LeanRegistry(record),
    )
    _check_return(lambda: cached.get_token("a"), value, type_name)

    class Fetched(tm_mod.TokenManager):
        def _is_valid(self, token_data):
            return False

        def _fetch_token(self, system_key, url, endpoint):
            return value

    fetched = Fetched(
        LeanStore({"tokens": {"k": {"jwt": "old", "expires_at": future()}}}, tmp_path),
        LeanRegistry(record),
    )
    _check_return(lambda: fetched.get_token("a"), value, type_name)
    assert not tm_mod._get_thread_lock("k").locked()


@pytest.fixture
def session_tm(tm_mod):
    """A manager whose login session is fixed, so that _fetch_token reaches the exchange."""

    class SessionTM(tm_mod.TokenManager):
        def get_session_id(self):
            return "sid"

    return SessionTM


def test_fetch_token_bound_by_keyword_uses_each_value(token_server, session_tm):
    token_server.reply("/tok", body={"jwt": "t", "expires_in": 60})
    store = LeanStore()
    tm = session_tm(store, None)
    assert tm._fetch_token(endpoint="/tok", url=token_server.url, system_key="k") == "t"
    assert [(r.path, r.body) for r in token_server.requests] == [("/tok", {"session_id": "sid"})]
    assert store.saved == [("k", "t", 60)]


@pytest.mark.parametrize(
    ("jwt", "type_name"), [("t", None), (None, "NoneType"), (5, "int"), ([1], "list"), ({}, "dict")]
)
def test_a_reply_without_a_text_jwt_is_a_failed_fetch(token_server, session_tm, jwt, type_name):
    # Only text is a token: null or any other value is refused before anything is saved,
    # so the cache is never poisoned and no caller receives None.
    token_server.reply("/t", body={"jwt": jwt})
    store = LeanStore()
    tm = session_tm(
        store,
        LeanRegistry(
            {"alias": "a", "system_key": "k", "url": token_server.url, "token_endpoint": "/t"}
        ),
    )
    for call, subject in (
        (lambda: tm._fetch_token("k", token_server.url, "/t"), "k"),
        (lambda: tm.get_token_by_session("s", "a"), "a"),
    ):
        if type_name is None:
            assert call() == jwt
        else:
            with pytest.raises(TokenFetchError) as ei:
                call()
            assert str(ei.value) == texts.fetch_error(subject, texts.not_text(type_name))
            assert type(ei.value.__context__) is TypeError
            assert ei.value.__cause__ is None
    assert store.saved == ([("k", jwt, 7200)] if type_name is None else [])


def test_return_test_refuses_a_str_subclass_from_the_client(monkeypatch, tm_mod, session_tm):
    # A JSON decoder never yields a str subclass, so the client is stood in for here.
    class Reply:
        def raise_for_status(self):
            return None

        def json(self):
            return {"jwt": Text("t")}

    fake = types.SimpleNamespace(
        post=lambda *a, **k: Reply(), HTTPStatusError=httpx.HTTPStatusError
    )
    monkeypatch.setattr(tm_mod, "httpx", fake)
    store = LeanStore()
    tm = session_tm(
        store, LeanRegistry({"alias": "a", "system_key": "k", "url": "U", "token_endpoint": "/t"})
    )
    for call, subject in (
        (lambda: tm._fetch_token("k", "U", "/t"), "k"),
        (lambda: tm.get_token_by_session("s", "a"), "a"),
    ):
        with pytest.raises(TokenFetchError) as ei:
            call()
        assert str(ei.value) == texts.fetch_error(subject, texts.not_text("Text"))


def test_untested_results_pass_through(tm_mod):
    marker = object()

    class Sub(tm_mod.TokenManager):
        def token_status(self, token_data):
            return Eq()

    class Eq:
        def __eq__(self, other):
            return marker

        __hash__ = None

    assert Sub(None, None)._is_valid({}) is marker


# ---------------------------------------------------------------------------
# Module globals: looked up at each use, then in builtins


FAR = "2999-01-01T00:00:00+00:00"


def _doc_store(m, doc):
    return m.TokenManager(LeanStore(doc), None)


NAME_USES = [
    ("REFRESH_THRESHOLD", lambda m: m.TokenManager(None, None).token_status({"expires_at": FAR})),
    ("datetime", lambda m: m.TokenManager(None, None).token_status({"expires_at": FAR})),
    ("timezone", lambda m: m.TokenManager(None, None).token_status({"expires_at": FAR})),
    (
        "datetime",
        lambda m: _doc_store(m, {"session_id": "s", "session_expires_at": FAR}).get_session_id(),
    ),
    ("NotAuthenticatedError", lambda m: _doc_store(m, None).get_session_id()),
    (
        "NotAuthenticatedError",
        lambda m: _doc_store(
            m, {"session_id": "s", "session_expires_at": "2000-01-01"}
        ).get_session_id(),
    ),
    ("_thread_locks_mutex", lambda m: m._get_thread_lock("globals-a")),
    ("_thread_locks", lambda m: m._get_thread_lock("globals-b")),
    ("threading", lambda m: m._get_thread_lock(f"globals-{uuid.uuid4()}")),
    (
        "_get_thread_lock",
        lambda m: m.TokenManager(
            LeanStore(),
            LeanRegistry({"alias": "a", "system_key": "k", "url": "u", "token_endpoint": "/e"}),
        ).get_token("a"),
    ),
]


@pytest.mark.parametrize(
    ("name", "use"), NAME_USES, ids=[f"{n}-{i}" for i, (n, _) in enumerate(NAME_USES)]
)
def test_deleted_global_raises_name_error(monkeypatch, name, use, tm_mod):
    monkeypatch.delattr(tm_mod, name)
    assert not hasattr(builtins, name)
    with pytest.raises(NameError) as ei:
        use(tm_mod)
    assert type(ei.value) is NameError
    assert str(ei.value) == f"name '{name}' is not defined"
    monkeypatch.undo()
    assert not tm_mod._thread_locks_mutex.locked()
    if name not in ("NotAuthenticatedError", "_get_thread_lock"):
        use(tm_mod)  # bound again, the same call goes through


def test_deleted_httpx_fails_the_exchange_and_its_classification(monkeypatch, tm_mod):
    # The lookup of `post` fails inside the guarded part; telling the failure apart needs
    # `httpx.HTTPStatusError`, whose lookup fails as well and so propagates.
    monkeypatch.delattr(tm_mod, "httpx")
    tm = tm_mod.TokenManager(
        None, LeanRegistry({"alias": "a", "system_key": "k", "url": "u", "token_endpoint": "/e"})
    )
    with pytest.raises(NameError) as ei:
        tm.get_token_by_session("s", "a")
    assert str(ei.value) == "name 'httpx' is not defined"
    assert type(ei.value.__context__) is NameError
    assert str(ei.value.__context__) == "name 'httpx' is not defined"


def test_builtins_serve_a_missing_global(monkeypatch, tm_mod):
    tm = tm_mod.TokenManager(None, None)
    soon = (datetime.now(timezone.utc) + timedelta(seconds=3600)).isoformat()
    assert tm.token_status({"expires_at": soon}) == "valid"
    monkeypatch.delattr(tm_mod, "REFRESH_THRESHOLD")
    monkeypatch.setattr(builtins, "REFRESH_THRESHOLD", 10**9, raising=False)
    assert tm.token_status({"expires_at": soon}) == "needs_refresh"
    # a change to builtins alone is seen too
    monkeypatch.setattr(builtins, "REFRESH_THRESHOLD", 0)
    assert tm.token_status({"expires_at": soon}) == "valid"
    monkeypatch.setattr(builtins, "REFRESH_THRESHOLD", 10**9)
    assert tm.token_status({"expires_at": soon}) == "needs_refresh"
    # the module namespace wins over builtins once the name is back
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", 0, raising=False)
    assert tm.token_status({"expires_at": soon}) == "valid"
    # and a change to an unrelated module name leaves the answer right
    monkeypatch.setattr(tm_mod, "_unrelated_name", 1, raising=False)
    assert tm.token_status({"expires_at": soon}) == "valid"
    monkeypatch.delattr(tm_mod, "REFRESH_THRESHOLD")
    assert tm.token_status({"expires_at": soon}) == "needs_refresh"
    monkeypatch.delattr(builtins, "REFRESH_THRESHOLD")
    with pytest.raises(NameError, match="name 'REFRESH_THRESHOLD' is not defined"):
        tm.token_status({"expires_at": soon})


def test_a_global_lookup_that_runs_code_is_not_remembered(monkeypatch, tm_mod):
    # The name is missing from the namespace, so it is looked up in builtins, where a key that
    # hashes like it comes first and runs host code that binds the name in the namespace. The
    # value that lookup found (from builtins) must not be kept: the next uses see the binding.
    tm = tm_mod.TokenManager(None, None)
    soon = (datetime.now(timezone.utc) + timedelta(seconds=3600)).isoformat()
    monkeypatch.delattr(tm_mod, "REFRESH_THRESHOLD")
    key = Collides("REFRESH_THRESHOLD")
    vars(builtins)[key] = None
    try:
        monkeypatch.setattr(builtins, "REFRESH_THRESHOLD", 0, raising=False)
        key.action = lambda: setattr(tm_mod, "REFRESH_THRESHOLD", 10**9)
        assert tm.token_status({"expires_at": soon}) == "valid"  # builtins' 0, found meanwhile
        assert key.action is None
        assert [tm.token_status({"expires_at": soon}) for _ in range(2)] == ["needs_refresh"] * 2
    finally:
        del vars(builtins)[key]


def test_a_value_rebound_during_a_call_lives_until_the_call_returns(monkeypatch, tm_mod):
    # `except (KeyError, ValueError):` reads KeyError, then ValueError. The second lookup runs
    # code that rebinds KeyError and makes a call which reads it again: the class read first,
    # which nothing else refers to any more, must live until the first call has matched the
    # KeyError raised against it (and passed it on).
    tm = tm_mod.TokenManager(None, None)
    monkeypatch.setattr(tm_mod, "KeyError", type("Gone", (KeyError,), {}), raising=False)
    with pytest.raises(KeyError):
        tm.token_status({})
    gone = weakref.ref(tm_mod.KeyError)
    alive_during_call = []
    key = Collides("ValueError")
    vars(tm_mod)[key] = None  # met while ValueError is looked up there

    def rebind_and_call():
        tm_mod.KeyError = type("Next", (KeyError,), {})
        with pytest.raises(KeyError):
            tm.token_status({})
        gc.collect()
        alive_during_call.append(gone() is not None)

    try:
        key.action = rebind_and_call
        with pytest.raises(KeyError) as ei:
            tm.token_status({})
        assert type(ei.value) is KeyError
        assert alive_during_call == [True]
    finally:
        del vars(tm_mod)[key]


def test_rebinding_is_seen_at_the_next_use(monkeypatch, tm_mod):
    tm = tm_mod.TokenManager(None, None)
    soon = (datetime.now(timezone.utc) + timedelta(seconds=3600)).isoformat()
    assert tm.token_status({"expires_at": soon}) == "valid"
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", 7200)
    assert tm.token_status({"expires_at": soon}) == "needs_refresh"
    monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", 60)
    assert tm.token_status({"expires_at": soon}) == "valid"

    class Mine(Exception):
        pass

    monkeypatch.setattr(tm_mod, "NotAuthenticatedError", Mine)
    with pytest.raises(Mine):
        _doc_store(tm_mod, None).get_session_id()


@pytest.mark.thread_sensitive
@pytest.mark.thread_unsafe
def test_rebinding_made_on_one_thread_is_seen_on_another(monkeypatch, tm_mod):
    tm = tm_mod.TokenManager(None, None)
    record = {"expires_at": (datetime.now(timezone.utc) + timedelta(seconds=3600)).isoformat()}
    results = []
    first_done = threading.Event()
    rebound = threading.Event()

    def worker():
        results.append(tm.token_status(record))
        first_done.set()
        rebound.wait()
        results.append(tm.token_status(record))

    t = threading.Thread(target=worker)
    t.start()
    try:
        first_done.wait()
        monkeypatch.setattr(tm_mod, "REFRESH_THRESHOLD", 10**6)
    finally:
        rebound.set()
        t.join()
    assert results == ["valid", "needs_refresh"]
