// Host glue: interned texts, dict reads, calls into host objects, except clauses and raising.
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

// Whether every key of `dict` is an exact text, so that reading it with a text key runs no code.
inline bool text_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define TVX_TEXT_KEYS_WATCHED 1
// text_keys_only(dict) for an exact dict, remembered for the dict found so last while a dict
// watcher reports it unchanged (the host calls it before every change, and before the dict is
// freed). False also when the host has no free watcher.
bool text_keys_only_watched(PyObject* dict) noexcept;
#endif

// The original datetime and timezone classes, for the exact fast paths of time arithmetic.
extern PyTypeObject* datetime_type;    // borrowed
extern PyTypeObject* timezone_type;    // borrowed
extern PyObject* datetime_now;         // strong: datetime.now as the host made it, or null
extern PyCFunction datetime_now_impl;  // the C function behind it at import

// Whether datetime.now is still the host's own, untouched function, so that the system clock
// read directly gives what it would give. Clock-freezing test libraries replace the C function
// behind it (or rebind the module's names, which the callers check).
inline bool host_clock() noexcept {
    return datetime_now && PyCFunction_GET_FUNCTION(datetime_now) == datetime_now_impl;  // a PyCFunction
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

// What the host's MRO lookup finds for `name` on `type`, as the with statement and the method
// lookups see it: the first entry along its MRO. 1 with the entry, 0 when there is none, -1
// with an exception set.
int type_attribute(PyTypeObject* type, PyObject* name, Ref* out) noexcept;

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

}  // namespace tvx
