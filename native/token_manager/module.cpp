// The module frame: multi-phase initialisation (create, exec) and the module body in order.
// The module is process-wide: one interpreter, one module object, initialised once.
#include "cpython/context.hpp"
#include "cpython/function.hpp"
#include "cpython/host.hpp"
#include "cpython/texts.hpp"
#include "token_manager/names.hpp"
#include "token_manager/texts.hpp"
#include "token_manager/token_manager.hpp"

#include <datetime.h>

#include <cstdio>

namespace tvx {

namespace {

using texts::module_name;

int64_t recorded_interpreter = -1;
PyObject* recorded_module = nullptr;  // strong, from exec step 2 until a failed body

bool bind(PyObject* ns, PyObject* name, const Ref& value) noexcept {
    return value && PyDict_SetItem(ns, name, value.get()) == 0;
}

// import <name>, as the import statement does it for this module.
Ref import(PyObject* ns, PyObject* name, PyObject* fromlist = nullptr) noexcept {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, ns, nullptr, fromlist, 0));
}

// from <module> import <name>: the attribute, else the submodule, else ImportError.
Ref import_from(PyObject* module, PyObject* name) noexcept {
    Ref value = getattr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref package = getattr(module, str___name__);
    if (package && PyUnicode_Check(package.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat(texts::submodule_name, package.get(), name));
        value = full ? Ref::steal(PyImport_GetModule(full.get())) : Ref();
        if (value || PyErr_Occurred()) return value;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, texts::cannot_import_name, name);
    return {};
}

bool import_names(PyObject* ns, PyObject* module, std::initializer_list<PyObject*> names) noexcept {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (PyObject* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    Ref source = import(ns, module, fromlist.get());
    if (!source) return false;
    for (PyObject* name : names) {
        if (!bind(ns, name, import_from(source.get(), name))) return false;
    }
    return true;
}

// An integer setting: os.environ.get(variable, default) through the host's int().
Ref setting(const char* variable, const char* fallback) noexcept {
    globals::Value os = global(Global::os);
    Ref environ = os ? getattr(os.get(), str_environ) : Ref();
    Ref var = environ ? text(variable) : Ref();
    Ref dflt = var ? text(fallback) : Ref();
    Ref value = dflt ? call_method(environ.get(), str_get, var.get(), dflt.get()) : Ref();
    if (!value || PyLong_CheckExact(value.get())) return value;
    return Ref::steal(PyNumber_Long(value.get()));
}

// The original datetime classes, for the exact fast paths; left off when unavailable.
void find_datetime_types() noexcept {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) {
        PyErr_Clear();
        return;
    }
    datetime_type = PyDateTimeAPI->DateTimeType;
    timezone_type = Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    // datetime.now as the host made it, so that a replaced clock can be told apart.
    Ref now = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(datetime_type), str_now));
    if (now && PyCFunction_Check(now.get()) && !datetime_now) {
        datetime_now_impl = PyCFunction_GetFunction(now.get());
        datetime_now = now.release();
    }
    PyErr_Clear();
}

// In a child made by fork() only the forking thread survives: a system's lock (or the
// registry's mutex) held by any other thread of the parent would stay held forever. The child
// starts with a fresh registry instead, as the threading module does with its own locks.
PyObject* reset_lock_registry(PyObject*, PyObject*) noexcept {
    globals::CallScope scope;
    PyObject* ns = recorded_module ? PyModule_GetDict(recorded_module) : nullptr;
    if (!ns) Py_RETURN_NONE;
    globals::Value threading = global(Global::threading);
    Ref lock_type = threading ? getattr(threading.get(), str_Lock) : Ref();
    Ref mutex = lock_type ? call(lock_type.get()) : Ref();
    if (!bind(ns, str__thread_locks, Ref::steal(PyDict_New())) || !bind(ns, str__thread_locks_mutex, mutex)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef reset_lock_registry_def = {texts::reset_after_fork_name, reset_lock_registry, METH_NOARGS,
                                       nullptr};

bool reset_registry_after_fork(PyObject* os) noexcept {
    Ref reset = Ref::steal(PyCFunction_New(&reset_lock_registry_def, nullptr));
    Ref register_at_fork = reset ? Ref::steal(PyObject_GetAttr(os, str_register_at_fork)) : Ref();
    if (!register_at_fork) {
        // Hosts without fork() have nothing to reset.
        if (reset && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    Ref kwnames = Ref::steal(PyTuple_Pack(1, str_after_in_child));
    PyObject* argv[] = {reset.get()};
    return kwnames && Ref::steal(PyObject_Vectorcall(register_at_fork.get(), argv, 0, kwnames.get()));
}

Ref make_class(PyObject* module_name_text) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    Ref doc = ns ? text(texts::class_doc) : Ref();
    if (!doc || PyDict_SetItem(ns.get(), str___module__, module_name_text) < 0 ||
        PyDict_SetItem(ns.get(), str___qualname__, str_TokenManager) < 0 ||
        PyDict_SetItem(ns.get(), str___doc__, doc.get()) < 0) {
        return {};
    }
    for (const CallableDef& def : method_defs) {
        Ref func = function_new(def, module_name_text);
        Ref name = func ? getattr(func.get(), str___name__) : Ref();
        if (!name || PyDict_SetItem(ns.get(), name.get(), func.get()) < 0) return {};
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return {};
    return call(reinterpret_cast<PyObject*>(&PyType_Type), str_TokenManager, bases.get(), ns.get());
}

bool run_body(PyObject* ns) noexcept {
    for (PyObject* name : {str_httpx, str_logging, str_os, str_threading}) {
        if (!bind(ns, name, import(ns, name))) return false;
    }
    if (!import_names(ns, str_datetime, {str_datetime, str_timezone, str_timedelta})) return false;
    find_datetime_types();
    Ref exceptions = text(texts::exceptions_module);
    if (!exceptions || !import_names(ns, exceptions.get(), {str_NotAuthenticatedError, str_TokenFetchError}))
        return false;

    Ref fcntl = import(ns, str_fcntl);
    if (fcntl) {
        if (!bind(ns, str_fcntl, fcntl) || !bind(ns, str__FCNTL_AVAILABLE, Ref::borrow(Py_True)))
            return false;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
        PyErr_Clear();
        if (!bind(ns, str__FCNTL_AVAILABLE, Ref::borrow(Py_False))) return false;
    }

    globals::Value logging = global(Global::logging);
    Ref get_logger = logging ? getattr(logging.get(), str_getLogger) : Ref();
    Ref logger_name = get_logger ? text(texts::logger_name) : Ref();
    if (!bind(ns, str__logger, logger_name ? call(get_logger.get(), logger_name.get()) : Ref())) return false;

    if (!bind(ns, str__thread_locks, Ref::steal(PyDict_New()))) return false;
    globals::Value threading = global(Global::threading);
    Ref lock_type = threading ? getattr(threading.get(), str_Lock) : Ref();
    Ref mutex = lock_type ? call(lock_type.get()) : Ref();
    if (!mutex) return false;
    learn_lock_type(mutex.get());
    if (!bind(ns, str__thread_locks_mutex, mutex)) return false;
    globals::Value os = global(Global::os);
    if (!os || !reset_registry_after_fork(os.get())) return false;

    Ref module_name_text = text(module_name);
    if (!module_name_text) return false;
    if (!bind(ns, str__get_thread_lock, function_new(get_thread_lock_def, module_name_text.get())))
        return false;

    if (!bind(ns, str_REFRESH_THRESHOLD,
              setting(texts::refresh_threshold_variable, texts::refresh_threshold_default)))
        return false;
    if (!bind(ns, str_MAX_JWT_TTL, setting(texts::max_jwt_ttl_variable, texts::max_jwt_ttl_default)))
        return false;
    if (!bind(ns, str_TokenManager, make_class(module_name_text.get()))) return false;
    return bind(ns, str___test__, Ref::steal(PyDict_New()));
}

// Warns when the running host's major.minor differs from the one the module was built for.
bool check_version() noexcept {
    int major = 0, minor = 0;
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return true;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, texts::version_mismatch, PY_MAJOR_VERSION,
                            PY_MINOR_VERSION, module_name, major, minor) == 0;
}

// Exec steps 2 to 6 on a module object that was just recorded.
bool initialise(PyObject* module) noexcept {
    if (!init_names() || !function_type_ready(texts::function_type_name)) return false;
    PyObject* ns = PyModule_GetDict(module);
    Ref builtins = Ref::steal(PyImport_Import(str_builtins));
    if (!bind(ns, str___builtins__, builtins)) return false;
    globals::set_namespace(ns, PyModule_GetDict(builtins.get()));
    if (!check_version()) return false;

    PyObject* modules = PyImport_GetModuleDict();
    Ref full_name = text(module_name);
    if (!full_name) return false;
    const int present = PyDict_Contains(modules, full_name.get());
    if (present < 0 || (!present && PyDict_SetItem(modules, full_name.get(), module) < 0)) return false;

    Ref open;
    const int found = dict_get(PyModule_GetDict(builtins.get()), str_open, &open);
    if (found <= 0) {
        if (found == 0) PyErr_Format(PyExc_NameError, texts::name_not_defined, str_open);
        return false;
    }
    return init_operations(open.get()) && run_body(ns);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    if (recorded_interpreter < 0) {
        recorded_interpreter = interpreter;
    } else if (recorded_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError, texts::interpreter_change);
        return nullptr;
    }
    if (recorded_module) return Py_NewRef(recorded_module);
    if (!init_names()) return nullptr;
    Ref name = Ref::steal(PyObject_GetAttr(spec, str_name));
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

int module_exec(PyObject* module) noexcept {
    if (recorded_module) {
        if (recorded_module == module) return 0;  // re-import or reload: already initialised
        PyErr_SetString(PyExc_RuntimeError, texts::reinitialisation);
        return -1;
    }
    recorded_module = Py_NewRef(module);
    globals::CallScope scope;  // the module body's uses of its globals
    if (!initialise(module)) {
        Py_CLEAR(recorded_module);  // a failed import leaves nothing behind
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The module's state is the process's: an interpreter with a GIL of its own is refused by the
    // host before anything here runs; one that shares the main GIL reaches module_create, which
    // refuses every interpreter but the first.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    // Every piece of state shared between threads is safe without the GIL (RELIABILITY.md).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#elif PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "token_manager", texts::module_doc, 0,       nullptr,
    module_slots,          nullptr,         nullptr,           nullptr,
};

}  // namespace

}  // namespace tvx

PyMODINIT_FUNC PyInit_token_manager() {
    return PyModuleDef_Init(&tvx::module_def);
}
