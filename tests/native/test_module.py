"""The native module's frame: import, namespace, settings, re-import and failed imports."""

from __future__ import annotations

import builtins
import datetime as dt_mod
import importlib
import importlib.util
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path

import httpx
import pytest

import texts
import trevix.auth.exceptions as exc_mod

NAME = "trevix.auth.core.token_manager"
ENV_VARS = ("TREVIX_REFRESH_THRESHOLD", "TREVIX_MAX_JWT_TTL")

STANDARD_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
BODY_NAMES = [
    "__builtins__",
    "httpx",
    "logging",
    "os",
    "threading",
    "datetime",
    "timezone",
    "timedelta",
    "NotAuthenticatedError",
    "TokenFetchError",
    "fcntl",
    "_FCNTL_AVAILABLE",
    "_logger",
    "_thread_locks",
    "_thread_locks_mutex",
    "_get_thread_lock",
    "REFRESH_THRESHOLD",
    "MAX_JWT_TTL",
    "TokenManager",
    "__test__",
]
METHOD_ORDER = texts.METHOD_NAMES

try:
    import fcntl as host_fcntl
except ImportError:  # pragma: no cover - Windows
    host_fcntl = None


def run_child(
    code: str, env: dict[str, str | None] | None = None, *, warnings_as_errors: bool = True
) -> dict:
    """Run `code` in a fresh interpreter and return the JSON object it prints last; a variable
    given as None in `env` is left out."""
    child_env = {k: v for k, v in os.environ.items() if k not in ENV_VARS}
    child_env["PYTHONIOENCODING"] = "utf-8"
    child_env.update(env or {})
    child_env = {k: v for k, v in child_env.items() if v is not None}
    args = [sys.executable]
    if warnings_as_errors:
        args += ["-W", "error"]
    args += ["-c", textwrap.dedent(code)]
    proc = subprocess.run(
        args, env=child_env, capture_output=True, text=True, encoding="utf-8", timeout=120
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    lines = proc.stdout.strip().splitlines()
    assert lines, f"child printed nothing:\n{proc.stderr}"
    return json.loads(lines[-1])


# ---------------------------------------------------------------------------
# Identity and namespace


def test_module_identity(tm_mod):
    assert tm_mod.__name__ == NAME
    assert tm_mod.__package__ == "trevix.auth.core"
    assert tm_mod.__spec__.name == NAME
    assert tm_mod.__loader__ is tm_mod.__spec__.loader
    assert tm_mod.__file__ == tm_mod.__spec__.origin
    assert Path(tm_mod.__file__).name.split(".")[0] == "token_manager"
    assert Path(tm_mod.__file__).suffix in (".so", ".pyd")
    assert not hasattr(tm_mod, "__path__")
    assert sys.modules[NAME] is tm_mod
    assert sys.modules["trevix.auth.core"].token_manager is tm_mod


def test_namespace_names_in_binding_order():
    # Rebindings made by other tests in this process change the dict order, so look at a fresh one.
    out = run_child(
        f"""
        import json
        import {NAME} as m
        print(json.dumps(list(vars(m))))
        """
    )
    out = list(out)
    expected_body = (
        BODY_NAMES if host_fcntl is not None else [n for n in BODY_NAMES if n != "fcntl"]
    )
    assert set(out[:6]) == STANDARD_ATTRS
    assert out[6:] == expected_body


def test_namespace_values(tm_mod):
    ns = vars(tm_mod)
    assert ns["__builtins__"] is builtins
    assert tm_mod.httpx is httpx
    assert tm_mod.logging is logging
    assert tm_mod.os is os
    assert tm_mod.threading is threading
    assert tm_mod.datetime is dt_mod.datetime
    assert tm_mod.timezone is dt_mod.timezone
    assert tm_mod.timedelta is dt_mod.timedelta
    assert tm_mod.NotAuthenticatedError is exc_mod.NotAuthenticatedError
    assert tm_mod.TokenFetchError is exc_mod.TokenFetchError
    assert type(tm_mod.__test__) is dict
    assert tm_mod.__test__ == {}
    assert type(tm_mod._thread_locks) is dict
    assert type(tm_mod._thread_locks_mutex) is type(threading.Lock())
    assert not tm_mod._thread_locks_mutex.locked()


def test_fresh_registry_is_empty():
    out = run_child(
        f"""
        import json
        import {NAME} as m
        print(json.dumps([type(m._thread_locks).__name__, len(m._thread_locks), m._thread_locks_mutex.locked()]))
        """
    )
    assert out == ["dict", 0, False]


def test_error_classes_share_an_exception_base():
    assert issubclass(exc_mod.NotAuthenticatedError, exc_mod.AuthError)
    assert issubclass(exc_mod.TokenFetchError, exc_mod.AuthError)
    assert issubclass(exc_mod.AuthError, Exception)
    assert not issubclass(exc_mod.NotAuthenticatedError, exc_mod.TokenFetchError)
    assert not issubclass(exc_mod.TokenFetchError, exc_mod.NotAuthenticatedError)


def test_fcntl_probe_on_this_host(tm_mod):
    if host_fcntl is None:
        assert tm_mod._FCNTL_AVAILABLE is False
        assert "fcntl" not in vars(tm_mod)
    else:
        assert tm_mod._FCNTL_AVAILABLE is True
        assert tm_mod.fcntl is host_fcntl


def test_token_manager_class_shape(tm_mod):
    tm_cls = tm_mod.TokenManager
    assert type(tm_cls) is type
    assert tm_cls.__bases__ == (object,)
    assert tm_cls.__name__ == "TokenManager"
    assert tm_cls.__qualname__ == "TokenManager"
    assert tm_cls.__module__ == NAME
    assert tm_cls.__doc__ == texts.CLASS_DOC
    own = list(vars(tm_cls))
    assert [n for n in own if n in METHOD_ORDER] == METHOD_ORDER
    assert set(own) == {"__module__", "__doc__", "__dict__", "__weakref__", *METHOD_ORDER}
    assert own[:2] == ["__module__", "__doc__"]
    assert "__slots__" not in vars(tm_cls)


def test_token_manager_instances_and_subclasses_are_open(tm_mod):
    tm = tm_mod.TokenManager(object(), object())
    tm.extra = 1
    assert vars(tm)["extra"] == 1

    class Sub(tm_mod.TokenManager):
        def get_session_id(self):
            return "overridden"

    assert Sub(None, None).get_session_id() == "overridden"
    tm.get_session_id = lambda: "on-instance"
    assert tm.get_session_id() == "on-instance"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_entry_point_is_the_only_exported_symbol(tm_mod):
    proc = subprocess.run(
        ["nm", "-D", "--defined-only", tm_mod.__file__], capture_output=True, text=True, check=True
    )
    linker_names = {"_init", "_fini", "__bss_start", "_edata", "_end"}
    exported = []
    for line in proc.stdout.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        kind, name = parts[-2], parts[-1]
        if name in linker_names or kind in ("A", "a"):
            continue
        exported.append(name)
    assert exported == ["PyInit_token_manager"]


NATIVE = Path(__file__).resolve().parents[2] / "native"
# Underscore names of the host, and the private fields the core has ever had reason to read.
HOST_INTERNAL = re.compile(
    r"\b(_Py\w+|ma_version_tag|tp_version_tag|ht_cached_keys|ma_keys|ma_values|ob_tid|ob_ref_\w+)\b"
)


@pytest.mark.skipif(not NATIVE.is_dir(), reason="runs from a checkout")
def test_host_internals_are_read_in_the_compatibility_header_alone():
    compat = NATIVE / "cpython" / "compat.hpp"
    assert HOST_INTERNAL.search(compat.read_text())  # the pattern finds what compat.hpp reads
    outside = [
        f"{path.relative_to(NATIVE)}:{n}: {line.strip()}"
        for path in sorted(NATIVE.rglob("*.[ch]pp"))
        if path != compat
        for n, line in enumerate(path.read_text().splitlines(), 1)
        if HOST_INTERNAL.search(line.split("//")[0])
    ]
    assert outside == []


# ---------------------------------------------------------------------------
# Logger


def test_logger_exists_and_stays_silent(tmp_path, tm_mod):
    logger = logging.getLogger("trevix.auth.token")
    assert tm_mod._logger is logger
    assert logger.name == "trevix.auth.token"

    records: list[logging.LogRecord] = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    class Store:
        base_dir = tmp_path

        def __init__(self, doc):
            self.doc = doc

        def load(self):
            return self.doc

    handler = Collect(level=logging.DEBUG)
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        future = (dt_mod.datetime.now(dt_mod.timezone.utc) + dt_mod.timedelta(hours=1)).isoformat()
        past = (dt_mod.datetime.now(dt_mod.timezone.utc) - dt_mod.timedelta(hours=1)).isoformat()
        tm = tm_mod.TokenManager(Store({"session_id": "s", "session_expires_at": future}), None)
        assert tm.get_session_id() == "s"
        assert tm._get_session_id() == "s"
        for doc in (None, {"session_id": "s", "session_expires_at": past}):
            with pytest.raises(exc_mod.NotAuthenticatedError):
                tm_mod.TokenManager(Store(doc), None).get_session_id()
        assert tm.token_status({"expires_at": future}) == "valid"
        assert tm.token_status({}) == "expired"
        assert tm._is_valid({"expires_at": "garbage"}) is False
        with pytest.raises(TypeError):
            tm.token_status(None)
        tm_mod._get_thread_lock("logger-check")
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert records == []


# ---------------------------------------------------------------------------
# Settings


def test_settings_defaults():
    out = run_child(
        f"""
        import json
        import {NAME} as m
        print(json.dumps([m.REFRESH_THRESHOLD, type(m.REFRESH_THRESHOLD).__name__,
                          m.MAX_JWT_TTL, type(m.MAX_JWT_TTL).__name__]))
        """
    )
    assert out == [300, "int", 86400, "int"]


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("60", 60),
        (" 60 ", 60),
        ("\t42\n", 42),
        ("-5", -5),
        ("+7", 7),
        ("0", 0),
        ("007", 7),
        ("1_000", 1000),
        ("١٢", 12),  # non-ASCII decimal digits, as int() reads them
        ("123456789012345678901234567890", 123456789012345678901234567890),
    ],
)
def test_settings_are_converted_like_int(text, value):
    out = run_child(
        f"""
        import json
        import {NAME} as m
        print(json.dumps([m.REFRESH_THRESHOLD, type(m.REFRESH_THRESHOLD).__name__,
                          m.MAX_JWT_TTL, type(m.MAX_JWT_TTL).__name__]))
        """,
        env={"TREVIX_REFRESH_THRESHOLD": text, "TREVIX_MAX_JWT_TTL": text},
    )
    assert out == [value, "int", value, "int"]


def test_settings_are_independent():
    out = run_child(
        f"""
        import json
        import {NAME} as m
        print(json.dumps([m.REFRESH_THRESHOLD, m.MAX_JWT_TTL]))
        """,
        env={"TREVIX_MAX_JWT_TTL": "3600"},
    )
    assert out == [300, 3600]


@pytest.mark.parametrize("var", ENV_VARS)
@pytest.mark.parametrize("text", ["", " ", "5m", "1.5", "0x10", "1__0", "_1", "1e3", "inf", "3 4"])
def test_bad_setting_fails_the_import_then_a_fixed_environment_imports(var, text):
    out = run_child(
        f"""
        import importlib, json, os, sys
        NAME = {NAME!r}
        try:
            importlib.import_module(NAME)
        except BaseException as e:
            first = [type(e).__name__, str(e)]
        else:
            first = None
        left = [NAME in sys.modules, hasattr(sys.modules["trevix.auth.core"], "token_manager")]
        os.environ[{var!r}] = "1234"
        os.environ["TREVIX_REFRESH_THRESHOLD" if {var!r} != "TREVIX_REFRESH_THRESHOLD" else "TREVIX_MAX_JWT_TTL"] = "77"
        m = importlib.import_module(NAME)
        print(json.dumps({{"first": first, "left": left, "refresh": m.REFRESH_THRESHOLD,
                           "max": m.MAX_JWT_TTL, "in_modules": sys.modules.get(NAME) is m,
                           "names": list(vars(m))[6:], "locks": len(m._thread_locks)}}))
        """,
        env={var: text},
    )
    assert out["first"] is not None and out["first"][0] == "ValueError"
    assert out["first"][1] == str(_int_error(text))
    assert out["left"] == [False, False]
    expected = {"TREVIX_REFRESH_THRESHOLD": 1234, "TREVIX_MAX_JWT_TTL": 77}
    if var == "TREVIX_MAX_JWT_TTL":
        expected = {"TREVIX_REFRESH_THRESHOLD": 77, "TREVIX_MAX_JWT_TTL": 1234}
    # both settings come from the corrected environment: the whole body ran again
    assert out["refresh"] == expected["TREVIX_REFRESH_THRESHOLD"]
    assert out["max"] == expected["TREVIX_MAX_JWT_TTL"]
    assert out["in_modules"] is True
    assert out["locks"] == 0
    assert out["names"] == (
        BODY_NAMES if host_fcntl is not None else [n for n in BODY_NAMES if n != "fcntl"]
    )


def _int_error(text):
    try:
        int(text)
    except ValueError as e:
        return e
    raise AssertionError(f"{text!r} is a valid int")


def test_settings_read_through_os_environ_get():
    # Any object other than an exact int goes through int(); an exact int is used as is.
    out = run_child(
        f"""
        import json, os
        import httpx, logging, threading, datetime, trevix.auth.exceptions
        try:
            import fcntl
        except ImportError:
            pass

        calls = []
        class Env(dict):
            def get(self, *args, **kwargs):
                if str(args[0]).startswith("TREVIX_"):
                    calls.append([list(args), sorted(kwargs)])
                return dict.get(self, *args, **kwargs)

        class Big(int):
            pass

        real = os.environ
        env = Env(real)
        env["TREVIX_REFRESH_THRESHOLD"] = Big(5)
        env.pop("TREVIX_MAX_JWT_TTL", None)
        os.environ = env
        try:
            import {NAME} as m
        finally:
            os.environ = real
        print(json.dumps({{"calls": calls, "refresh": [m.REFRESH_THRESHOLD, type(m.REFRESH_THRESHOLD).__name__],
                           "max": [m.MAX_JWT_TTL, type(m.MAX_JWT_TTL).__name__]}}))
        """
    )
    assert out["calls"] == [
        [["TREVIX_REFRESH_THRESHOLD", "300"], []],
        [["TREVIX_MAX_JWT_TTL", "86400"], []],
    ]
    assert out["refresh"] == [5, "int"]
    assert out["max"] == [86400, "int"]


@pytest.mark.parametrize(
    ("expr", "value"),
    [
        ("7", 7),
        ("True", 1),
        ("2.9", 2),
        ("-2.9", -2),
        ("type('I', (), {'__int__': lambda s: 9})()", 9),
    ],
)
def test_settings_from_non_text_objects(expr, value):
    out = run_child(
        f"""
        import json, os
        import httpx, logging, threading, datetime, trevix.auth.exceptions
        real = os.environ
        env = dict(real)
        env["TREVIX_REFRESH_THRESHOLD"] = {expr}
        os.environ = env
        try:
            import {NAME} as m
        finally:
            os.environ = real
        print(json.dumps([m.REFRESH_THRESHOLD, type(m.REFRESH_THRESHOLD).__name__]))
        """
    )
    assert out == [value, "int"]


# ---------------------------------------------------------------------------
# Re-import and reload


def test_reimport_after_removal_and_reload_return_the_recorded_module():
    out = run_child(
        f"""
        import importlib, importlib.util, json, os, sys
        NAME = {NAME!r}
        import {NAME} as m
        lock = m._get_thread_lock("k")
        mutex = m._thread_locks_mutex
        locks = m._thread_locks
        names = list(vars(m))
        m.REFRESH_THRESHOLD = 1234      # a rebinding survives, nothing is read again
        os.environ["TREVIX_MAX_JWT_TTL"] = "5"
        os.environ["TREVIX_REFRESH_THRESHOLD"] = "not a number"

        del sys.modules[NAME]
        m2 = importlib.import_module(NAME)
        again = [m2 is m, sys.modules[NAME] is m, m.MAX_JWT_TTL, m.REFRESH_THRESHOLD]

        r = importlib.reload(m)
        spec = importlib.util.find_spec(NAME)
        created = importlib.util.module_from_spec(spec)
        out = {{
            "again": again,
            "reload": [r is m, sys.modules[NAME] is m, m.MAX_JWT_TTL, m.REFRESH_THRESHOLD],
            "created_is_recorded": created is m,
            "kept": [m._thread_locks is locks, m._thread_locks_mutex is mutex,
                     m._thread_locks.get("k") is lock, len(m._thread_locks)],
            "names": list(vars(m)) == names,
        }}
        print(json.dumps(out))
        """
    )
    assert out["again"] == [True, True, 86400, 1234]
    assert out["reload"] == [True, True, 86400, 1234]
    assert out["created_is_recorded"] is True
    assert out["kept"] == [True, True, True, 1]
    assert out["names"] is True


def test_exec_of_another_module_object_after_import_is_refused():
    out = run_child(
        f"""
        import importlib, importlib.util, json, sys
        NAME = {NAME!r}
        spec = importlib.util.find_spec(NAME)
        early = importlib.util.module_from_spec(spec)   # created before anything was recorded
        m = importlib.import_module(NAME)
        try:
            spec.loader.exec_module(early)
        except BaseException as e:
            err = [type(e).__name__, str(e)]
        else:
            err = None
        print(json.dumps({{"distinct": early is not m, "err": err, "still": sys.modules[NAME] is m,
                           "early_has_body": "TokenManager" in vars(early)}}))
        """
    )
    assert out["distinct"] is True
    assert out["err"] == [
        "RuntimeError",
        "Module 'token_manager' has already been imported. Re-initialisation is not supported.",
    ]
    assert out["still"] is True
    assert out["early_has_body"] is False


def test_exec_by_hand_records_the_module_in_sys_modules():
    out = run_child(
        f"""
        import importlib, importlib.util, json, sys
        NAME = {NAME!r}
        spec = importlib.util.find_spec(NAME)
        mod = importlib.util.module_from_spec(spec)
        before = NAME in sys.modules
        spec.loader.exec_module(mod)
        after = sys.modules.get(NAME) is mod
        imported = importlib.import_module(NAME) is mod
        print(json.dumps([before, after, imported, "TokenManager" in vars(mod)]))
        """
    )
    assert out == [False, True, True, True]


def test_exec_by_hand_keeps_an_existing_sys_modules_entry():
    out = run_child(
        f"""
        import importlib.util, json, sys
        NAME = {NAME!r}
        spec = importlib.util.find_spec(NAME)
        mod = importlib.util.module_from_spec(spec)
        placeholder = object()
        sys.modules[NAME] = placeholder
        spec.loader.exec_module(mod)
        print(json.dumps([sys.modules[NAME] is placeholder, "TokenManager" in vars(mod)]))
        """
    )
    assert out == [True, True]


# ---------------------------------------------------------------------------
# Failed imports leave nothing behind

PREIMPORT = """
import builtins, importlib, json, os, sys, types
import httpx, logging, threading, datetime
import trevix.auth.exceptions
try:
    import fcntl
except ImportError:
    pass
NAME = "trevix.auth.core.token_manager"
"""

# (break the environment, repair it, expected exception type, expected text or None)
FAILED_IMPORTS = {
    "httpx-missing": (
        "saved = sys.modules['httpx']; sys.modules['httpx'] = None",
        "sys.modules['httpx'] = saved",
        "ModuleNotFoundError",
        None,
    ),
    "open-missing": (
        "saved = builtins.open; del builtins.open",
        "builtins.open = saved",
        "NameError",
        "name 'open' is not defined",
    ),
    "exceptions-lack-a-name": (
        "saved = sys.modules['trevix.auth.exceptions']\n"
        "stub = types.ModuleType('trevix.auth.exceptions')\n"
        "stub.NotAuthenticatedError = saved.NotAuthenticatedError\n"
        "sys.modules['trevix.auth.exceptions'] = stub",
        "sys.modules['trevix.auth.exceptions'] = saved",
        "ImportError",
        "cannot import name TokenFetchError",
    ),
    "datetime-lacks-a-name": (
        "saved = sys.modules['datetime']\n"
        "stub = types.ModuleType('datetime')\n"
        "stub.datetime = saved.datetime; stub.timezone = saved.timezone\n"
        "sys.modules['datetime'] = stub",
        "sys.modules['datetime'] = saved",
        "ImportError",
        "cannot import name timedelta",
    ),
    "fcntl-probe-raises-other": (
        "saved = sys.modules.pop('fcntl', None)\n"
        "class Boom:\n"
        "    @staticmethod\n"
        "    def find_spec(name, path=None, target=None):\n"
        "        if name == 'fcntl':\n"
        "            raise RuntimeError('fcntl probe exploded')\n"
        "        return None\n"
        "sys.meta_path.insert(0, Boom)",
        "sys.meta_path.remove(Boom)\nif saved is not None: sys.modules['fcntl'] = saved",
        "RuntimeError",
        "fcntl probe exploded",
    ),
    "getLogger-raises": (
        "saved = logging.getLogger\n"
        "def bad(*a, **k): raise OSError('no logger today')\n"
        "logging.getLogger = bad",
        "logging.getLogger = saved",
        "OSError",
        "no logger today",
    ),
    "Lock-raises": (
        "saved = threading.Lock\n"
        "def bad(*a, **k): raise LookupError('no lock today')\n"
        "threading.Lock = bad",
        "threading.Lock = saved",
        "LookupError",
        "no lock today",
    ),
}


@pytest.mark.parametrize("case", list(FAILED_IMPORTS))
def test_failed_import_leaves_nothing_and_a_repaired_one_succeeds(case):
    brk, fix, exc_name, text = FAILED_IMPORTS[case]
    code = PREIMPORT + textwrap.dedent(
        """
        {brk}
        try:
            importlib.import_module(NAME)
        except BaseException as e:
            first = [type(e).__name__, str(e)]
        else:
            first = None
        left = [NAME in sys.modules, hasattr(sys.modules["trevix.auth.core"], "token_manager")]
        {fix}
        m = importlib.import_module(NAME)
        print(json.dumps({{"first": first, "left": left, "names": list(vars(m))[6:],
                           "ok": sys.modules[NAME] is m, "fcntl": m._FCNTL_AVAILABLE,
                           "exc": m.TokenFetchError is trevix.auth.exceptions.TokenFetchError}}))
        """
    ).format(brk=brk, fix=fix)
    out = run_child(code)
    assert out["first"] is not None, "the broken import succeeded"
    assert out["first"][0] == exc_name
    if text is not None:
        assert out["first"][1] == text
    assert out["left"] == [False, False]
    assert out["ok"] is True
    assert out["exc"] is True
    assert out["fcntl"] is (host_fcntl is not None)
    assert out["names"] == (
        BODY_NAMES if host_fcntl is not None else [n for n in BODY_NAMES if n != "fcntl"]
    )


@pytest.mark.parametrize(
    "block",
    [
        "sys.modules['fcntl'] = None",
        # a finder that refuses with a subclass of ImportError
        "class NoFcntl(ImportError): pass\n"
        "class Refuse:\n"
        "    @staticmethod\n"
        "    def find_spec(name, path=None, target=None):\n"
        "        if name == 'fcntl':\n"
        "            raise NoFcntl('no fcntl here')\n"
        "        return None\n"
        "sys.meta_path.insert(0, Refuse)",
    ],
    ids=["none-in-sys-modules", "importerror-subclass"],
)
def test_without_fcntl_the_flag_is_false_and_the_name_unbound(block):
    code = PREIMPORT + textwrap.dedent(
        """
        sys.modules.pop('fcntl', None)
        {block}
        m = importlib.import_module(NAME)
        print(json.dumps([m._FCNTL_AVAILABLE, "fcntl" in vars(m), list(vars(m))[6:]]))
        """
    ).format(block=block)
    flag, has_name, names = run_child(code)
    assert flag is False
    assert has_name is False
    assert names == [n for n in BODY_NAMES if n != "fcntl"]


def test_exceptions_names_fall_back_to_submodules():
    code = PREIMPORT + textwrap.dedent(
        """
        saved = sys.modules['trevix.auth.exceptions']
        stub = types.ModuleType('trevix.auth.exceptions')
        class Mine(Exception): pass
        stub.NotAuthenticatedError = Mine
        sys.modules['trevix.auth.exceptions'] = stub
        sub = type('TokenFetchError', (Exception,), {})
        sys.modules['trevix.auth.exceptions.TokenFetchError'] = sub
        m = importlib.import_module(NAME)
        print(json.dumps([m.NotAuthenticatedError is Mine, m.TokenFetchError is sub]))
        """
    )
    assert run_child(code) == [True, True]


# ---------------------------------------------------------------------------
# Version test


def test_no_version_warning_when_built_for_this_interpreter(tm_mod):
    tag = sysconfig.get_config_var("EXT_SUFFIX")
    assert tm_mod.__file__.endswith(tag), "extension was not built for this interpreter"
    out = run_child(
        f"""
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {NAME}
        print(json.dumps([str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]))
        """,
        warnings_as_errors=False,
    )
    assert out == []


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="a free-threaded build only"
)
def test_the_gil_stays_off_after_importing_every_module_of_the_package():
    # Not forced either way: an extension that does not declare itself safe without the GIL
    # turns it back on for the whole process, with a RuntimeWarning (an error here).
    out = run_child(
        """
        import importlib, json, pkgutil, sys
        import trevix
        names = [m.name for m in pkgutil.walk_packages(trevix.__path__, "trevix.")]
        for name in names:
            importlib.import_module(name)
        print(json.dumps([sys._is_gil_enabled(), sorted(names)]))
        """,
        env={"PYTHON_GIL": None},
    )
    gil, names = out
    assert {NAME, "trevix.auth._fileid"} <= set(names)
    assert gil is False


# ---------------------------------------------------------------------------
# One interpreter per process

SUBINTERP_ERROR = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def _subinterpreters_available() -> bool:
    return any(importlib.util.find_spec(m) for m in ("_xxsubinterpreters", "_interpreters"))


needs_subinterpreters = pytest.mark.skipif(
    not _subinterpreters_available(), reason="no low-level subinterpreter module"
)

# Interpreters that share the main GIL reach the module, which refuses all but the first;
# 3.12 and later also make interpreters with a GIL of their own ("isolated"), which the host
# itself refuses for a module that does not declare support for them, before any code of the
# module runs. Either refusal is an ImportError.
KINDS = [
    "legacy",
    pytest.param(
        "isolated",
        marks=pytest.mark.skipif(
            sys.version_info < (3, 12), reason="interpreters with a GIL of their own came with 3.12"
        ),
    ),
]
HOST_REFUSAL = "module trevix.auth.core.token_manager does not support loading in subinterpreters"

SUBINTERP_PRELUDE = """
import importlib, json, os, sys
try:
    import _xxsubinterpreters as si
    def create(kind):
        return si.create(isolated=kind == "isolated") if sys.version_info >= (3, 12) else si.create()
except ImportError:
    import _interpreters as si
    def create(kind):
        return si.create(kind)
NAME = "trevix.auth.core.token_manager"

def in_subinterpreter(path, kind):
    code = (
        "import sys\\n"
        "try:\\n"
        "    import trevix.auth.core.token_manager as m\\n"
        "except BaseException as e:\\n"
        "    result = type(e).__name__ + '|' + str(e) + '|' + str('trevix.auth.core.token_manager' in sys.modules)\\n"
        "else:\\n"
        "    result = 'imported|' + str(m.REFRESH_THRESHOLD) + '|True'\\n"
        "with open(%r, 'w', encoding='utf-8') as f:\\n"
        "    f.write(result)\\n" % path
    )
    # Destroyed before it is left: 3.14 and later warn at shutdown of any still alive.
    interp = create(kind)
    try:
        si.run_string(interp, code)
    finally:
        si.destroy(interp)
    with open(path, encoding="utf-8") as f:
        return f.read().split("|")
"""


def refused(sub, kind):
    messages = {SUBINTERP_ERROR} if kind == "legacy" else {SUBINTERP_ERROR, HOST_REFUSAL}
    return sub[0] == "ImportError" and sub[1] in messages and sub[2] == "False"


@needs_subinterpreters
@pytest.mark.parametrize("kind", KINDS)
def test_second_interpreter_is_refused(tmp_path, kind):
    out = run_child(
        SUBINTERP_PRELUDE
        + textwrap.dedent(
            f"""
            m = importlib.import_module(NAME)
            sub = in_subinterpreter({str(tmp_path / "r.txt")!r}, {kind!r})
            print(json.dumps({{"sub": sub, "main": sys.modules[NAME] is m,
                               "works": m.TokenManager(None, None).token_status({{}})}}))
            """
        )
    )
    assert refused(out["sub"], kind), out["sub"]
    assert out["main"] is True
    assert out["works"] == "expired"


@needs_subinterpreters
def test_recorded_interpreter_survives_a_failed_import(tmp_path):
    out = run_child(
        SUBINTERP_PRELUDE
        + textwrap.dedent(
            f"""
            try:
                importlib.import_module(NAME)
            except ValueError:
                failed = True
            else:
                failed = False
            os.environ["TREVIX_REFRESH_THRESHOLD"] = "42"
            sub = in_subinterpreter({str(tmp_path / "r.txt")!r}, "legacy")
            m = importlib.import_module(NAME)
            print(json.dumps({{"failed": failed, "sub": sub, "main": m.REFRESH_THRESHOLD}}))
            """
        ),
        env={"TREVIX_REFRESH_THRESHOLD": "5m"},
    )
    assert out["failed"] is True
    assert out["sub"] == ["ImportError", SUBINTERP_ERROR, "False"]
    assert out["main"] == 42


@needs_subinterpreters
@pytest.mark.parametrize("kind", KINDS)
def test_first_importer_owns_the_module(tmp_path, kind):
    # The subinterpreter tries first. One that shares the GIL gets the module, and the main
    # interpreter is then the foreign one. One with a GIL of its own is refused before anything
    # is recorded (and before the package imports anything that the host cannot share between
    # such interpreters), so the main interpreter then imports and uses the module normally.
    out = run_child(
        SUBINTERP_PRELUDE
        + textwrap.dedent(
            f"""
            sub = in_subinterpreter({str(tmp_path / "r.txt")!r}, {kind!r})
            try:
                m = importlib.import_module(NAME)
            except BaseException as e:
                main = [type(e).__name__, str(e), NAME in sys.modules]
            else:
                main = ["imported", m.TokenManager(None, None).token_status({{}})]
            print(json.dumps({{"sub": sub, "main": main}}), flush=True)
            os._exit(0)
            """
        )
    )
    if kind == "legacy":
        assert out["sub"] == ["imported", "300", "True"]
        assert out["main"] == ["ImportError", SUBINTERP_ERROR, False]
    else:
        assert refused(out["sub"], kind), out["sub"]
        assert out["main"] == ["imported", "expired"]


# ---------------------------------------------------------------------------
# The built-in open is kept from import


@pytest.mark.skipif(host_fcntl is None, reason="lock files are used only where fcntl exists")
def test_lock_files_are_opened_with_the_open_kept_from_import(tmp_path, monkeypatch, tm_mod):
    class Store:
        base_dir = tmp_path

        def load(self):
            return {}

    class Registry:
        def get(self, alias):
            return {"system_key": "kept-open", "url": "u", "token_endpoint": "/e"}

    class Fetching(tm_mod.TokenManager):
        def _fetch_token(self, system_key, url, endpoint):
            return "fresh"

    def refuse(*args, **kwargs):
        raise AssertionError("open looked up at call time")

    monkeypatch.setattr(builtins, "open", refuse)
    monkeypatch.setattr(tm_mod, "open", refuse, raising=False)
    assert Fetching(Store(), Registry()).get_token("a") == "fresh"
    monkeypatch.undo()
    assert (tmp_path / ".lock_kept-open").exists()
