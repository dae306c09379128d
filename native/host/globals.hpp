// Module globals: names looked up in a module namespace, then in builtins, as the host's
// LOAD_GLOBAL does, with what the last lookup of each name found kept while it is known to be
// unchanged. The layer above names the globals (an index per name); this one decides when a
// remembered value may be used again.
#pragma once

#include "host/compat.hpp"
#include "host/ref.hpp"

#include <atomic>
#include <cstdint>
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

// Whether a value found earlier may be used again without a lookup:
//  - 3.10, 3.11 (DICT_VERSION): the entry records the version tags the two dicts had when the
//    value was found, and is valid while both tags are unchanged.
//  - 3.12 and later with the GIL: a dict watcher forgets every entry before either dict changes,
//    so an entry that is there is valid.
//  - free-threaded builds: each thread keeps its own entries, holding its own references, so
//    that a hot call takes no reference on an object other threads use (such references are
//    atomic operations on one shared counter, whose cache line then moves between the cores on
//    every call). The dict watcher advances one generation counter before either dict changes;
//    an entry is valid while the counter still has the value read before its lookup, which is
//    made under the dicts' own locks, so never between a change's notice and the change.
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
#elif defined(Py_GIL_DISABLED)
#define TVX_GLOBALS_PER_THREAD 1
#define TVX_GLOBALS_WATCHED 1
// One thread's entries. Owned by a capsule in the thread's state dict, so that the references
// are given back when the host clears the thread state (at the thread's end, or in the child
// of a fork for the threads that did not survive it).
// Whole cache lines, so that no other thread's data shares a line with `depth`, which every
// call writes.
struct alignas(64) ThreadEntries {
    unsigned depth = 0;  // calls of the module's functions running on this thread
    // Values replaced while a call of this thread may still use them: released when the
    // thread's outermost call returns.
    PyObject* retired = nullptr;         // a list, or null
    PyObject* value[capacity] = {};      // strong; valid when generation[i] is current
    uint64_t generation[capacity] = {};  // 0: never looked up
};
#endif

// A global's value as an operation uses it, until the operation returns. With the GIL it
// holds its own reference. On free-threaded builds it usually lends the calling thread's
// reference (see ThreadEntries), kept until the thread's outermost call returns.
class Lent {
public:
    Lent() noexcept = default;
    Lent(Lent&& other) noexcept : p_(std::exchange(other.p_, nullptr)), owner_(std::move(other.owner_)) {}
    Lent& operator=(Lent&& other) noexcept {
        if (this != &other) {
            owner_ = std::move(other.owner_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    static Lent owned(Ref value) noexcept {
        Lent lent;
        lent.p_ = value.get();
        lent.owner_ = std::move(value);
        return lent;
    }
    static Lent kept(PyObject* value) noexcept {
        Lent lent;
        lent.p_ = value;
        return lent;
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // A reference of its own, to keep beyond the operation.
    Ref ref() const noexcept { return Ref::borrow(p_); }

private:
    PyObject* p_ = nullptr;
    Ref owner_;  // empty when the value is the thread's own
};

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
#ifdef TVX_GLOBALS_PER_THREAD
// Advanced by the dict watcher before every change to either dict; starts at 1, so that an
// entry never looked up is stale. 64 bits: it does not wrap.
extern std::atomic<uint64_t> generation;
extern thread_local ThreadEntries* mine [[gnu::tls_model("initial-exec")]];
ThreadEntries* make_mine() noexcept;
void release_retired(ThreadEntries* entries) noexcept;
#endif

Lent lookup(unsigned index) noexcept;
}  // namespace detail

// The value bound to the name at `index` in the namespace, else in builtins, else NameError.
inline Lent get(unsigned index) noexcept {
#ifdef TVX_GLOBALS_KEPT
    const Entry& entry = detail::entries[index];
    if (detail::unchanged(entry)) return Lent::owned(Ref::borrow(entry.value));
#elif defined(TVX_GLOBALS_PER_THREAD)
    const ThreadEntries* entries = detail::mine;
    if (entries && entries->generation[index] == detail::generation.load(std::memory_order_acquire)) {
        return Lent::kept(entries->value[index]);
    }
#endif
    return detail::lookup(index);
}

// While alive, a call of one of the module's functions is running on this thread: values
// lent to it stay alive. Free-threaded builds only; nothing elsewhere.
class CallScope {
public:
#ifdef TVX_GLOBALS_PER_THREAD
    CallScope() noexcept : entries_(detail::mine ? detail::mine : detail::make_mine()) {
        if (entries_) ++entries_->depth;
    }
    ~CallScope() {
        if (entries_ && --entries_->depth == 0 && entries_->retired) detail::release_retired(entries_);
    }

private:
    ThreadEntries* entries_;
#else
    CallScope() noexcept {}  // user-provided: a scope is not an unused variable
#endif
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

}  // namespace tvx::globals
