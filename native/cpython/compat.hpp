// The one place where the module reads CPython internals (underscore names, private fields and
// layouts). Each use sits inside a guard naming the exact minor versions it was tested on, with
// the public-API form beside it. TREVIX_PORTABLE builds, and every minor version not named here,
// compile the public forms only, so a new CPython builds and runs before anyone has looked at it.
//
// A use can be switched off for measurement with -DTVX_DISABLE_<NAME> (see PERFORMANCE.md).
#pragma once

#include "cpython/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <semaphore.h>
#endif

// The minor versions of CPython 3 whose internals may be read, decided here alone (CMake reads
// these two lines to report the build; keep each a plain number): those CI tests.
#define TVX_FIRST_MINOR 10
#define TVX_LAST_MINOR 15

// The minor version whose internals are read, or 0 for the public API only. A free-threaded
// build gets the public forms: none of these internals is safe to read while another thread
// changes it.
#if !defined(TREVIX_PORTABLE) && !defined(Py_GIL_DISABLED) && PY_MAJOR_VERSION == 3 && \
    PY_MINOR_VERSION >= TVX_FIRST_MINOR && PY_MINOR_VERSION <= TVX_LAST_MINOR
#define TVX_MINOR PY_MINOR_VERSION
#else
#define TVX_MINOR 0
#endif

namespace tvx::compat {

// ---------------------------------------------------------------------------------------------
// DICT_VERSION (3.10, 3.11): PyDictObject.ma_version_tag. Every change to a dict gives it a new
// tag, unique in the process (a 64-bit counter that never wraps in practice), so an unchanged
// tag means an unchanged dict. 3.12 deprecates the field. What a tag decides is decided in
// cpython/globals_tagged.hpp, beside the public dict watchers that replace it on later versions
// (globals_watched.hpp).
// Public form: no tag.
#if (TVX_MINOR == 10 || TVX_MINOR == 11) && !defined(TVX_DISABLE_DICT_VERSION)
#define TVX_DICT_VERSION 1
inline uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// ---------------------------------------------------------------------------------------------
// LOOKUP_MEMORY (3.10): the instance dict read at the type's positive tp_dictoffset, the host's
// own MRO lookup _PyType_Lookup, and DICT_VERSION. With them a remembered attribute or method
// lookup is checked in a few loads (host.hpp, LookupSite). 3.11 and later keep instance
// attributes outside any dict that could be checked this way.
// Public form: every lookup goes to the host.
#if TVX_MINOR == 10 && defined(TVX_DICT_VERSION) && !defined(TVX_DISABLE_LOOKUP_MEMORY)
#define TVX_LOOKUP_MEMORY 1
// What the host's MRO lookup finds for `name` on `type` (borrowed), or null. Never runs Python
// code for an exact-str name unless a dict along the MRO holds a key of another kind.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// The instance dict of `obj` when the type keeps it at a fixed offset (null when there is none
// yet); `*known` is false for types that keep it elsewhere (variable-size objects).
inline PyObject* instance_dict(PyObject* obj, bool* known) noexcept {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    *known = offset >= 0;
    if (offset <= 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}
#endif

// ---------------------------------------------------------------------------------------------
// MANAGED_DICT (3.11, 3.13 to 3.15, GIL builds only): the instance dict of a type with
// Py_TPFLAGS_MANAGED_DICT, read where the host keeps its pointer (three pointers before the
// object, _PyObject_ManagedDictPointer), once the host has made the dict. Read without a new
// reference, for the remembered lookups' check that the dict is the one read last (lookup.hpp).
// Public form: PyObject_GenericGetDict, which gives a new reference (making the dict the first
// time).
#if TVX_MINOR >= 13 && TVX_MINOR <= 15 && !defined(TVX_DISABLE_MANAGED_DICT)
#define TVX_MANAGED_DICT 1
// The instance dict of `obj` (borrowed), or null when the type keeps none this way or the host
// has not made it yet.
inline PyObject* managed_dict(PyObject* obj) noexcept {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) - 3 * sizeof(PyObject*));
}
#elif TVX_MINOR == 11 && !defined(TVX_DISABLE_MANAGED_DICT)
// 3.11: three pointers before the object too, null while the attributes are in the inline
// values (INLINE_VALUES) or none were set yet.
#define TVX_MANAGED_DICT 1
inline PyObject* managed_dict(PyObject* obj) noexcept {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) - 3 * sizeof(PyObject*));
}
#else
inline PyObject* managed_dict(PyObject*) noexcept {
    return nullptr;
}
#endif

// ---------------------------------------------------------------------------------------------
// INLINE_VALUES (3.11, 3.13, GIL builds only): an instance keeps its attributes in an array, one
// slot per key of the type's shared keys (ht_cached_keys): on 3.13 right after its header for a
// type with Py_TPFLAGS_INLINE_VALUES, while the array is marked valid; on 3.11 where the pointer
// four pointers before the object leads (_PyObject_ValuesPointer) for a type with
// Py_TPFLAGS_MANAGED_DICT, until the host makes the instance dict. While it is there the host's
// generic lookup reads the attribute in it and nowhere else (on 3.13 whether the dict was made
// or not), and every store to the attribute, specialised or not, writes that same slot. So the slot answers
// without a dict watcher, which 3.13.0 does not call for such stores. Shared keys only grow:
// a name's index never changes, and a name not among them is missing while their count is
// unchanged. The layouts are checked on an object of the module's own before use (lookup.cpp).
// Public form: the instance dict, read through a dict watcher where the host reports every
// change, else read every time.
#if (TVX_MINOR == 11 || TVX_MINOR == 13) && !defined(TVX_DISABLE_INLINE_VALUES)
#define TVX_INLINE_VALUES 1
namespace inline_layout {
struct Keys {  // PyDictKeysObject's head
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
struct Entry {  // PyDictUnicodeEntry
    PyObject* me_key;
    PyObject* me_value;
};
#if TVX_MINOR == 13
struct Values {  // PyDictValues
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};

// The instance's attribute slots while the host reads its attributes there, or null.
inline PyObject** slots(PyObject* obj, Py_ssize_t* capacity) noexcept {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    auto* values = reinterpret_cast<Values*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    *capacity = values->capacity;
    return values->valid ? values->values : nullptr;
}
#else
inline PyObject** slots(PyObject* obj, Py_ssize_t* capacity) noexcept {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    *capacity = PY_SSIZE_T_MAX;  // sized for every shared key
    return *reinterpret_cast<PyObject***>(reinterpret_cast<char*>(obj) - 4 * sizeof(PyObject*));
}
#endif
constexpr uint8_t split_keys = 2;  // DICT_KEYS_SPLIT

inline Keys* cached_keys(PyTypeObject* type) noexcept {
    return reinterpret_cast<Keys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// The index of `name` (an exact text) among the shared keys, or -1. Only text keys are shared,
// so no comparison runs code.
inline Py_ssize_t key_index(Keys* keys, PyObject* name) noexcept {
    const auto* entries =
        reinterpret_cast<const Entry*>(keys->dk_indices + (size_t{1} << keys->dk_log2_index_bytes));
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (entries[i].me_key == name) return i;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return i;
    }
    return -1;
}
}  // namespace inline_layout

// Where the last read at one place found the name among a type's shared keys.
struct InlineSlot {
    const void* keys = nullptr;  // the type's shared keys, compared by identity only
    Py_ssize_t entries = -1;     // their count when `index` was found
    Py_ssize_t index = -1;       // the name's index, or -1: not among them
};

// True with `*value` (borrowed; null when the instance has no such attribute) when the
// instance's inline values decide, as they do for the host's lookup; false when the instance
// dict must be read. `slot` must belong to a site that holds `obj`'s type.
inline bool inline_value(PyObject* obj, PyObject* name, InlineSlot& slot, PyObject** value) noexcept {
    using namespace inline_layout;
    PyTypeObject* type = Py_TYPE(obj);
    Py_ssize_t capacity = 0;
    PyObject** values = slots(obj, &capacity);
    if (!values) return false;
    Keys* keys = cached_keys(type);
    if (keys != slot.keys || (slot.index < 0 && keys->dk_nentries != slot.entries)) {
        if (!keys || keys->dk_kind != split_keys || !PyUnicode_CheckExact(name)) return false;
        slot = InlineSlot{keys, keys->dk_nentries, key_index(keys, name)};
    }
    if (slot.index >= capacity) return false;
    *value = slot.index >= 0 ? values[slot.index] : nullptr;
    return true;
}
#endif

// ---------------------------------------------------------------------------------------------
// TAG_MEMORY (3.11, with INLINE_VALUES and MANAGED_DICT): the host's MRO lookup _PyType_Lookup,
// which gives the type a version tag, and that tag (tp_version_tag while the type holds
// Py_TPFLAGS_VALID_VERSION_TAG). The host gives a type a new tag at every change of it or of a
// class it derives from, and never the same one twice, so what the lookup found under a tag is
// what the host's own lookups find while the type holds that tag. 3.11 has no type watchers;
// later versions tell a type's changes through them (public API, lookup.hpp).
// Public form: every type-level lookup goes to the host.
#if TVX_MINOR == 11 && defined(TVX_INLINE_VALUES) && defined(TVX_MANAGED_DICT) && \
    !defined(TVX_DISABLE_TAG_MEMORY) && !defined(TVX_DISABLE_TYPE_MEMORY)
#define TVX_TAG_MEMORY 1
// What the host's MRO lookup finds for `name` on `type` (borrowed), or null.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// The type's version tag, or 0 when it holds none.
inline unsigned int version_tag(PyTypeObject* type) noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}
#endif

// ---------------------------------------------------------------------------------------------
// GET_METHOD (3.11 to 3.13): _PyObject_GetMethod, the lookup behind the host's method calls,
// which finds a function on the type without making a bound method. Exported by every version
// named here (3.13 declares it in an internal header only). Not on 3.10, where LOOKUP_MEMORY
// answers the hot lookups and this one measured no gain.
// Public form: the attribute itself; a bound method of `obj` is unwrapped into its function,
// which the caller calls with `obj` first, exactly as the bound method would.
#if TVX_MINOR >= 11 && TVX_MINOR <= 13 && !defined(TVX_DISABLE_GET_METHOD)
#define TVX_GET_METHOD 1
#if TVX_MINOR == 13
extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif
// 1: `*out` is the function found on the type, to be called with obj first; 0: `*out` is the
// attribute itself; -1: an exception is set.
inline int get_method(PyObject* obj, PyObject* name, Ref* out) noexcept {
    PyObject* found = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, &found);
    *out = Ref::steal(found);
    return found ? unbound : -1;
}
#else
inline int get_method(PyObject* obj, PyObject* name, Ref* out) noexcept {
    Ref attr = Ref::steal(PyObject_GetAttr(obj, name));
    if (!attr) return -1;
    if (PyMethod_Check(attr.get()) && PyMethod_GET_SELF(attr.get()) == obj) {
        *out = Ref::borrow(PyMethod_GET_FUNCTION(attr.get()));
        return 1;
    }
    *out = std::move(attr);
    return 0;
}
#endif

// ---------------------------------------------------------------------------------------------
// LOCK_LAYOUT (3.10 to 3.15, GIL builds only): the host's _thread.lock object as _threadmodule.c
// lays it out. Two layouts exist: an OS lock with a "locked" mark (3.10 to 3.12, and the early
// 3.13 releases), and a one-byte PyMutex (later 3.13 releases, 3.14, 3.15). context.cpp checks the running
// type against them (name, size, weak-reference placement, not subclassable) before using either.
// An acquire without waiting is then the host's own first step (one try, without giving up the
// GIL), and the release of a locked lock is the host's release.
// Public form: acquire() and release() through the lock type's own methods. Free-threaded builds
// always take it: the layouts are only read here with the GIL held.
//
// LOCK_SEMAPHORE (3.11 to 3.13, with LOCK_LAYOUT's OS lock, on Linux with glibc): there
// thread_pthread.h makes the OS lock a POSIX semaphore, and PyThread_acquire_lock_timed(lock, 0, 0)
// reads the monotonic clock and converts times before its one sem_trywait. (3.10's try is cheaper
// and the saving too small to keep.) Whether the running host's OS lock is a semaphore is tried
// on a lock of its own making before this is used (it must count 1 free, 0 taken, and follow
// the host's own acquire and release). Public form: PyThread_acquire_lock_timed and
// PyThread_release_lock.
#if TVX_MINOR >= 10 && TVX_MINOR <= 15 && !defined(Py_GIL_DISABLED) && !defined(TVX_DISABLE_LOCK_LAYOUT)
#define TVX_LOCK_LAYOUT 1
#if TVX_MINOR >= 11 && TVX_MINOR <= 13 && defined(__linux__) && defined(__GLIBC__) && \
    !defined(TVX_DISABLE_LOCK_SEMAPHORE)
#define TVX_LOCK_SEMAPHORE 1
#endif
enum class LockLayout : unsigned char { unknown, os_lock, os_semaphore, mutex };

struct HostLock {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};

inline bool is_host_lock_type(PyTypeObject* type) noexcept {
    return std::strcmp(type->tp_name, "_thread.lock") == 0 && !PyType_HasFeature(type, Py_TPFLAGS_BASETYPE);
}

#ifdef TVX_LOCK_SEMAPHORE
inline int semaphore_count(PyThread_type_lock lock) noexcept {
    int count = -1;
    return sem_getvalue(static_cast<sem_t*>(lock), &count) == 0 ? count : -1;
}

// Whether `lock` (a free OS lock of the host's making) behaves as a semaphore that counts 1
// when free and 0 when taken, through the host's own acquire and release and through ours.
// May leave the lock taken.
inline bool semaphore_follows_host(PyThread_type_lock lock) noexcept {
    auto* sem = static_cast<sem_t*>(lock);
    if (semaphore_count(lock) != 1) return false;
    // The host's acquire takes it, and our try then fails.
    if (PyThread_acquire_lock(lock, 0) != 1) return false;
    if (semaphore_count(lock) != 0) return false;
    const bool taken_try_failed = sem_trywait(sem) != 0;
    // The host's release frees it, and our try takes it.
    PyThread_release_lock(lock);
    if (!taken_try_failed || semaphore_count(lock) != 1) return false;
    if (sem_trywait(sem) != 0) return false;
    if (semaphore_count(lock) != 0) return false;
    // The host sees it taken; our post frees it for the host's acquire.
    if (PyThread_acquire_lock(lock, 0) != 0) return false;
    if (sem_post(sem) != 0) return false;
    return PyThread_acquire_lock(lock, 0) == 1;
}

// Whether the host's OS lock is a semaphore that counts 1 when free and 0 when taken, through
// the host's own acquire and release and through ours.
inline bool os_lock_is_semaphore() noexcept {
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock) return false;
    const bool is = semaphore_follows_host(lock);
    PyThread_free_lock(lock);  // taken or not
    return is;
}
#else
inline bool os_lock_is_semaphore() noexcept {
    return false;
}
#endif

inline LockLayout os_lock_layout() noexcept {
    return os_lock_is_semaphore() ? LockLayout::os_semaphore : LockLayout::os_lock;
}

#if TVX_MINOR >= 13
struct MutexLock {
    PyObject_HEAD
    PyMutex lock;
};

inline LockLayout lock_layout(PyTypeObject* type) noexcept {
    if (!is_host_lock_type(type)) return LockLayout::unknown;
    if (type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(HostLock)) &&
        type->tp_weaklistoffset == static_cast<Py_ssize_t>(offsetof(HostLock, in_weakreflist))) {
        return os_lock_layout();
    }
    if (type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(MutexLock)) &&
        PyType_HasFeature(type, Py_TPFLAGS_MANAGED_WEAKREF)) {
        return LockLayout::mutex;
    }
    return LockLayout::unknown;
}
#else
inline LockLayout lock_layout(PyTypeObject* type) noexcept {
    if (is_host_lock_type(type) && type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(HostLock)) &&
        type->tp_weaklistoffset == static_cast<Py_ssize_t>(offsetof(HostLock, in_weakreflist))) {
        return os_lock_layout();
    }
    return LockLayout::unknown;
}
#endif

inline bool try_acquire(PyObject* lock, LockLayout layout) noexcept {
#if TVX_MINOR >= 13
    if (layout == LockLayout::mutex) {
        uint8_t* bits = &reinterpret_cast<MutexLock*>(lock)->lock._bits;
        uint8_t v = _Py_atomic_load_uint8_relaxed(bits);
        return !(v & _Py_LOCKED) && _Py_atomic_compare_exchange_uint8(bits, &v, v | _Py_LOCKED);
    }
#endif
    auto* l = reinterpret_cast<HostLock*>(lock);
#ifdef TVX_LOCK_SEMAPHORE
    if (layout == LockLayout::os_semaphore) {
        if (sem_trywait(static_cast<sem_t*>(l->lock_lock)) != 0) return false;
        l->locked = 1;
        return true;
    }
#endif
    if (layout != LockLayout::os_lock ||
        PyThread_acquire_lock_timed(l->lock_lock, 0, 0) != PY_LOCK_ACQUIRED) {
        return false;
    }
    l->locked = 1;
    return true;
}

// False when the lock is not locked: the caller lets release() raise the host's own error.
inline bool release_locked(PyObject* lock, LockLayout layout) noexcept {
#if TVX_MINOR >= 13
    if (layout == LockLayout::mutex) {
        PyMutex* m = &reinterpret_cast<MutexLock*>(lock)->lock;
        if (!(_Py_atomic_load_uint8(&m->_bits) & _Py_LOCKED)) return false;
        PyMutex_Unlock(m);  // wakes a parked waiter, if there is one
        return true;
    }
#endif
    auto* l = reinterpret_cast<HostLock*>(lock);
    if (layout == LockLayout::unknown || layout == LockLayout::mutex || !l->locked) return false;
    l->locked = 0;
#ifdef TVX_LOCK_SEMAPHORE
    if (layout == LockLayout::os_semaphore) {
        sem_post(static_cast<sem_t*>(l->lock_lock));  // wakes a waiter, if there is one
        return true;
    }
#endif
    PyThread_release_lock(l->lock_lock);
    return true;
}
#else
enum class LockLayout : unsigned char { unknown };
inline LockLayout lock_layout(PyTypeObject*) noexcept {
    return LockLayout::unknown;
}
inline bool try_acquire(PyObject*, LockLayout) noexcept {
    return false;
}
inline bool release_locked(PyObject*, LockLayout) noexcept {
    return false;
}
#endif

}  // namespace tvx::compat
