// The attribute lookups of host objects that the operations make on every call, with what the
// last lookup at each place found. Knows nothing of tokens.
#pragma once

#include "cpython/compat.hpp"
#include "cpython/host.hpp"
#include "cpython/ref.hpp"

#include <cstdint>

namespace tvx {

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

}  // namespace tvx
