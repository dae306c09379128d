// Host glue: interned texts, calls into host objects, the with-protocol. Knows nothing of tokens.
#pragma once

#include "cpython/compat.hpp"
#include "cpython/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tvx {

// Interned names and constant texts, made once per process and never freed. Each layer lists
// its own: `str_<name>` is the interned text of <name>, `str_<what>` a constant text.
#define TVX_DECLARE_NAME(n) extern PyObject* str_##n;
#define TVX_DEFINE_NAME(n) PyObject* str_##n = nullptr;
#define TVX_TEXT_DEF(n) {&str_##n, #n},

// The names this layer uses itself.
#define TVX_HOST_NAMES(X) X(get) X(acquire) X(release) X(locked) X(__enter__) X(__exit__)
TVX_HOST_NAMES(TVX_DECLARE_NAME)
extern PyObject* str_empty;   // ""
extern PyObject* str_return;  // "return"

// One text to make: where it is kept, and its UTF-8 characters.
struct TextDef {
    PyObject** slot;
    const char* utf8;
};

// Makes (interns) every text of `defs` not made yet. False with an exception set. Idempotent.
bool make_texts(const TextDef* defs, size_t count) noexcept;

template <size_t N>
bool make_texts(const TextDef (&defs)[N]) noexcept {
    return make_texts(defs, N);
}

// Makes this layer's own texts. False with an exception set. Idempotent.
bool init_host_names() noexcept;

// Utf-8 literal as a new text object.
Ref text(const char* utf8) noexcept;

// A critical section on one object: on free-threaded builds no other thread is inside one on
// the same object meanwhile. Before 3.13 the GIL is that lock.
#if PY_VERSION_HEX >= 0x030D0000
#define TVX_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define TVX_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define TVX_BEGIN_CRITICAL_SECTION(op) {
#define TVX_END_CRITICAL_SECTION() }
#endif

// dict[key] as a strong reference: 1 found (in *out), 0 missing, -1 with an exception set.
// A borrowed result could be freed by a concurrent change to the dict on free-threaded builds;
// with the GIL, the borrowed result taken at once is the same and measured a little cheaper.
inline int dict_get(PyObject* dict, PyObject* key, Ref* out) noexcept {
#ifdef Py_GIL_DISABLED
    PyObject* value;
    const int found = PyDict_GetItemRef(dict, key, &value);
    *out = Ref::steal(value);
    return found;
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    *out = Ref::borrow(value);
    return value ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// The original datetime and timezone classes, for the exact fast paths of time arithmetic.
extern PyTypeObject* datetime_type;    // borrowed
extern PyTypeObject* timezone_type;    // borrowed
extern PyObject* datetime_now;         // strong: datetime.now as the host made it, or null
extern PyCFunction datetime_now_impl;  // the C function behind it at import

// Whether datetime.now is still the host's own, untouched function, so that the system clock
// read directly gives what it would give. Clock-freezing test libraries replace the C function
// behind it (or rebind the module's names, which the callers check).
inline bool host_clock() noexcept {
    return datetime_now && PyCFunction_GetFunction(datetime_now) == datetime_now_impl;
}

inline Ref getattr(PyObject* obj, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// obj.name(args...) looked up the way the host looks up a method on an instance.
template <typename... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) noexcept {
    PyObject* argv[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, argv, sizeof...(A) + 1, nullptr));
}

template <typename... A>
Ref call(PyObject* callable, A... args) noexcept {
    if constexpr (sizeof...(A) == 0) {
        return Ref::steal(PyObject_CallNoArgs(callable));
    } else {
        PyObject* argv[] = {args...};
        return Ref::steal(PyObject_Vectorcall(callable, argv, sizeof...(A), nullptr));
    }
}

// One place where the module looks up an attribute of a host object, with what the last lookup
// there found (LOOKUP_MEMORY in compat.hpp). A result is reused only while the host's own
// lookup would give it again: the object has the same type, the type's attribute lookup is the
// generic one, the type's MRO still holds the same object under the name (nothing, for a value
// from the instance dict), and the instance dict is the same dict with the same version tag.
// Nothing is remembered from a lookup during which anything of that changed, nor from an
// instance dict with keys other than exact texts (whose comparison could run code). The site
// holds strong references to what it remembers, so nothing it may hand out again can be freed.
struct LookupSite {
#ifdef TVX_LOOKUP_MEMORY
    PyTypeObject* type = nullptr;  // strong; null: nothing remembered
    PyObject* descr = nullptr;     // strong: what the type's MRO held for the name, or null
    PyObject* dict = nullptr;      // the instance dict, compared by identity only, or null
    uint64_t dict_version = 0;
    PyObject* found = nullptr;  // strong
#endif
};

#ifdef TVX_LOOKUP_MEMORY
namespace detail {
inline bool still_valid(const LookupSite& site, PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != site.type || type->tp_getattro != PyObject_GenericGetAttr) return false;
    // The MRO lookup first: it is the only step that could run code (which could also have
    // changed obj's class).
    if (compat::type_lookup(type, name) != site.descr || Py_TYPE(obj) != type) return false;
    bool known;
    PyObject* dict = compat::instance_dict(obj, &known);
    return dict == site.dict && (!dict || compat::dict_version(dict) == site.dict_version);
}

Ref lookup_attribute(PyObject* obj, PyObject* name, LookupSite& site) noexcept;
int lookup_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept;
}  // namespace detail

// obj.name, exactly as PyObject_GetAttr.
inline Ref getattr_at(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    if (detail::still_valid(site, obj, name)) return Ref::borrow(site.found);
    return detail::lookup_attribute(obj, name, site);
}

// The host's method lookup: 1 with the unbound function found on the type (call it with obj
// first), 0 with the attribute itself, -1 with an exception set.
inline int get_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept {
    if (detail::still_valid(site, obj, name)) {
        *out = Ref::borrow(site.found);
        return 1;
    }
    return detail::lookup_method(obj, name, site, out);
}

// obj.name(args...), looked up through `site`.
template <typename... A>
Ref call_method_at(PyObject* obj, PyObject* name, LookupSite& site, A... args) noexcept {
    Ref callable;
    const int unbound = get_method(obj, name, site, &callable);
    if (unbound < 0) return {};
    PyObject* argv[] = {obj, args...};
    constexpr size_t argc = sizeof...(A) + 1;
    if (!unbound) return Ref::steal(PyObject_Vectorcall(callable.get(), argv + 1, argc - 1, nullptr));
    return Ref::steal(PyObject_Vectorcall(callable.get(), argv, argc, nullptr));
}
#else
inline Ref getattr_at(PyObject* obj, PyObject* name, LookupSite&) noexcept {
    return getattr(obj, name);
}

inline int get_method(PyObject* obj, PyObject* name, LookupSite&, Ref* out) noexcept {
    return compat::get_method(obj, name, out);
}

template <typename... A>
Ref call_method_at(PyObject* obj, PyObject* name, LookupSite&, A... args) noexcept {
    return call_method(obj, name, args...);
}
#endif

// PyObject_IsTrue, with an exact dict's answer (its length) taken directly.
inline int truth(PyObject* obj) noexcept {
    if (PyDict_CheckExact(obj)) return PyDict_GET_SIZE(obj) != 0;
    return PyObject_IsTrue(obj);
}

namespace detail {
Ref missing_key(PyObject* key) noexcept;  // empty, with KeyError(key) unless a lookup error is set
Ref get_with_empty_dict(PyObject* obj, PyObject* key) noexcept;
}  // namespace detail

// obj[key]; for an exact dict without the host's method dispatch.
inline Ref getitem(PyObject* obj, PyObject* key) noexcept {
    if (PyDict_CheckExact(obj)) {
        Ref value;
        return dict_get(obj, key, &value) > 0 ? std::move(value) : detail::missing_key(key);
    }
    return Ref::steal(PyObject_GetItem(obj, key));
}

// obj.get(key) and obj.get(key, <new empty dict>); for an exact dict without the call.
inline Ref get_or_none(PyObject* obj, PyObject* key) noexcept {
    if (PyDict_CheckExact(obj)) {
        Ref value;
        const int found = dict_get(obj, key, &value);
        if (found) return found > 0 ? std::move(value) : Ref();
        return Ref::borrow(Py_None);
    }
    return call_method(obj, str_get, key);
}

inline Ref get_or_empty_dict(PyObject* obj, PyObject* key) noexcept {
    if (PyDict_CheckExact(obj)) {
        Ref value;
        const int found = dict_get(obj, key, &value);
        if (found) return found > 0 ? std::move(value) : Ref();
        return Ref::steal(PyDict_New());
    }
    return detail::get_with_empty_dict(obj, key);
}

// format(obj, ""): the text form used in messages.
inline Ref format(PyObject* obj) noexcept {
    return Ref::steal(PyObject_Format(obj, str_empty));
}

// Whether the exception `value` is caught by an except clause naming the `count` objects of
// `spec` (a tuple of them when more than one), as the host decides it: 1 or 0, or -1 with the
// host's TypeError set when one of them is not an exception class (a single one may be a tuple
// of exception classes).
int catches(PyObject* value, PyObject* const* spec, int count) noexcept;

// Concatenation of text objects.
Ref concat(PyObject* a, PyObject* b, PyObject* c = nullptr, PyObject* d = nullptr) noexcept;

// Sets `type` with a printf-formatted UTF-8 message (at most 1 KiB), undecodable bytes
// replaced. Cheaper than PyErr_Format for the boundary's frequent refusals.
[[gnu::format(printf, 2, 3)]] void raise_format(PyObject* type, const char* format, ...) noexcept;

// raise exc, as the host's raise statement does with an object.
void raise_object(PyObject* exc) noexcept;

// Learns the host's lock type from a lock object, for Context's fast path.
void learn_lock_type(PyObject* lock) noexcept;

// The with statement, for one context manager: enter, then leave exactly once.
// For the host's own lock type, whose __enter__ and __exit__ are acquire() and release(),
// those two are called directly: the same calls without the per-call method lookups.
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Looks up __exit__ then __enter__ on the type and calls __enter__(); returns its result.
    // Empty: an exception is set and nothing was entered. The caller keeps `manager` alive
    // until the context is left.
    Ref enter(PyObject* manager) noexcept;
    // Normal exit: __exit__(None, None, None). False when __exit__ raised.
    bool leave() noexcept;
    // Exit with the exception that is set: __exit__(type, value, traceback) while it is being
    // handled. True when __exit__ suppressed it (no exception set); false when an exception
    // is set (the original one, or the one __exit__ raised with the original as context).
    bool leave_with_error() noexcept;

private:
    // A lock of the host's own type is left through its release() (or the host's release
    // itself, LOCK_LAYOUT); every other manager through its __exit__.
    PyObject* held_lock_ = nullptr;  // borrowed: the host lock taken, or null
    Ref exit_func_;
    Ref exit_self_;  // empty when exit_func_ is already bound
    Ref call_exit(PyObject* t, PyObject* v, PyObject* tb) noexcept;
};

// with manager as entered: return body(entered). The body gets what __enter__ returned and
// returns a new reference, or empty with an exception set. A failure is handed to __exit__;
// when __exit__ suppresses it the block gives None, as a function whose with block swallowed
// the exception and fell off its end.
template <typename Body>
Ref with_block(PyObject* manager, Body&& body) noexcept {
    Context context;
    Ref entered = context.enter(manager);
    if (!entered) return {};
    Ref result = body(entered.get());
    if (!result) return context.leave_with_error() ? Ref::borrow(Py_None) : Ref();
    if (!context.leave()) return {};
    return result;
}

}  // namespace tvx
