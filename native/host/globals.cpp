// Module globals (see globals.hpp).
#include "host/globals.hpp"

#include "host/host.hpp"
#include "host/texts.hpp"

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
// either dict (and before either is freed), and every remembered global is forgotten.
// `generation` tells a lookup that a change came while it ran (a lookup can run code).
int watcher = -1;
uint64_t generation = 0;

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    forget_all();
    ++generation;
    return 0;
}

void watch(PyObject* dict, bool on) noexcept {
    if (!dict || watcher < 0) return;
    if ((on ? PyDict_Watch(watcher, dict) : PyDict_Unwatch(watcher, dict)) < 0) PyErr_Clear();
}
#endif
}  // namespace

namespace detail {
Ref lookup(unsigned index) noexcept {
    PyObject* name = index < name_count ? *names[index] : nullptr;
    if (!name || !namespace_dict) {
        PyErr_SetString(PyExc_SystemError, texts::globals_not_ready);
        return {};
    }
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
    return value;
}
}  // namespace detail

void set_namespace(PyObject* ns, PyObject* builtins) noexcept {
    forget_all();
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
