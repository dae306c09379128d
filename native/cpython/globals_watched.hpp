// Module globals remembered under a dict watcher (3.12 and later with the GIL): the host calls
// the watcher before every change to the namespace or builtins (and before either is freed),
// and it forgets every entry, so an entry that is there is valid. Included by globals.hpp only.
#pragma once

#include <cstdint>

namespace tvx::globals::memory {

// Owned by the module for the process; read and written with the GIL.
inline PyObject* entries[capacity] = {};  // borrowed from the dict that holds each; null: look it up
inline int watcher = -1;                  // the dict watcher's id, or -1: nothing is remembered
// How often the watcher has forgotten everything: tells a lookup that a change came while it
// ran (a lookup can run code).
inline uint64_t forget_count = 0;

inline int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    for (PyObject*& entry : entries) entry = nullptr;
    ++forget_count;
    return 0;
}

inline Value recall(unsigned index) noexcept {
    PyObject* value = entries[index];
    return value ? Value::owned(Ref::borrow(value)) : Value();
}

inline PyObject* peek(unsigned index) noexcept {
    return entries[index];
}

[[gnu::noinline]] inline Value lookup(unsigned index) noexcept {
    PyObject* name = detail::name_at(index);
    if (!name) return {};
    const uint64_t before = forget_count;
    Ref value;
    if (detail::find(name, &value) < 0) return {};
    if (watcher >= 0 && before == forget_count) entries[index] = value.get();
    return Value::owned(std::move(value));
}

inline void rebind(PyObject* ns, PyObject* builtins) noexcept {
    for (PyObject*& entry : entries) entry = nullptr;
    detail::rewatch(&watcher, on_change, ns, builtins);
}

// A call holds nothing: values carry their own references.
using CallScope = detail::NoCallScope;

}  // namespace tvx::globals::memory
