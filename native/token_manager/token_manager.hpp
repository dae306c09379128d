// The operations of TokenManager and the lock registry, described by the callables table.
#pragma once

#include "cpython/function.hpp"

namespace tvx {

inline constexpr int method_count = 11;

// `_get_thread_lock`, and the methods of TokenManager in the order of the class namespace.
extern const CallableDef get_thread_lock_def;
extern const CallableDef method_defs[method_count];

// Keeps the built-in `open` used for lock files. False with an exception set.
bool init_operations(PyObject* open) noexcept;

}  // namespace tvx
