// Host glue: interned names, module-global lookup, calls into host objects, the with-protocol.
#include "host.hpp"

#include "texts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <utility>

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

namespace detail {
GlobalEntry global_entries[static_cast<unsigned>(Global::count)];
PyObject* global_namespace = nullptr;
PyObject* global_builtins = nullptr;

Ref global_lookup(Global which) noexcept {
#define TM_GLOBAL_NAME(n) &str_##n,
    static PyObject* const* const names[] = {TM_GLOBALS(TM_GLOBAL_NAME)};
#undef TM_GLOBAL_NAME
    PyObject* name = *names[static_cast<unsigned>(which)];
    // Versions are read before the lookups: should a lookup change a dict, the entry is stale
    // at once rather than wrong.
    const uint64_t namespace_version = version_of(global_namespace);
    uint64_t builtins_version = 0;
    PyObject* value = PyDict_GetItemWithError(global_namespace, name);
    if (!value) {
        if (PyErr_Occurred()) return {};
        if (global_builtins) {
            builtins_version = version_of(global_builtins);
            value = PyDict_GetItemWithError(global_builtins, name);
            if (!value && PyErr_Occurred()) return {};
        }
        if (!value) {
            PyErr_Format(PyExc_NameError, texts::name_not_defined, name);
            return {};
        }
    }
    global_entries[static_cast<unsigned>(which)] = GlobalEntry{namespace_version, builtins_version, value};
    return Ref::borrow(value);
}
}  // namespace detail

void set_namespace(PyObject* ns, PyObject* builtins_dict) noexcept {
    for (detail::GlobalEntry& entry : detail::global_entries) entry = detail::GlobalEntry{};
    Py_XINCREF(ns);
    Py_XSETREF(detail::global_namespace, ns);
    Py_XINCREF(builtins_dict);
    Py_XSETREF(detail::global_builtins, builtins_dict);
}

#if PY_VERSION_HEX < 0x030B0000
namespace {

// Remembers `found`, just looked up on obj as it is now.
void remember(LookupSite& site, PyObject* obj, PyObject* found) noexcept {
    site.type = nullptr;
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* dict = detail::instance_dict(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || (dict && !PyDict_Check(dict))) return;
    site = LookupSite{type, type->tp_version_tag, dict, dict ? detail::version_of(dict) : 0, found};
}
}  // namespace

namespace detail {
Ref lookup_attribute(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value) return value;
    site.type = nullptr;
    // Remembered only when the instance dict decided: the generic lookup, no data descriptor
    // of that name on the type, and the dict holds this very value.
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return value;
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr && Py_TYPE(descr)->tp_descr_set) return value;
    PyObject* dict = detail::instance_dict(obj);
    if (!dict || !PyDict_Check(dict)) return value;
    PyObject* held = PyDict_GetItemWithError(dict, name);
    if (!held && PyErr_Occurred()) PyErr_Clear();  // the lookup above succeeded; nothing to keep
    if (held == value.get()) remember(site, obj, held);
    return value;
}

int lookup_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept {
    PyObject* found = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, &found);
    *out = Ref::steal(found);
    if (!found) return -1;
    if (unbound) {
        remember(site, obj, found);  // found on the type; the instance dict has no such name
    } else {
        site.type = nullptr;
    }
    return unbound;
}
}  // namespace detail
#endif

namespace detail {
Ref missing_key(PyObject* key) noexcept {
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

Ref get_with_empty_dict(PyObject* obj, PyObject* key) noexcept {
    Ref fallback = Ref::steal(PyDict_New());
    if (!fallback) return {};
    return call_method(obj, str_get, key, fallback.get());
}
}  // namespace detail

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

// The host's lock object as its _thread module lays it out in CPython 3.10 to 3.12. Where the
// type matches it, an uncontended acquire() is the host's own first step done here: one try
// of the lock without waiting and without giving up the GIL, then the "locked" mark; and a
// release() of a locked lock is the host's release done here. Anything else (a lock held
// elsewhere, which means waiting and signal handling; releasing an unlocked lock, which
// raises) goes to the host's methods.
struct HostLock {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};
bool lock_layout_known = false;

bool try_acquire(PyObject* lock) noexcept {
    auto* l = reinterpret_cast<HostLock*>(lock);
    if (PyThread_acquire_lock_timed(l->lock_lock, 0, 0) != PY_LOCK_ACQUIRED) return false;
    l->locked = 1;
    return true;
}

bool release_locked(PyObject* lock) noexcept {
    auto* l = reinterpret_cast<HostLock*>(lock);
    if (!l->locked) return false;
    PyThread_release_lock(l->lock_lock);
    l->locked = 0;
    return true;
}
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
#if PY_VERSION_HEX < 0x030D0000
    lock_layout_known = std::strcmp(type->tp_name, "_thread.lock") == 0 &&
                        type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(HostLock)) &&
                        type->tp_weaklistoffset == static_cast<Py_ssize_t>(offsetof(HostLock, in_weakreflist)) &&
                        !PyType_HasFeature(type, Py_TPFLAGS_BASETYPE);
#endif
}

Ref Context::enter(PyObject* manager) noexcept {
    PyTypeObject* type = Py_TYPE(manager);
    if (type == lock_type) {
        if (lock_layout_known && try_acquire(manager)) {
            held_lock_ = manager;
            return Ref::borrow(Py_True);
        }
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
    if (PyObject* lock = std::exchange(held_lock_, nullptr)) {
        if (release_locked(lock)) return Ref::borrow(Py_None);
        return call(lock_release, lock);
    }
    Ref func = std::move(exit_func_);
    Ref self = std::move(exit_self_);
    if (lock_fast_) {
        if (lock_layout_known && release_locked(self.get())) return Ref::borrow(Py_None);
        return call(func.get(), self.get());
    }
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
