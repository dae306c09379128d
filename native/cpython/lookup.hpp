// The attribute lookups of host objects that the operations make on every call, with what the
// last lookup at each place found. Knows nothing of tokens.
#pragma once

#include "cpython/compat.hpp"
#include "cpython/host.hpp"
#include "cpython/ref.hpp"

#include <cstdint>

// The type-level half of lookups is remembered from 3.13 on with the GIL (see LookupSite). On
// 3.11 and 3.12 reading an instance dict through PyObject_GenericGetDict turns the instance's
// attributes into a dict of their own, which the interpreter's own attribute reads of that
// object then take a slower path for: the calls into the collaborators cost about what the
// lookups save (measured on 3.11.7 and 3.12.1), so there the host looks them up. On a
// free-threaded build another thread may change a type while it is read: nothing is remembered.
#if !defined(TVX_LOOKUP_MEMORY) && !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000 && \
    !defined(TVX_DISABLE_TYPE_MEMORY)
#define TVX_TYPE_MEMORY 1
#endif
// On 3.11 the type-level half is remembered under the type's version tag instead (TAG_MEMORY,
// compat.hpp), and the instance's attributes read where the host keeps them without making its
// dict (INLINE_VALUES, MANAGED_DICT).

namespace tvx {

// One place where the module looks up an attribute of a host object, with what the last lookup
// there found (LOOKUP_MEMORY in compat.hpp). A result is reused only while the host's own
// lookup would give it again: the object has the same type, the type's attribute lookup is the
// generic one, the type's MRO still holds the same object under the name (nothing, for a value
// from the instance dict), and the instance dict is the same dict with the same version tag.
// Nothing is remembered from a lookup during which anything of that changed, nor from an
// instance dict with keys other than exact texts (whose comparison could run code). The site
// holds strong references to what it remembers, so nothing it may hand out again can be freed.
//
// From 3.13 on (TYPE_MEMORY, GIL builds only) the type-level half of a lookup is remembered: the
// object has the same type, the type's attribute lookup is the generic one, and the type has not
// changed since (a type watcher, public API), so its MRO holds the same method under the name
// (or nothing, for an attribute). The instance dict is still consulted on every lookup, so an attribute set on
// the instance or deleted from it is seen at once: read as the host reads it, or, while the
// dict is known unchanged, what it held at the last read.
struct LookupSite {
#if defined(TVX_LOOKUP_MEMORY)
    PyTypeObject* type = nullptr;  // strong; null: nothing remembered
    PyObject* descr = nullptr;     // strong: what the type's MRO held for the name, or null
    PyObject* dict = nullptr;      // the instance dict, compared by identity only, or null
    uint64_t dict_version = 0;
    PyObject* found = nullptr;  // strong
#elif defined(TVX_TYPE_MEMORY)
    PyTypeObject* type = nullptr;  // strong; null: nothing remembered
    PyObject* descr = nullptr;     // strong: the method on the type's MRO; null for an attribute
    bool has_dict = false;         // whether the type's instances have an instance dict
    uint64_t changes = 0;          // detail::type_changes when remembered
    // The instance dict read last, while it is unchanged (INSTANCE_MEMORY below): what it held
    // under the name.
    PyObject* dict = nullptr;   // compared by identity only, or null: nothing remembered
    PyObject* value = nullptr;  // strong: the entry, or null when the dict had none
    uint64_t dict_seen = 0;     // detail::instance_changes when read
#ifdef TVX_INLINE_VALUES
    compat::InlineSlot slot;  // where the name was found among the type's shared keys
#endif
#elif defined(TVX_TAG_MEMORY)
    PyTypeObject* type = nullptr;  // strong; null: nothing remembered
    unsigned int tag = 0;          // the type's version tag when remembered
    PyObject* descr = nullptr;     // strong: the method on the type's MRO; null for an attribute
    bool has_dict = false;         // whether the type's instances have an instance dict
    compat::InlineSlot slot;       // where the name was found among the type's shared keys
#endif
};

#if defined(TVX_INLINE_VALUES) && (defined(TVX_TYPE_MEMORY) || defined(TVX_TAG_MEMORY))
namespace detail {
// Whether INLINE_VALUES (compat.hpp) reads this host's layouts right: 1 yes, -1 no, 0 not yet
// tried (try_inline_values, lookup.cpp, tries it on an object of its own).
inline int inline_values_state = 0;
bool try_inline_values() noexcept;

// True with `*value` (borrowed, or null: no such attribute on the instance) when obj's inline
// values answer for the instance, as they do in the host's own lookup.
inline bool inline_answer(LookupSite& site, PyObject* obj, PyObject* name, PyObject** value) noexcept {
    if (inline_values_state <= 0 && (inline_values_state < 0 || !try_inline_values())) return false;
    return compat::inline_value(obj, name, site.slot, value);
}
}  // namespace detail
#else
namespace detail {
inline bool inline_answer(LookupSite&, PyObject*, PyObject*, PyObject**) noexcept {
    return false;
}
}  // namespace detail
#endif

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

// The function get_method would give with 1, borrowed from the site, when the site's memory
// answers without looking anything up; else null (get_method then decides).
inline PyObject* remembered_method(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    return detail::still_valid(site, obj, name) && site.descr ? site.descr : nullptr;
}

#elif defined(TVX_TYPE_MEMORY)
namespace detail {
// How often a watched type (or a class it derives from) has changed: the type watcher
// (lookup.cpp) advances it before every change.
inline uint64_t type_changes = 0;

inline bool type_unchanged(const LookupSite& site, PyTypeObject*) noexcept {
    return site.changes == type_changes;
}

inline bool still_valid(const LookupSite& site, PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return type == site.type && type->tp_getattro == PyObject_GenericGetAttr && type_unchanged(site, type);
}

// How the instance dict read last is known unchanged: a dict watcher, which advances
// instance_changes before every change to a watched dict and before one is freed.
inline uint64_t instance_changes = 0;
// Set when the host cannot tell every change of an instance dict (lookup.cpp): no free watcher,
// or a release that skips some changes.
inline bool instance_memory_off = false;

inline bool dict_unchanged(const LookupSite& site, PyObject*) noexcept {
    return site.dict_seen == instance_changes;
}

// 3.14 and later stop specialising the interpreter's attribute reads of an object once its
// instance dict has been made (they stay generic): the collaborators' own code reads their
// attributes on every call. So their methods are called through the host's own method call,
// which makes neither the dict nor a bound method, unless the dict exists already
// (MANAGED_DICT tells; without it, managed_dict knows no dict, and none is made for them).
inline bool host_calls_method(PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT) && !compat::managed_dict(obj);
#else
    (void)obj;
    return false;
#endif
}

// Reads `name` in `dict`, remembering what it held when that can be known unchanged later.
int read_instance_dict(LookupSite& site, PyObject* dict, PyObject* name, Ref* out) noexcept;

// dict[name] as the host's generic lookup reads it: 1 with the value, 0 without, -1 with an
// exception set.
inline int dict_entry(PyObject* dict, PyObject* name, Ref* out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // Most reads miss (a method): this answer needs no look at the error state.
    PyObject* value;
    const int found = PyDict_GetItemRef(dict, name, &value);
    *out = Ref::steal(value);
    return found;
#else
    return dict_get(dict, name, out);
#endif
}

// The instance dict's entry for `name`, as the host's generic lookup reads it: 1 with the
// value, 0 when there is none (or no instance dict), -1 with an exception set.
inline int instance_value(LookupSite& site, PyObject* obj, PyObject* name, Ref* out) noexcept {
    if (!site.has_dict) return 0;
    // Where the host cannot tell every change of an instance dict, the attribute slots answer
    // (a dict known unchanged answers for the method pair at once: Answered).
    PyObject* inline_found;
    if (instance_memory_off && inline_answer(site, obj, name, &inline_found)) {
        *out = Ref::borrow(inline_found);
        return inline_found != nullptr;
    }
    // The dict read last, unchanged: nothing runs between the check and the answer, so the dict
    // needs no reference of its own (MANAGED_DICT).
    PyObject* known = compat::managed_dict(obj);
    if (known && known == site.dict && dict_unchanged(site, known)) {
        *out = Ref::borrow(site.value);
        return site.value != nullptr;
    }
    // Reading it can run code (a key's comparison), which could replace it: held while read.
    Ref dict = known ? Ref::borrow(known) : Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) return -1;
    if (dict.get() == site.dict && dict_unchanged(site, dict.get())) {
        *out = Ref::borrow(site.value);
        return site.value != nullptr;
    }
    if (instance_memory_off) return dict_entry(dict.get(), name, out);
    return read_instance_dict(site, dict.get(), name, out);
}

}  // namespace detail

// The function get_method would give with 1, borrowed from the site, when the site's memory
// answers without reading anything: the type unchanged and the instance dict the one read
// last, unchanged, without the name. Else null (get_method then decides).
inline PyObject* remembered_method(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    if (!detail::still_valid(site, obj)) return nullptr;
    PyObject* inline_found;
    if (site.has_dict && detail::instance_memory_off &&
        detail::inline_answer(site, obj, name, &inline_found)) {
        if (inline_found) return nullptr;
    } else if (site.has_dict) {
        PyObject* known = compat::managed_dict(obj);
        if (!known || known != site.dict || !detail::dict_unchanged(site, known) || site.value)
            return nullptr;
    }
    return site.descr;
}

// That the remembered method lookups of some sites on one object all answered (and what they
// gave was judged): kept so that the next call on an object of the same type, with the same
// instance dict, is one check of what every one of those sites checks.
struct Answered {
    PyTypeObject* type = nullptr;  // strong, or null: nothing kept
    bool has_dict = false;
    PyObject* dict = nullptr;  // compared by identity only
    uint64_t type_seen = 0;
    uint64_t dict_seen = 0;
};

// Whether the sites recorded in `answered` would answer on obj as they did.
inline bool still_answered(const Answered& answered, PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != answered.type || type->tp_getattro != PyObject_GenericGetAttr ||
        answered.type_seen != detail::type_changes) {
        return false;
    }
    if (!answered.has_dict) return true;
    PyObject* known = compat::managed_dict(obj);
    return known && known == answered.dict && answered.dict_seen == detail::instance_changes;
}

// Records that remembered_method at `site` and at `other` has just answered on obj: both
// checked the same type and instance dict against the same counts.
inline void keep_answered(Answered& answered, PyObject* obj, const LookupSite& site,
                          const LookupSite& other) noexcept {
    if (site.changes != other.changes || site.has_dict != other.has_dict ||
        (site.has_dict && site.dict_seen != other.dict_seen)) {
        return;
    }
    PyObject* old = reinterpret_cast<PyObject*>(answered.type);
    answered.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    answered.has_dict = site.has_dict;
    answered.dict = site.has_dict ? compat::managed_dict(obj) : nullptr;
    answered.type_seen = site.changes;
    answered.dict_seen = site.dict_seen;
    Py_XDECREF(old);  // last: releasing a type can run code
}
#elif defined(TVX_TAG_MEMORY)
namespace detail {
// The type still holds the version tag it held when the site remembered it (TAG_MEMORY).
inline bool still_valid(const LookupSite& site, PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return type == site.type && type->tp_getattro == PyObject_GenericGetAttr &&
           compat::version_tag(type) == site.tag;
}

// The instance's entry for `name`, as the host's generic lookup reads it, without making the
// instance dict: 1 with the value, 0 when there is none, -1 with an exception set.
inline int instance_value(LookupSite& site, PyObject* obj, PyObject* name, Ref* out) noexcept {
    if (!site.has_dict) return 0;
    PyObject* found;
    if (inline_answer(site, obj, name, &found)) {
        *out = Ref::borrow(found);
        return found != nullptr;
    }
    Ref dict;
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) {
        // Neither inline values nor a dict: no attribute was ever set.
        dict = Ref::borrow(compat::managed_dict(obj));
        if (!dict) return 0;
    } else {
        dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
        if (!dict) return -1;
    }
    // Held while read: a key's comparison can run code, which could replace it.
    return dict_get(dict.get(), name, out);
}

}  // namespace detail

// The function get_method would give with 1, borrowed from the site, when the type is unchanged
// and the instance's inline values (or its having none) tell it has no such attribute.
inline PyObject* remembered_method(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    if (!detail::still_valid(site, obj)) return nullptr;
    if (site.has_dict) {
        PyObject* found;
        if (detail::inline_answer(site, obj, name, &found)) {
            if (found) return nullptr;
        } else if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT) || compat::managed_dict(obj)) {
            return nullptr;
        }
    }
    return site.descr;
}
#else
inline Ref getattr_at(PyObject* obj, PyObject* name, LookupSite&) noexcept {
    return getattr(obj, name);
}

inline int get_method(PyObject* obj, PyObject* name, LookupSite&, Ref* out) noexcept {
    return compat::get_method(obj, name, out);
}

inline PyObject* remembered_method(PyObject*, PyObject*, LookupSite&) noexcept {
    return nullptr;
}

template <typename... A>
Ref call_method_at(PyObject* obj, PyObject* name, LookupSite&, A... args) noexcept {
    return call_method(obj, name, args...);
}
#endif

#if !defined(TVX_TYPE_MEMORY)
// Without the type-level memory nothing is kept (see the form above).
struct Answered {};
inline bool still_answered(const Answered&, PyObject*) noexcept {
    return false;
}
inline void keep_answered(Answered&, PyObject*, const LookupSite&, const LookupSite&) noexcept {}
#endif

#if defined(TVX_TYPE_MEMORY) || defined(TVX_TAG_MEMORY)
namespace detail {
Ref lookup_attribute(PyObject* obj, PyObject* name, LookupSite& site) noexcept;
int lookup_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept;
}  // namespace detail

// obj.name, exactly as PyObject_GetAttr.
inline Ref getattr_at(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    if (detail::still_valid(site, obj)) {
        Ref value;
        const int found = detail::instance_value(site, obj, name, &value);
        if (found) return value;  // empty when found < 0
        // Neither on the type nor on the instance: the host's lookup raises its own error.
    }
    return detail::lookup_attribute(obj, name, site);
}

// The host's method lookup: 1 with the unbound function found on the type (call it with obj
// first), 0 with the attribute itself, -1 with an exception set.
inline int get_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept {
    if (detail::still_valid(site, obj)) {
        // An instance attribute of that name hides the type's method, as in the host's lookup.
        const int found = detail::instance_value(site, obj, name, out);
        if (found) return found > 0 ? 0 : -1;
        *out = Ref::borrow(site.descr);
        return 1;
    }
    return detail::lookup_method(obj, name, site, out);
}

#endif

#if defined(TVX_LOOKUP_MEMORY) || defined(TVX_TYPE_MEMORY) || defined(TVX_TAG_MEMORY)
// obj.name(args...), looked up through `site`.
template <typename... A>
[[gnu::always_inline]] inline Ref call_method_at(PyObject* obj, PyObject* name, LookupSite& site,
                                                 A... args) noexcept {
#if defined(TVX_TYPE_MEMORY)
    if (detail::host_calls_method(obj)) return call_method(obj, name, args...);
#endif
    Ref callable;
    const int unbound = get_method(obj, name, site, &callable);
    if (unbound < 0) return {};
    PyObject* argv[] = {obj, args...};
    constexpr size_t argc = sizeof...(A) + 1;
    if (!unbound) return Ref::steal(PyObject_Vectorcall(callable.get(), argv + 1, argc - 1, nullptr));
    return Ref::steal(PyObject_Vectorcall(callable.get(), argv, argc, nullptr));
}
#endif

}  // namespace tvx
