// Host glue: interned names, module-global lookup, calls into host objects, the with-protocol.
#include "host.hpp"

#include "texts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cstdio>

namespace tvx {

#define TM_DEFINE_NAME(n) PyObject* str_##n = nullptr;
TM_NAMES(TM_DEFINE_NAME)
#undef TM_DEFINE_NAME

PyObject* str_empty = nullptr;
PyObject* str_return = nullptr;
PyObject* int_0 = nullptr;
PyObject* int_10 = nullptr;
PyObject* int_7200 = nullptr;
PyObject* kwnames_json_timeout = nullptr;
PyObject* kwnames_tzinfo = nullptr;

PyTypeObject* datetime_type = nullptr;
PyTypeObject* timezone_type = nullptr;

namespace {
PyObject* g_namespace = nullptr;  // strong: the module namespace
PyObject* g_builtins = nullptr;   // strong: builtins.__dict__

bool intern(PyObject*& slot, const char* s) noexcept {
    if (slot) return true;
    slot = PyUnicode_InternFromString(s);
    return slot != nullptr;
}
}  // namespace

bool init_names() noexcept {
#define TM_INTERN_NAME(n) \
    if (!intern(str_##n, #n)) return false;
    TM_NAMES(TM_INTERN_NAME)
#undef TM_INTERN_NAME
    if (!intern(str_empty, "") || !intern(str_return, "return")) return false;
    if (!int_0 && !(int_0 = PyLong_FromLong(0))) return false;
    if (!int_10 && !(int_10 = PyLong_FromLong(10))) return false;
    if (!int_7200 && !(int_7200 = PyLong_FromLong(7200))) return false;
    if (!kwnames_json_timeout && !(kwnames_json_timeout = PyTuple_Pack(2, str_json, str_timeout)))
        return false;
    if (!kwnames_tzinfo && !(kwnames_tzinfo = PyTuple_Pack(1, str_tzinfo))) return false;
    return true;
}

Ref text(const char* utf8) noexcept { return Ref::steal(PyUnicode_FromString(utf8)); }

namespace {

// What the last lookup of a name found. It stays valid while neither dict has changed: every
// change to a dict gives it a new, process-wide unique version tag (what the interpreter's
// own global-name cache relies on), so a rebinding or a deletion is seen at the next use.
struct GlobalEntry {
    PyObject* name = nullptr;        // interned: entries are keyed by identity
    uint64_t namespace_version = 0;  // the namespace as it was when `value` was found
    uint64_t builtins_version = 0;   // 0: found in the namespace
    PyObject* value = nullptr;       // borrowed from the dict that holds it
};
constexpr size_t global_slots = 64;
GlobalEntry g_global_entries[global_slots];

inline uint64_t version_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

inline size_t home_slot(PyObject* name) noexcept {
    // Fibonacci hashing of the address: interned names sit in a few pools, so low bits alone
    // would crowd them into a few slots.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> 58);
}

// The entry reserved for `name`, or nullptr for a name that has none (looked up uncached).
inline GlobalEntry* entry_for(PyObject* name) noexcept {
    for (size_t i = home_slot(name), probes = 0; probes < global_slots; i = (i + 1) % global_slots, ++probes) {
        if (g_global_entries[i].name == name) return &g_global_entries[i];
        if (!g_global_entries[i].name) return nullptr;
    }
    return nullptr;
}

// Every name the module reads as a global gets an entry of its own.
void reserve_global_entries() noexcept {
    for (PyObject* name : {str_httpx, str_logging, str_os, str_threading, str_datetime, str_timezone,
                           str_NotAuthenticatedError, str_TokenFetchError, str_fcntl, str__FCNTL_AVAILABLE,
                           str__thread_locks, str__thread_locks_mutex, str__get_thread_lock,
                           str_REFRESH_THRESHOLD, str_MAX_JWT_TTL}) {
        size_t i = home_slot(name);
        while (g_global_entries[i].name && g_global_entries[i].name != name) i = (i + 1) % global_slots;
        g_global_entries[i] = GlobalEntry{name, 0, 0, nullptr};
    }
}

}  // namespace

void set_namespace(PyObject* ns, PyObject* builtins_dict) noexcept {
    for (GlobalEntry& entry : g_global_entries) entry = GlobalEntry{};
    reserve_global_entries();
    Py_XINCREF(ns);
    Py_XSETREF(g_namespace, ns);
    Py_XINCREF(builtins_dict);
    Py_XSETREF(g_builtins, builtins_dict);
}

Ref global(PyObject* name) noexcept {
    GlobalEntry* entry = entry_for(name);
    if (entry && entry->value && entry->namespace_version == version_of(g_namespace) &&
        (entry->builtins_version == 0 || (g_builtins && entry->builtins_version == version_of(g_builtins)))) {
        return Ref::borrow(entry->value);
    }
    // Versions are read before the lookups: should a lookup change a dict, the entry is stale
    // at once rather than wrong.
    const uint64_t namespace_version = version_of(g_namespace);
    uint64_t builtins_version = 0;
    PyObject* value = PyDict_GetItemWithError(g_namespace, name);
    if (!value) {
        if (PyErr_Occurred()) return {};
        if (g_builtins) {
            builtins_version = version_of(g_builtins);
            value = PyDict_GetItemWithError(g_builtins, name);
            if (!value && PyErr_Occurred()) return {};
        }
        if (!value) {
            PyErr_Format(PyExc_NameError, texts::name_not_defined, name);
            return {};
        }
    }
    if (entry) *entry = GlobalEntry{name, namespace_version, builtins_version, value};
    return Ref::borrow(value);
}

Ref getitem(PyObject* obj, PyObject* key) noexcept {
    if (PyDict_CheckExact(obj)) {
        PyObject* value = PyDict_GetItemWithError(obj, key);
        if (value) return Ref::borrow(value);
        if (!PyErr_Occurred()) {
            // KeyError carries the key itself, as dict.__getitem__ raises it (tuples wrapped).
            if (PyTuple_Check(key)) {
                Ref args = Ref::steal(PyTuple_Pack(1, key));
                if (args) PyErr_SetObject(PyExc_KeyError, args.get());
            } else {
                PyErr_SetObject(PyExc_KeyError, key);
            }
        }
        return {};
    }
    return Ref::steal(PyObject_GetItem(obj, key));
}

Ref get_or_none(PyObject* obj, PyObject* key) noexcept {
    if (PyDict_CheckExact(obj)) {
        PyObject* value = PyDict_GetItemWithError(obj, key);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
        return Ref::borrow(Py_None);
    }
    return call_method(obj, str_get, key);
}

Ref get_or_empty_dict(PyObject* obj, PyObject* key) noexcept {
    if (PyDict_CheckExact(obj)) {
        PyObject* value = PyDict_GetItemWithError(obj, key);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
        return Ref::steal(PyDict_New());
    }
    Ref fallback = Ref::steal(PyDict_New());
    if (!fallback) return {};
    return call_method(obj, str_get, key, fallback.get());
}

Ref concat(PyObject* a, PyObject* b, PyObject* c, PyObject* d) noexcept {
    Ref out = Ref::steal(PyUnicode_Concat(a, b));
    for (PyObject* next : {c, d}) {
        if (!out || !next) break;
        out = Ref::steal(PyUnicode_Concat(out.get(), next));
    }
    return out;
}

void raise_format(PyObject* type, const char* format, ...) noexcept {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    const Py_ssize_t length = n < 0 ? 0 : std::min<Py_ssize_t>(n, sizeof buffer - 1);
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(buffer, length, "replace"));
    if (message) PyErr_SetObject(type, message.get());
}

void raise_object(PyObject* exc) noexcept {
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    } else if (PyExceptionClass_Check(exc)) {
        PyErr_SetNone(exc);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

namespace {
PyTypeObject* lock_type = nullptr;  // strong
PyObject* lock_acquire = nullptr;   // strong: lock.acquire, the same function as lock.__enter__
PyObject* lock_release = nullptr;   // strong: lock.release, the same function as lock.__exit__
}  // namespace

void learn_lock_type(PyObject* lock) noexcept {
    if (lock_type) return;
    PyTypeObject* type = Py_TYPE(lock);
    Ref acquire = Ref::borrow(_PyType_Lookup(type, str_acquire));
    Ref release = Ref::borrow(_PyType_Lookup(type, str_release));
    if (!acquire || !release || !PyType_HasFeature(Py_TYPE(acquire.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
        !PyType_HasFeature(Py_TYPE(release.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        return;  // not the lock we know: every lock goes through the general path
    }
    Py_INCREF(type);
    lock_type = type;
    lock_acquire = acquire.release();
    lock_release = release.release();
}

Ref Context::enter(PyObject* manager) noexcept {
    PyTypeObject* type = Py_TYPE(manager);
    if (type == lock_type) {
        Ref acquired = call(lock_acquire, manager);
        if (acquired) {
            exit_func_ = Ref::borrow(lock_release);
            exit_self_ = Ref::borrow(manager);
            lock_fast_ = true;
        }
        return acquired;
    }
    // The with statement finds both methods on the type, __exit__ first.
    Ref exit_descr = Ref::borrow(_PyType_Lookup(type, str___exit__));
    if (!exit_descr) {
        PyErr_SetObject(PyExc_AttributeError, str___exit__);
        return {};
    }
    Ref enter_descr = Ref::borrow(_PyType_Lookup(type, str___enter__));
    if (!enter_descr) {
        PyErr_SetObject(PyExc_AttributeError, str___enter__);
        return {};
    }
    // Keep method descriptors unbound: calling them with the manager first needs no bound method.
    auto bind = [&](PyObject* descr, Ref& func, Ref& self) {
        PyTypeObject* dtype = Py_TYPE(descr);
        if (PyType_HasFeature(dtype, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            func = Ref::borrow(descr);
            self = Ref::borrow(manager);
        } else if (dtype->tp_descr_get) {
            func = Ref::steal(dtype->tp_descr_get(descr, manager, reinterpret_cast<PyObject*>(type)));
        } else {
            func = Ref::borrow(descr);
        }
        return static_cast<bool>(func);
    };
    Ref enter_func, enter_self;
    if (!bind(exit_descr.get(), exit_func_, exit_self_) || !bind(enter_descr.get(), enter_func, enter_self)) {
        exit_func_.reset();
        exit_self_.reset();
        return {};
    }
    Ref result = enter_self ? call(enter_func.get(), enter_self.get()) : call(enter_func.get());
    if (!result) {
        exit_func_.reset();
        exit_self_.reset();
    }
    return result;
}

Ref Context::call_exit(PyObject* t, PyObject* v, PyObject* tb) noexcept {
    Ref func = std::move(exit_func_);
    Ref self = std::move(exit_self_);
    if (lock_fast_) return call(func.get(), self.get());
    if (self) return call(func.get(), self.get(), t, v, tb);
    return call(func.get(), t, v, tb);
}

bool Context::leave() noexcept {
    Ref result = call_exit(Py_None, Py_None, Py_None);
    return static_cast<bool>(result);
}

bool Context::leave_with_error() noexcept {
    ErrorState err;
    int suppress;
    {
        Handling handling(err);
        Ref result = call_exit(err.type(), err.value(), err.traceback());
        if (!result) return false;  // __exit__'s own exception, with err as its context
        suppress = PyObject_IsTrue(result.get());
        if (suppress < 0) return false;
    }
    if (suppress) {
        err.discard();
        return true;
    }
    err.restore();
    return false;
}

}  // namespace tvx
