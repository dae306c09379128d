// Host glue: interned texts, calls into host objects, the with-protocol.
#include "cpython/host.hpp"

#include "cpython/texts.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace tvx {

TVX_HOST_NAMES(TVX_DEFINE_NAME)
PyObject* str_empty = nullptr;
PyObject* str_return = nullptr;

PyTypeObject* datetime_type = nullptr;
PyTypeObject* timezone_type = nullptr;
PyObject* datetime_now = nullptr;
PyCFunction datetime_now_impl = nullptr;

bool make_texts(const TextDef* defs, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        PyObject*& slot = *defs[i].slot;
        if (!slot && !(slot = PyUnicode_InternFromString(defs[i].utf8))) return false;
    }
    return true;
}

bool init_host_names() noexcept {
    static const TextDef defs[] = {TVX_HOST_NAMES(TVX_TEXT_DEF){&str_empty, ""}, {&str_return, "return"}};
    return make_texts(defs);
}

Ref text(const char* utf8) noexcept {
    return Ref::steal(PyUnicode_FromString(utf8));
}

#ifdef TVX_LOOKUP_MEMORY
namespace {

// Whether every key of `dict` is an exact text, so that looking a name up there runs no code.
bool text_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The state of obj's instance dict before a lookup.
struct DictState {
    bool known = false;
    PyObject* dict = nullptr;
    uint64_t version = 0;

    explicit DictState(PyObject* obj) noexcept {
        dict = compat::instance_dict(obj, &known);
        if (dict) version = compat::dict_version(dict);
    }
    // Whether obj's instance dict is still that dict, unchanged, and safe to rely on.
    bool unchanged(PyObject* obj) const noexcept {
        bool still_known;
        if (!known || compat::instance_dict(obj, &still_known) != dict) return false;
        return !dict ||
               (PyDict_CheckExact(dict) && compat::dict_version(dict) == version && text_keys_only(dict));
    }
};

// Remembers `found`; the references given up are released last, as releasing can run code.
void remember(LookupSite& site, PyTypeObject* type, PyObject* descr, const DictState& state,
              PyObject* found) noexcept {
    Ref old_type = Ref::steal(reinterpret_cast<PyObject*>(site.type));
    Ref old_descr = Ref::steal(site.descr);
    Ref old_found = Ref::steal(site.found);
    Py_INCREF(type);
    Py_XINCREF(descr);
    Py_INCREF(found);
    site = LookupSite{type, descr, state.dict, state.version, found};
}
}  // namespace

namespace detail {
Ref lookup_attribute(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    const DictState before(obj);
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value) return value;
    // Remembered only when the instance dict decided with no descriptor of that name anywhere
    // on the type (a non-data descriptor's class could gain __set__ later), and the dict holds
    // this very value.
    if (Py_TYPE(obj) != type || type->tp_getattro != PyObject_GenericGetAttr) return value;
    if (compat::type_lookup(type, name) || !before.unchanged(obj) || !before.dict) return value;
    if (PyDict_GetItemWithError(before.dict, name) == value.get())
        remember(site, type, nullptr, before, value.get());
    return value;
}

int lookup_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    const DictState before(obj);
    const int unbound = compat::get_method(obj, name, out);
    if (unbound != 1) return unbound;
    // Found on the type, and the instance dict had no such name.
    if (Py_TYPE(obj) == type && type->tp_getattro == PyObject_GenericGetAttr &&
        compat::type_lookup(type, name) == out->get() && before.unchanged(obj)) {
        remember(site, type, out->get(), before, out->get());
    }
    return 1;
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

namespace {
// Whether the host accepts `klass` in an except clause: an exception class, or (for a clause
// naming one object) a tuple of them, one level deep.
bool catchable(PyObject* klass, bool tuple_allowed) noexcept {
    if (!tuple_allowed || !PyTuple_Check(klass)) return PyExceptionClass_Check(klass);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(klass); ++i) {
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(klass, i))) return false;
    }
    return true;
}
}  // namespace

int catches(PyObject* value, PyObject* const* spec, int count) noexcept {
    // `except (A, B):` is one tuple whose items must be classes; `except A:` may name a tuple.
    for (int i = 0; i < count; ++i) {
        if (!catchable(spec[i], count == 1)) {
            PyErr_SetString(PyExc_TypeError, texts::cannot_catch);
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (PyErr_GivenExceptionMatches(value, spec[i])) return 1;
    }
    return 0;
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
        PyErr_SetString(PyExc_TypeError, texts::cannot_raise);
    }
}

namespace {
PyTypeObject* lock_type = nullptr;  // strong
PyObject* lock_acquire = nullptr;   // strong: lock.acquire, the same function as lock.__enter__
PyObject* lock_release = nullptr;   // strong: lock.release, the same function as lock.__exit__
PyObject* lock_locked = nullptr;    // strong: lock.locked, or null (then the lock is tried blind)
compat::LockLayout lock_layout = compat::LockLayout::unknown;  // LOCK_LAYOUT (compat.hpp), if known

// How often a lock found taken is tried again before the thread waits for it for real.
constexpr int lock_retries = 16;

#ifdef Py_GIL_DISABLED
// type.__mro__'s own getter, which reads tp_mro under the host's type lock.
getter find_mro_getter() noexcept {
    for (PyGetSetDef* g = PyType_Type.tp_getset; g && g->name; ++g) {
        if (std::strcmp(g->name, texts::mro_name) == 0) return g->get;
    }
    return nullptr;
}
#endif

// The type's MRO, held. On free-threaded builds another thread may replace it (a class's
// __bases__ assigned) and release the old tuple while we read it.
Ref type_mro(PyTypeObject* type) noexcept {
#ifdef Py_GIL_DISABLED
    static const getter mro_getter = find_mro_getter();
    if (mro_getter) return Ref::steal(mro_getter(reinterpret_cast<PyObject*>(type), nullptr));
#endif
    return Ref::borrow(type->tp_mro);
}

// What the with statement finds for `name` on `type`: the first entry along its MRO.
// 1 with the entry, 0 when there is none, -1 with an exception set.
int type_attribute(PyTypeObject* type, PyObject* name, Ref* out) noexcept {
    Ref mro = type_mro(type);
    if (!mro || !PyTuple_Check(mro.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, texts::no_mro);
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(base));
#else
        Ref dict = Ref::borrow(base->tp_dict);
#endif
        if (!dict) continue;
        const int found = dict_get(dict.get(), name, out);
        if (found) return found;
    }
    return 0;
}
}  // namespace

void learn_lock_type(PyObject* lock) noexcept {
    if (lock_type) return;
    PyTypeObject* type = Py_TYPE(lock);
    Ref acquire, release;
    if (type_attribute(type, str_acquire, &acquire) <= 0 ||
        type_attribute(type, str_release, &release) <= 0 ||
        !PyType_HasFeature(Py_TYPE(acquire.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
        !PyType_HasFeature(Py_TYPE(release.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyErr_Clear();
        return;  // not the lock we know: every lock goes through the general path
    }
    Py_INCREF(type);
    lock_type = type;
    lock_acquire = acquire.release();
    lock_release = release.release();
    lock_layout = compat::lock_layout(type);
    // locked() tells a free lock without acquire()'s argument parsing, which costs more than
    // the rest of an uncontended acquire().
    Ref locked;
    const int found = type_attribute(type, str_locked, &locked);
    if (found < 0) PyErr_Clear();
    if (found > 0 && PyType_HasFeature(Py_TYPE(locked.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        lock_locked = locked.release();
    }
}

namespace {
// Takes a lock of the known type. Under the GIL a lock found taken is most often held by a
// thread switched out in the middle of a short call and waiting for the GIL: parking at once
// would make every later release pay for a wake-up that cannot make progress (a convoy). So the
// lock is tried again after giving the GIL (without a GIL, the CPU) up briefly, a bounded number
// of times; only then does the thread wait for real, through acquire(), with the GIL released
// and no CPU spent, as it does behind a fetch in flight. True, or empty with an exception set.
Ref acquire_patiently(PyObject* lock) noexcept {
    for (int tries = 0;; ++tries) {
        if (lock_layout != compat::LockLayout::unknown) {
            if (compat::try_acquire(lock, lock_layout)) return Ref::borrow(Py_True);
        } else if (lock_locked) {
            // Under the GIL nothing runs between the two calls, so a free lock is taken at once;
            // without a GIL, one taken in between is waited for.
            Ref locked = call(lock_locked, lock);
            if (!locked) return {};
            if (locked.get() == Py_False) return call(lock_acquire, lock);
        } else {
            Ref taken = call(lock_acquire, lock, Py_False);
            if (!taken || taken.get() != Py_False) return taken;
        }
        if (tries == lock_retries) return call(lock_acquire, lock);
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::yield();
        Py_END_ALLOW_THREADS
    }
}
}  // namespace

Ref Context::enter(PyObject* manager) noexcept {
    PyTypeObject* type = Py_TYPE(manager);
    if (type == lock_type) {
        Ref acquired = acquire_patiently(manager);
        if (acquired) held_lock_ = manager;
        return acquired;
    }
    // The with statement finds both methods on the type, __exit__ first.
    Ref exit_descr, enter_descr;
    int found = type_attribute(type, str___exit__, &exit_descr);
    if (found <= 0) {
        if (found == 0) PyErr_SetObject(PyExc_AttributeError, str___exit__);
        return {};
    }
    found = type_attribute(type, str___enter__, &enter_descr);
    if (found <= 0) {
        if (found == 0) PyErr_SetObject(PyExc_AttributeError, str___enter__);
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
        if (compat::release_locked(lock, lock_layout)) return Ref::borrow(Py_None);
        return call(lock_release, lock);
    }
    Ref func = std::move(exit_func_);
    Ref self = std::move(exit_self_);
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
