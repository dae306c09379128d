// Module globals: names looked up in a module namespace, then in builtins, as the host's
// LOAD_GLOBAL does, with what the last lookup of each name found kept while it is known to be
// unchanged. The layer above names the globals (an index per name); this one decides when a
// remembered value may be used again, in one of four ways chosen at the end of this file.
#pragma once

#include "cpython/compat.hpp"
#include "cpython/ref.hpp"

#include <utility>

namespace tvx::globals {

// The most names one module may read as globals.
inline constexpr unsigned capacity = 32;

// The names, by index (`count` of them, at most `capacity`): pointers to the slots of interned
// texts, which may still be empty when this is called. Set once, before the first lookup.
void set_names(PyObject* const* const* names, unsigned count) noexcept;

// The module's namespace and the builtins dict, where names are looked up. Set by the module's
// exec step; kept until a later successful exec replaces them.
void set_namespace(PyObject* ns, PyObject* builtins_dict) noexcept;

// A global's value as an operation uses it, until the operation returns: either with a
// reference of its own, or lending one the calling thread keeps until its outermost call
// returns (free-threaded builds, see globals_per_thread.hpp).
class Value {
public:
    Value() noexcept = default;
    Value(Value&& other) noexcept : p_(std::exchange(other.p_, nullptr)), owner_(std::move(other.owner_)) {}
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            owner_ = std::move(other.owner_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    static Value owned(Ref value) noexcept {
        Value v;
        v.p_ = value.get();
        v.owner_ = std::move(value);
        return v;
    }
    static Value thread_kept(PyObject* value) noexcept {
        Value v;
        v.p_ = value;
        return v;
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // A reference of its own, to keep beyond the operation.
    Ref ref() const noexcept { return Ref::borrow(p_); }

private:
    PyObject* p_ = nullptr;
    Ref owner_;  // empty when the value is the thread's own
};

// What every way of remembering shares: where names are looked up, and the lookup itself.
namespace detail {
extern PyObject* namespace_dict;  // strong: the module namespace
extern PyObject* builtins_dict;   // strong: builtins.__dict__, or null

// The interned name at `index`, or null with SystemError set (names or namespace not set yet).
PyObject* name_at(unsigned index) noexcept;
// Sets NameError for `name`, as the host raises it; returns -1.
int not_defined(PyObject* name) noexcept;
// name -> value in the namespace, else in builtins, with the GIL: 1 found in the namespace,
// 2 found in builtins, -1 with an exception set (NameError when it is in neither).
int find(PyObject* name, Ref* value) noexcept;

// The call scope of the ways that lend nothing.
class NoCallScope {
public:
    NoCallScope() noexcept {}  // user-provided: a scope is not an unused variable
    NoCallScope(const NoCallScope&) = delete;
    NoCallScope& operator=(const NoCallScope&) = delete;
};

#if PY_VERSION_HEX >= 0x030C0000
// Moves the dict watcher `*watcher` (registered with `on_change` first, when there is a free
// slot; else -1) from the current dicts to `ns` and `builtins`.
void rewatch(int* watcher, PyDict_WatchCallback on_change, PyObject* ns, PyObject* builtins) noexcept;
#endif
}  // namespace detail

}  // namespace tvx::globals

// The one place that chooses how found values are remembered. Each file defines, in
// tvx::globals::memory, the same small interface:
//   Value recall(unsigned index)      the remembered value while it is valid, else empty;
//   PyObject* peek(unsigned index)    recall's value without a reference of its own, or null;
//   Value lookup(unsigned index)      a lookup, remembered when it may be;
//   void rebind(ns, builtins)         forgets everything before the dicts are replaced;
//   class CallScope                   what a running call of the module's functions holds.
#if defined(TVX_DICT_VERSION)
#include "cpython/globals_tagged.hpp"  // 3.10, 3.11: the dicts' version tags (compat.hpp)
#elif defined(Py_GIL_DISABLED)
#include "cpython/globals_per_thread.hpp"  // free-threaded: each thread's own entries
#elif PY_VERSION_HEX >= 0x030C0000
#include "cpython/globals_watched.hpp"  // 3.12 and later with the GIL: dict watchers
#else
#include "cpython/globals_uncached.hpp"  // 3.10, 3.11 with the public API only: nothing remembered
#endif

namespace tvx::globals {

// The value bound to the name at `index` in the namespace, else in builtins, else NameError.
inline Value get(unsigned index) noexcept {
    if (Value value = memory::recall(index)) return value;
    return memory::lookup(index);
}

// The value remembered for the name at `index`, borrowed, or null when nothing is remembered
// (then get() looks it up). Only for a use that runs no host code while it needs the value,
// such as an identity test: a rebinding could free it. On free-threaded builds the value is
// the calling thread's own, kept until its outermost call returns.
inline PyObject* peek(unsigned index) noexcept {
    return memory::peek(index);
}

// While alive, a call of one of the module's functions is running on this thread: values
// lent to it stay alive.
using CallScope = memory::CallScope;

}  // namespace tvx::globals
