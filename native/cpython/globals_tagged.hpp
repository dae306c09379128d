// Module globals remembered by the dicts' version tags (3.10, 3.11; DICT_VERSION in
// compat.hpp): an entry records the tags the two dicts had before its value was found, and is
// valid while both are unchanged. Included by globals.hpp only.
#pragma once

#include <cstdint>

namespace tvx::globals::memory {

struct Entry {
    PyObject* value = nullptr;  // borrowed from the dict that holds it; null: look it up
    uint64_t namespace_version = 0;
    uint64_t builtins_version = 0;  // 0: found in the namespace
};

// Owned by the module for the process; read and written with the GIL.
inline Entry entries[capacity];

inline PyObject* peek(unsigned index) noexcept {
    const Entry& entry = entries[index];
    const bool valid = entry.value &&
                       entry.namespace_version == compat::dict_version(detail::namespace_dict) &&
                       (entry.builtins_version == 0 ||
                        entry.builtins_version == compat::dict_version(detail::builtins_dict));
    return valid ? entry.value : nullptr;
}

inline Value recall(unsigned index) noexcept {
    PyObject* value = peek(index);
    return value ? Value::owned(Ref::borrow(value)) : Value();
}

[[gnu::noinline]] inline Value lookup(unsigned index) noexcept {
    PyObject* name = detail::name_at(index);
    if (!name) return {};
    // The tags are read before the lookups: should a lookup change a dict, the entry is stale
    // at once rather than wrong.
    Entry entry;
    entry.namespace_version = compat::dict_version(detail::namespace_dict);
    const uint64_t builtins_version = detail::builtins_dict ? compat::dict_version(detail::builtins_dict) : 0;
    Ref value;
    const int found = detail::find(name, &value);
    if (found < 0) return {};
    entry.value = value.get();
    if (found == 2) entry.builtins_version = builtins_version;
    entries[index] = entry;
    return Value::owned(std::move(value));
}

inline void rebind(PyObject*, PyObject*) noexcept {
    for (Entry& entry : entries) entry = Entry{};
}

// A call holds nothing: values carry their own references.
using CallScope = detail::NoCallScope;

}  // namespace tvx::globals::memory
