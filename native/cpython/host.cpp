// Host glue: interned texts, dict reads, calls into host objects, except clauses and raising.
#include "cpython/host.hpp"

#include "cpython/texts.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tvx {

TVX_HOST_NAMES(TVX_DEFINE_NAME)
PyObject* str_empty = nullptr;
PyObject* str_return = nullptr;

PyTypeObject* datetime_type = nullptr;
PyTypeObject* timezone_type = nullptr;
PyObject* datetime_now = nullptr;
PyCFunction datetime_now_impl = nullptr;

bool make_texts(const TextDef* defs, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        PyObject*& slot = *defs[i].slot;
        if (!slot && !(slot = PyUnicode_InternFromString(defs[i].utf8))) return false;
    }
    return true;
}

bool init_host_names() noexcept {
    static const TextDef defs[] = {TVX_HOST_NAMES(TVX_TEXT_DEF){&str_empty, ""}, {&str_return, "return"}};
    return make_texts(defs);
}

Ref text(const char* utf8) noexcept {
    return Ref::steal(PyUnicode_FromString(utf8));
}

namespace {
#ifdef Py_GIL_DISABLED
// type.__mro__'s own getter, which reads tp_mro under the host's type lock.
getter find_mro_getter() noexcept {
    for (PyGetSetDef* g = PyType_Type.tp_getset; g && g->name; ++g) {
        if (std::strcmp(g->name, texts::mro_name) == 0) return g->get;
    }
    return nullptr;
}
#endif

// The type's MRO, held. On free-threaded builds another thread may replace it (a class's
// __bases__ assigned) and release the old tuple while we read it.
Ref type_mro(PyTypeObject* type) noexcept {
#ifdef Py_GIL_DISABLED
    static const getter mro_getter = find_mro_getter();
    if (mro_getter) return Ref::steal(mro_getter(reinterpret_cast<PyObject*>(type), nullptr));
#endif
    return Ref::borrow(type->tp_mro);
}
}  // namespace

int type_attribute(PyTypeObject* type, PyObject* name, Ref* out) noexcept {
    Ref mro = type_mro(type);
    if (!mro || !PyTuple_Check(mro.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, texts::no_mro);
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(base));
#else
        Ref dict = Ref::borrow(base->tp_dict);
#endif
        if (!dict) continue;
        const int found = dict_get(dict.get(), name, out);
        if (found) return found;
    }
    return 0;
}

#ifdef TVX_TEXT_KEYS_WATCHED
namespace {
int text_keys_watcher = -2;          // -2 before the first use, -1 when the host had no free slot
PyObject* text_keys_dict = nullptr;  // compared by identity only: the dict found so last

int on_text_keys_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    if (dict == text_keys_dict) text_keys_dict = nullptr;
    return 0;
}
}  // namespace

bool text_keys_only_watched(PyObject* dict) noexcept {
    if (dict == text_keys_dict) return true;
    if (text_keys_watcher == -2) {
        text_keys_watcher = PyDict_AddWatcher(on_text_keys_change);
        if (text_keys_watcher < 0) PyErr_Clear();
    }
    if (text_keys_watcher < 0 || !text_keys_only(dict)) return false;
    if (PyDict_Watch(text_keys_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    text_keys_dict = dict;
    return true;
}
#endif

namespace detail {
Ref missing_key(PyObject* key) noexcept {
    if (!PyErr_Occurred()) {
        // KeyError carries the key itself, as dict.__getitem__ raises it (tuples wrapped).
        if (PyTuple_Check(key)) {
            Ref args = Ref::steal(PyTuple_Pack(1, key));
            if (args) PyErr_SetObject(PyExc_KeyError, args.get());
        } else {
            PyErr_SetObject(PyExc_KeyError, key);
        }
    }
    return {};
}

Ref get_with_empty_dict(PyObject* obj, PyObject* key) noexcept {
    Ref fallback = Ref::steal(PyDict_New());
    if (!fallback) return {};
    return call_method(obj, str_get, key, fallback.get());
}
}  // namespace detail

namespace {
// Whether the host accepts `klass` in an except clause: an exception class, or (for a clause
// naming one object) a tuple of them, one level deep.
bool catchable(PyObject* klass, bool tuple_allowed) noexcept {
    if (!tuple_allowed || !PyTuple_Check(klass)) return PyExceptionClass_Check(klass);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(klass); ++i) {
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(klass, i))) return false;
    }
    return true;
}
}  // namespace

int catches(PyObject* value, PyObject* const* spec, int count) noexcept {
    // `except (A, B):` is one tuple whose items must be classes; `except A:` may name a tuple.
    for (int i = 0; i < count; ++i) {
        if (!catchable(spec[i], count == 1)) {
            PyErr_SetString(PyExc_TypeError, texts::cannot_catch);
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (PyErr_GivenExceptionMatches(value, spec[i])) return 1;
    }
    return 0;
}

Ref concat(PyObject* a, PyObject* b, PyObject* c, PyObject* d) noexcept {
    Ref out = Ref::steal(PyUnicode_Concat(a, b));
    for (PyObject* next : {c, d}) {
        if (!out || !next) break;
        out = Ref::steal(PyUnicode_Concat(out.get(), next));
    }
    return out;
}

void raise_format(PyObject* type, const char* format, ...) noexcept {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    const Py_ssize_t length = n < 0 ? 0 : std::min<Py_ssize_t>(n, sizeof buffer - 1);
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(buffer, length, "replace"));
    if (message) PyErr_SetObject(type, message.get());
}

void raise_object(PyObject* exc) noexcept {
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    } else if (PyExceptionClass_Check(exc)) {
        PyErr_SetNone(exc);
    } else {
        PyErr_SetString(PyExc_TypeError, texts::cannot_raise);
    }
}

}  // namespace tvx
