// Module globals on free-threaded builds: each thread keeps its own entries, holding its own
// references, so that a hot call takes no reference on an object other threads use (such
// references are atomic operations on one shared counter, whose cache line then moves between
// the cores on every call). The dict watcher counts every change to either dict before it is
// made; an entry is valid while the count still has the value read before its lookup, which is
// made under the dicts' own locks, so never between a change's notice and the change.
// Included by globals.hpp only.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace tvx::globals::memory {

// One thread's entries. Owned by a capsule in the thread's state dict, so that the references
// are given back when the host clears the thread state (at the thread's end, or in the child
// of a fork for the threads that did not survive it). Whole cache lines, so that no other
// thread's data shares a line with `depth`, which every call writes.
struct alignas(64) ThreadEntries {
    unsigned depth = 0;  // calls of the module's functions running on this thread
    // Values replaced while a call of this thread may still use them: released when the
    // thread's outermost call returns.
    PyObject* retired = nullptr;           // a list, or null
    PyObject* value[capacity] = {};        // strong; valid when changes_seen[i] is current
    uint64_t changes_seen[capacity] = {};  // dict_changes read before the lookup; 0: never looked up
};

// Process-wide: the watcher's id (-1: nothing is remembered), written at exec under the
// module's import; and the count of changes to either dict, advanced by the watcher before
// each change (atomic). It starts at 1, so that an entry never looked up is stale; 64 bits, so
// it does not wrap.
inline int watcher = -1;
alignas(64) inline std::atomic<uint64_t> dict_changes{1};
// This thread's entries (its own copy), or null until its first call.
inline thread_local ThreadEntries* mine [[gnu::tls_model("initial-exec")]] = nullptr;

// The key of this module's entries in a thread's state dict.
inline constexpr const char* entries_key = "trevix.globals";

inline int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    // The change is made after this returns, under the dict's lock, which this thread holds.
    dict_changes.fetch_add(1, std::memory_order_release);
    return 0;
}

inline Value recall(unsigned index) noexcept {
    const ThreadEntries* entries = mine;
    if (entries && entries->changes_seen[index] == dict_changes.load(std::memory_order_acquire)) {
        return Value::thread_kept(entries->value[index]);
    }
    return {};
}

inline PyObject* peek(unsigned index) noexcept {
    return recall(index).get();
}

inline void drop_entries(PyObject* capsule) noexcept {
    auto* entries = static_cast<ThreadEntries*>(PyCapsule_GetPointer(capsule, entries_key));
    if (!entries) {
        PyErr_Clear();
        return;
    }
    // Run by the host when it clears a thread state: at the thread's end on the thread itself,
    // or on another thread for threads that are gone (the child of a fork).
    if (mine == entries) mine = nullptr;
    for (PyObject*& value : entries->value) Py_CLEAR(value);
    Py_CLEAR(entries->retired);
    delete entries;
}

// This thread's entries, made on its first call; null when the thread state has no place for
// them (then nothing is kept, and every use looks up).
[[gnu::noinline]] inline ThreadEntries* make_mine() noexcept {
    if (mine) return mine;
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return nullptr;
    auto* entries = new (std::nothrow) ThreadEntries;
    if (!entries) return nullptr;
    Ref capsule = Ref::steal(PyCapsule_New(entries, entries_key, drop_entries));
    if (!capsule) {
        delete entries;
        PyErr_Clear();
        return nullptr;
    }
    mine = entries;
    // From here the capsule owns the entries: dropping it (a failed insert) frees them.
    if (PyDict_SetItemString(dict, entries_key, capsule.get()) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    return mine;
}

// name -> value in the namespace, else in builtins, as detail::find, but under both dicts'
// locks, so that no change can come between its notice and the dict's new state meanwhile.
inline int find_locked(PyObject* name, Ref* value) noexcept {
    PyObject* ns = detail::namespace_dict;
    PyObject* builtins = detail::builtins_dict;
    PyObject* found_value = nullptr;
    int found;
    if (builtins) {
        Py_BEGIN_CRITICAL_SECTION2(ns, builtins);
        found = PyDict_GetItemRef(ns, name, &found_value);
        if (found == 0) {
            found = PyDict_GetItemRef(builtins, name, &found_value);
            if (found > 0) found = 2;
        }
        Py_END_CRITICAL_SECTION2();
    } else {
        Py_BEGIN_CRITICAL_SECTION(ns);
        found = PyDict_GetItemRef(ns, name, &found_value);
        Py_END_CRITICAL_SECTION();
    }
    *value = Ref::steal(found_value);
    return found == 0 ? detail::not_defined(name) : found;
}

[[gnu::noinline]] inline Value lookup(unsigned index) noexcept {
    PyObject* name = detail::name_at(index);
    if (!name) return {};
    // The count is read before the lookup: a change noticed from here on makes the entry stale
    // at once rather than wrong.
    const uint64_t before = dict_changes.load(std::memory_order_acquire);
    Ref value;
    if (find_locked(name, &value) < 0) return {};
    ThreadEntries* entries = mine;
    if (!entries || watcher < 0) return Value::owned(std::move(value));
    if (PyObject* old = entries->value[index]) {
        // A call running on this thread may still be using the old value.
        if (!entries->retired) entries->retired = PyList_New(0);
        if (!entries->retired || PyList_Append(entries->retired, old) < 0) {
            PyErr_Clear();
            return Value::owned(std::move(value));  // the entry stays stale
        }
        Py_DECREF(old);
    }
    entries->value[index] = value.release();
    entries->changes_seen[index] = before;
    return Value::thread_kept(entries->value[index]);
}

inline void rebind(PyObject* ns, PyObject* builtins) noexcept {
    dict_changes.fetch_add(1, std::memory_order_release);
    detail::rewatch(&watcher, on_change, ns, builtins);
}

class CallScope {
public:
    CallScope() noexcept : entries_(mine ? mine : make_mine()) {
        if (entries_) ++entries_->depth;
    }
    ~CallScope() {
        // Emptied before the values go: their finalizers may call back into the module.
        if (entries_ && --entries_->depth == 0 && entries_->retired) Py_CLEAR(entries_->retired);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    ThreadEntries* entries_;
};

}  // namespace tvx::globals::memory
