// Module globals: names looked up in a module namespace, then in builtins, as the host's
// LOAD_GLOBAL does, with what the last lookup of each name found kept while it is known to be
// unchanged. The layer above names the globals (an index per name); this one decides when a
// remembered value may be used again.
#pragma once

#include "host/compat.hpp"
#include "host/ref.hpp"

#include <cstdint>

namespace tvx::globals {

// The most names one module may read as globals.
inline constexpr unsigned capacity = 32;

// The names, by index (`count` of them, at most `capacity`): pointers to the slots of interned
// texts, which may still be empty when this is called. Set once, before the first lookup.
void set_names(PyObject* const* const* names, unsigned count) noexcept;

// The module's namespace and the builtins dict, where names are looked up. Set by the module's
// exec step; kept until a later successful exec replaces them.
void set_namespace(PyObject* ns, PyObject* builtins_dict) noexcept;

// Whether a value found earlier may be used again without a lookup:
//  - 3.10, 3.11 (DICT_VERSION): the entry records the version tags the two dicts had when the
//    value was found, and is valid while both tags are unchanged.
//  - 3.12 and later with the GIL: a dict watcher forgets every entry before either dict changes,
//    so an entry that is there is valid.
//  - free-threaded builds: nothing is kept. A value borrowed from a dict that another thread
//    rebinds at the same moment could be freed under us, and a strong reference per entry would
//    need the same ordering as the lookup it saves.
#if defined(TVX_DICT_VERSION)
#define TVX_GLOBALS_KEPT 1
struct Entry {
    PyObject* value = nullptr;  // borrowed from the dict that holds it; null: look it up
    uint64_t namespace_version = 0;
    uint64_t builtins_version = 0;  // 0: found in the namespace
};
#elif PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define TVX_GLOBALS_KEPT 1
#define TVX_GLOBALS_WATCHED 1
struct Entry {
    PyObject* value = nullptr;  // borrowed; null: look it up
};
#endif

namespace detail {
extern PyObject* namespace_dict;  // strong: the module namespace
extern PyObject* builtins_dict;   // strong: builtins.__dict__, or null
#ifdef TVX_GLOBALS_KEPT
extern Entry entries[capacity];

inline bool unchanged(const Entry& entry) noexcept {
#ifdef TVX_DICT_VERSION
    return entry.value && entry.namespace_version == compat::dict_version(namespace_dict) &&
           (entry.builtins_version == 0 || entry.builtins_version == compat::dict_version(builtins_dict));
#else
    return entry.value != nullptr;
#endif
}
#endif

Ref lookup(unsigned index) noexcept;
}  // namespace detail

// The value bound to the name at `index` in the namespace, else in builtins, else NameError.
inline Ref get(unsigned index) noexcept {
#ifdef TVX_GLOBALS_KEPT
    const Entry& entry = detail::entries[index];
    if (detail::unchanged(entry)) return Ref::borrow(entry.value);
#endif
    return detail::lookup(index);
}

}  // namespace tvx::globals
