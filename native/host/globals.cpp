// Module globals (see globals.hpp).
#include "host/globals.hpp"

#include "host/host.hpp"
#include "host/texts.hpp"

#include <new>

namespace tvx::globals {

namespace {
PyObject* const* const* names = nullptr;
unsigned name_count = 0;
}  // namespace

namespace detail {
PyObject* namespace_dict = nullptr;
PyObject* builtins_dict = nullptr;
#ifdef TVX_GLOBALS_KEPT
Entry entries[capacity];
#endif
#ifdef TVX_GLOBALS_PER_THREAD
alignas(64) std::atomic<uint64_t> generation{1};
thread_local ThreadEntries* mine [[gnu::tls_model("initial-exec")]] = nullptr;
#endif
}  // namespace detail

void set_names(PyObject* const* const* slots, unsigned count) noexcept {
    names = slots;
    name_count = count < capacity ? count : capacity;
}

namespace {
void forget_all() noexcept {
#ifdef TVX_GLOBALS_KEPT
    for (Entry& entry : detail::entries) entry = Entry{};
#endif
}

#ifdef TVX_GLOBALS_WATCHED
// The dict watcher over the namespace and builtins: the host calls it before every change to
// either dict (and before either is freed), and every remembered global is forgotten (with the
// GIL) or made stale (free-threaded). `generation` tells a lookup that a change came while it
// ran (a lookup can run code).
int watcher = -1;
#ifdef TVX_GLOBALS_KEPT
uint64_t generation = 0;
#endif

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
#ifdef TVX_GLOBALS_PER_THREAD
    // The change is made after this returns, under the dict's lock, which this thread holds.
    detail::generation.fetch_add(1, std::memory_order_release);
#else
    forget_all();
    ++generation;
#endif
    return 0;
}

void watch(PyObject* dict, bool on) noexcept {
    if (!dict || watcher < 0) return;
    if ((on ? PyDict_Watch(watcher, dict) : PyDict_Unwatch(watcher, dict)) < 0) PyErr_Clear();
}
#endif

#ifdef TVX_GLOBALS_PER_THREAD
// The key of this module's entries in a thread's state dict.
constexpr const char* entries_key = "trevix.globals";

void drop_entries(PyObject* capsule) noexcept {
    auto* entries = static_cast<ThreadEntries*>(PyCapsule_GetPointer(capsule, entries_key));
    if (!entries) {
        PyErr_Clear();
        return;
    }
    // Run by the host when it clears a thread state: at the thread's end on the thread itself,
    // or on another thread for threads that are gone (the child of a fork).
    if (detail::mine == entries) detail::mine = nullptr;
    for (PyObject*& value : entries->value) Py_CLEAR(value);
    Py_CLEAR(entries->retired);
    delete entries;
}

// name -> value in the namespace, else in builtins: 1, 0 or -1, as PyDict_GetItemRef. Made
// under both dicts' locks, so that no change can come between its notice and the dict's new
// state while the lookup runs.
int find(PyObject* name, PyObject** value) noexcept {
    PyObject* ns = detail::namespace_dict;
    PyObject* builtins = detail::builtins_dict;
    int found;
    if (builtins) {
        Py_BEGIN_CRITICAL_SECTION2(ns, builtins);
        found = PyDict_GetItemRef(ns, name, value);
        if (found == 0) found = PyDict_GetItemRef(builtins, name, value);
        Py_END_CRITICAL_SECTION2();
    } else {
        Py_BEGIN_CRITICAL_SECTION(ns);
        found = PyDict_GetItemRef(ns, name, value);
        Py_END_CRITICAL_SECTION();
    }
    return found;
}
#endif
}  // namespace

namespace detail {
#ifdef TVX_GLOBALS_PER_THREAD
ThreadEntries* make_mine() noexcept {
    if (mine) return mine;
    // Without a place for them in the thread state nothing is kept, and every use looks up.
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

void release_retired(ThreadEntries* entries) noexcept {
    // Emptied before the values go: their finalizers may call back into the module.
    Py_CLEAR(entries->retired);
}
#endif

Lent lookup(unsigned index) noexcept {
    PyObject* name = index < name_count ? *names[index] : nullptr;
    if (!name || !namespace_dict) {
        PyErr_SetString(PyExc_SystemError, texts::globals_not_ready);
        return {};
    }
#ifdef TVX_GLOBALS_PER_THREAD
    // The generation is read before the lookup: a change noticed from here on makes the entry
    // stale at once rather than wrong.
    const uint64_t before = generation.load(std::memory_order_acquire);
    PyObject* found_value;
    const int found = find(name, &found_value);
    if (found <= 0) {
        if (found == 0) PyErr_Format(PyExc_NameError, texts::name_not_defined, name);
        return {};
    }
    Ref value = Ref::steal(found_value);
    ThreadEntries* entries = mine;
    if (!entries || watcher < 0) return Lent::owned(std::move(value));
    PyObject* old = entries->value[index];
    if (old) {
        // A call running on this thread may still be using the old value.
        if (!entries->retired) entries->retired = PyList_New(0);
        if (!entries->retired || PyList_Append(entries->retired, old) < 0) {
            PyErr_Clear();
            return Lent::owned(std::move(value));  // the entry stays stale
        }
        Py_DECREF(old);
    }
    entries->value[index] = value.release();
    entries->generation[index] = before;
    return Lent::kept(entries->value[index]);
#else
    // The dicts' state is read before the lookups: should a lookup change a dict, the entry is
    // stale at once rather than wrong.
#ifdef TVX_DICT_VERSION
    Entry entry;
    entry.namespace_version = compat::dict_version(namespace_dict);
#elif defined(TVX_GLOBALS_WATCHED)
    const uint64_t before = generation;
#endif
    Ref value;
    int found = dict_get(namespace_dict, name, &value);
    if (found == 0 && builtins_dict) {
#ifdef TVX_DICT_VERSION
        entry.builtins_version = compat::dict_version(builtins_dict);
#endif
        found = dict_get(builtins_dict, name, &value);
    }
    if (found <= 0) {
        if (found == 0) PyErr_Format(PyExc_NameError, texts::name_not_defined, name);
        return {};
    }
#ifdef TVX_DICT_VERSION
    entry.value = value.get();
    entries[index] = entry;
#elif defined(TVX_GLOBALS_WATCHED)
    if (watcher >= 0 && before == generation) entries[index].value = value.get();
#endif
    return Lent::owned(std::move(value));
#endif
}
}  // namespace detail

void set_namespace(PyObject* ns, PyObject* builtins) noexcept {
    forget_all();
#ifdef TVX_GLOBALS_PER_THREAD
    detail::generation.fetch_add(1, std::memory_order_release);
#endif
#ifdef TVX_GLOBALS_WATCHED
    watch(detail::namespace_dict, false);
    watch(detail::builtins_dict, false);
    if (watcher < 0 && ns) {
        // Without a free watcher slot nothing is remembered.
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) PyErr_Clear();
    }
    watch(ns, true);
    watch(builtins, true);
#endif
    Py_XINCREF(ns);
    Py_XSETREF(detail::namespace_dict, ns);
    Py_XINCREF(builtins);
    Py_XSETREF(detail::builtins_dict, builtins);
}

}  // namespace tvx::globals
