// The attribute lookups with what the last lookup at each place found (see lookup.hpp).
#include "cpython/lookup.hpp"

namespace tvx {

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

}  // namespace tvx
