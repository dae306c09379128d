// Module globals: what every way of remembering them shares (see globals.hpp).
#include "cpython/globals.hpp"

#include "cpython/host.hpp"
#include "cpython/texts.hpp"

namespace tvx::globals {

namespace {
// Set once by the module's exec step, before any lookup; read with the GIL, or (free-threaded)
// only after the module's import has published them.
PyObject* const* const* names = nullptr;  // borrowed: the module's table of name slots
unsigned name_count = 0;
}  // namespace

namespace detail {
PyObject* namespace_dict = nullptr;
PyObject* builtins_dict = nullptr;

PyObject* name_at(unsigned index) noexcept {
    PyObject* name = index < name_count ? *names[index] : nullptr;
    if (!name || !namespace_dict) {
        PyErr_SetString(PyExc_SystemError, texts::globals_not_ready);
        return nullptr;
    }
    return name;
}

int not_defined(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, texts::name_not_defined, name);
    return -1;
}

int find(PyObject* name, Ref* value) noexcept {
    const int found = dict_get(namespace_dict, name, value);
    if (found != 0) return found;
    if (builtins_dict) {
        const int in_builtins = dict_get(builtins_dict, name, value);
        if (in_builtins != 0) return in_builtins < 0 ? -1 : 2;
    }
    return not_defined(name);
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {
void watch(int watcher, PyObject* dict, bool on) noexcept {
    if (!dict || watcher < 0) return;
    if ((on ? PyDict_Watch(watcher, dict) : PyDict_Unwatch(watcher, dict)) < 0) PyErr_Clear();
}
}  // namespace

void rewatch(int* watcher, PyDict_WatchCallback on_change, PyObject* ns, PyObject* builtins) noexcept {
    watch(*watcher, namespace_dict, false);
    watch(*watcher, builtins_dict, false);
    if (*watcher < 0 && ns) {
        // Without a free watcher slot nothing is remembered.
        *watcher = PyDict_AddWatcher(on_change);
        if (*watcher < 0) PyErr_Clear();
    }
    watch(*watcher, ns, true);
    watch(*watcher, builtins, true);
}
#endif
}  // namespace detail

void set_names(PyObject* const* const* slots, unsigned count) noexcept {
    names = slots;
    name_count = count < capacity ? count : capacity;
}

void set_namespace(PyObject* ns, PyObject* builtins) noexcept {
    memory::rebind(ns, builtins);
    Py_XINCREF(ns);
    Py_XSETREF(detail::namespace_dict, ns);
    Py_XINCREF(builtins);
    Py_XSETREF(detail::builtins_dict, builtins);
}

}  // namespace tvx::globals
