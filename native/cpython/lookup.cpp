// The attribute lookups with what the last lookup at each place found (see lookup.hpp).
#include "cpython/lookup.hpp"

namespace tvx {

#ifdef TVX_LOOKUP_MEMORY
namespace {

// The state of obj's instance dict before a lookup.
struct DictState {
    bool known = false;
    PyObject* dict = nullptr;
    uint64_t version = 0;

    explicit DictState(PyObject* obj) noexcept {
        dict = compat::instance_dict(obj, &known);
        if (dict) version = compat::dict_version(dict);
    }
    // Whether obj's instance dict is still that dict, unchanged, and safe to rely on.
    bool unchanged(PyObject* obj) const noexcept {
        bool still_known;
        if (!known || compat::instance_dict(obj, &still_known) != dict) return false;
        return !dict ||
               (PyDict_CheckExact(dict) && compat::dict_version(dict) == version && text_keys_only(dict));
    }
};

// Remembers `found`; the references given up are released last, as releasing can run code.
void remember(LookupSite& site, PyTypeObject* type, PyObject* descr, const DictState& state,
              PyObject* found) noexcept {
    Ref old_type = Ref::steal(reinterpret_cast<PyObject*>(site.type));
    Ref old_descr = Ref::steal(site.descr);
    Ref old_found = Ref::steal(site.found);
    Py_INCREF(type);
    Py_XINCREF(descr);
    Py_INCREF(found);
    site = LookupSite{type, descr, state.dict, state.version, found};
}
}  // namespace

namespace detail {
Ref lookup_attribute(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    const DictState before(obj);
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value) return value;
    // Remembered only when the instance dict decided with no descriptor of that name anywhere
    // on the type (a non-data descriptor's class could gain __set__ later), and the dict holds
    // this very value.
    if (Py_TYPE(obj) != type || type->tp_getattro != PyObject_GenericGetAttr) return value;
    if (compat::type_lookup(type, name) || !before.unchanged(obj) || !before.dict) return value;
    if (PyDict_GetItemWithError(before.dict, name) == value.get())
        remember(site, type, nullptr, before, value.get());
    return value;
}

int lookup_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    const DictState before(obj);
    const int unbound = compat::get_method(obj, name, out);
    if (unbound != 1) return unbound;
    // Found on the type, and the instance dict had no such name.
    if (Py_TYPE(obj) == type && type->tp_getattro == PyObject_GenericGetAttr &&
        compat::type_lookup(type, name) == out->get() && before.unchanged(obj)) {
        remember(site, type, out->get(), before, out->get());
    }
    return 1;
}
}  // namespace detail
#endif

#if defined(TVX_TYPE_MEMORY) || defined(TVX_TAG_MEMORY)
namespace {
// Whether the type's instances can hold an instance dict.
bool has_instance_dict(PyTypeObject* type) noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
}
}  // namespace
#endif

#ifdef TVX_TYPE_MEMORY
namespace {

// The type watcher's id: -2 before the first try, -1 when the host had no free slot (then
// nothing is remembered).
int type_watcher = -2;

int on_type_change(PyTypeObject*) noexcept {
    ++detail::type_changes;
    return 0;
}

// What tells, later, that `type` has not changed since now: the count of changes, with the type
// watched and holding a version tag, without which the host would not call the watcher on its
// next change. False when nothing can tell it.
bool observe(PyTypeObject* type, LookupSite* out) noexcept {
    if (type_watcher == -2) {
        type_watcher = PyType_AddWatcher(on_type_change);
        if (type_watcher < 0) PyErr_Clear();
    }
    if (type_watcher < 0) return false;
    if (PyType_Watch(type_watcher, reinterpret_cast<PyObject*>(type)) < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyUnstable_Type_AssignVersionTag(type) != 1) return false;
    out->changes = detail::type_changes;
    return true;
}

bool same_observation(const LookupSite& a, const LookupSite& b) noexcept {
    return a.changes == b.changes;
}

// The dict watcher of instance dicts: -2 before the first try, -1 when the host had no free
// slot (then no instance dict is remembered).
int dict_watcher = -2;

int on_instance_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++detail::instance_changes;
    return 0;
}

// Whether the host calls a dict watcher for every change made to an instance dict through its
// instance: a store by the generic attribute protocol, by the interpreter's specialised store,
// an attribute added and one deleted. Some releases skip some of them (3.13.0 skips them all),
// and there nothing of an instance dict is remembered. Tried once, on an instance of a class of
// its own, with the watcher on its dict only meanwhile; false also when the trial fails.
bool instance_dicts_notify() noexcept {
    static const char source[] =
        "class Probe:\n"
        "    def __init__(self):\n"
        "        self.a = 0\n"
        "        self.b = 0\n"
        "def store(o, n):\n"
        "    for i in range(n):\n"
        "        o.b = i\n";
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
    Ref code = Ref::steal(Py_CompileString(source, "<trevix: instance dict probe>", Py_file_input));
    Ref ran = code ? Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get())) : Ref();
    PyObject* probe_class = ran ? PyDict_GetItemString(ns.get(), "Probe") : nullptr;
    PyObject* store = ran ? PyDict_GetItemString(ns.get(), "store") : nullptr;
    Ref obj = probe_class && store ? call(probe_class) : Ref();
    Ref dict = obj ? Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr)) : Ref();
    Ref many = Ref::steal(PyLong_FromLong(64));
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!dict || !many || !one || PyDict_Watch(dict_watcher, dict.get()) < 0) return false;
    bool notified = static_cast<bool>(call(store, obj.get(), many.get()));  // specialises the store
    auto changes = [&](auto&& change) {
        const uint64_t before = detail::instance_changes;
        notified = notified && change() && detail::instance_changes != before;
    };
    changes([&] { return static_cast<bool>(call(store, obj.get(), one.get())); });
    changes([&] { return PyObject_SetAttrString(obj.get(), "a", one.get()) == 0; });
    changes([&] { return PyObject_SetAttrString(obj.get(), "c", one.get()) == 0; });
    changes([&] { return PyObject_DelAttrString(obj.get(), "c") == 0; });
    if (PyDict_Unwatch(dict_watcher, dict.get()) < 0) notified = false;
    return notified;
}

// Whether the watcher of instance dicts is there, made (and tried) at the first call.
bool instance_watcher_ready() noexcept {
    if (dict_watcher == -2) {
        dict_watcher = PyDict_AddWatcher(on_instance_dict_change);
        if (dict_watcher >= 0 && !instance_dicts_notify()) {
            PyDict_ClearWatcher(dict_watcher);
            dict_watcher = -1;
        }
        if (dict_watcher < 0) {
            PyErr_Clear();
            detail::instance_memory_off = true;
        }
    }
    return dict_watcher >= 0;
}

// What tells, later, that `dict` has not changed since now; false when nothing can.
bool observe_dict(PyObject* dict, uint64_t* seen) noexcept {
    if (!PyDict_CheckExact(dict)) return false;
    if (!instance_watcher_ready()) return false;
    if (PyDict_Watch(dict_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    *seen = detail::instance_changes;
    return true;
}

// Remembers what `type` holds for `name` when it is nothing (descr_wanted false) or a method
// descriptor (descr_wanted true), observed unchanged around the reading of its MRO (which could
// run code). The references given up are released last, as releasing can run code.
void remember_type(LookupSite& site, PyObject* obj, PyTypeObject* type, PyObject* name,
                   bool descr_wanted) noexcept {
    if (Py_TYPE(obj) != type || type->tp_getattro != PyObject_GenericGetAttr) return;
    // An attribute with nothing on the type can only come from the instance dict.
    if (!descr_wanted && !has_instance_dict(type)) return;
    LookupSite fresh;
    if (!observe(type, &fresh)) return;
    Ref descr;
    const int found = type_attribute(type, name, &descr);
    if (found < 0) {
        PyErr_Clear();
        return;
    }
    if (descr_wanted != (found > 0)) return;
    if (descr && !PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) return;
    LookupSite after;
    if (!observe(type, &after) || !same_observation(fresh, after) || Py_TYPE(obj) != type) return;
    Ref old_type = Ref::steal(reinterpret_cast<PyObject*>(site.type));
    Ref old_descr = Ref::steal(site.descr);
    Py_INCREF(type);
    fresh.type = type;
    fresh.descr = descr.release();
    fresh.has_dict = has_instance_dict(type);
    // What the instance dict held stays: it is kept by the dict's identity alone.
    fresh.dict = site.dict;
    fresh.value = site.value;
    fresh.dict_seen = site.dict_seen;
    site = fresh;
}
}  // namespace

namespace detail {

int read_instance_dict(LookupSite& site, PyObject* dict, PyObject* name, Ref* out) noexcept {
    uint64_t before = 0;
    const bool observed = observe_dict(dict, &before);
    const int found = dict_entry(dict, name, out);
    if (found < 0) return found;
    // Only from a dict of exact texts, so that no later read would have run code; only when
    // nothing changed it meanwhile.
    uint64_t after = 0;
    if (observed && observe_dict(dict, &after) && after == before && text_keys_only(dict)) {
        PyObject* old = site.value;
        site.dict = dict;
        site.dict_seen = before;
        site.value = found ? Py_NewRef(out->get()) : nullptr;
        Py_XDECREF(old);  // last: releasing can run code
    }
    return found;
}

}  // namespace detail
#endif

#if defined(TVX_INLINE_VALUES) && (defined(TVX_TYPE_MEMORY) || defined(TVX_TAG_MEMORY))
namespace detail {
// Reads attributes of an instance of a class of its own through INLINE_VALUES and compares each
// answer with the host's own lookup, after a store, a new value and a deletion.
bool try_inline_values() noexcept {
    static const char source[] =
        "class Probe:\n"
        "    def __init__(self):\n"
        "        self.a = 1\n"
        "        self.b = 2\n";
    inline_values_state = -1;
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
    Ref code = Ref::steal(Py_CompileString(source, "<trevix: inline values probe>", Py_file_input));
    Ref ran = code ? Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get())) : Ref();
    PyObject* probe_class = ran ? PyDict_GetItemString(ns.get(), "Probe") : nullptr;
    Ref obj = probe_class ? call(probe_class) : Ref();
    Ref a = Ref::steal(PyUnicode_InternFromString("a"));
    Ref b = Ref::steal(PyUnicode_InternFromString("b"));
    Ref missing = Ref::steal(PyUnicode_InternFromString("_trevix_missing"));
    Ref value = Ref::steal(PyLong_FromLong(12345));
    if (!obj || !a || !b || !missing || !value) {
        PyErr_Clear();
        return false;
    }
    compat::InlineSlot slot_a, slot_b, slot_missing;
    // Whether the inline values give what the host's lookup gives for `name`.
    auto agrees = [&](PyObject* name, compat::InlineSlot& slot) {
        PyObject* found = nullptr;
        if (!compat::inline_value(obj.get(), name, slot, &found)) return false;
        Ref host = Ref::steal(PyObject_GetAttr(obj.get(), name));
        if (!host) PyErr_Clear();
        return host.get() == found;
    };
    bool usable = agrees(a.get(), slot_a) && agrees(b.get(), slot_b) && agrees(missing.get(), slot_missing);
    usable = usable && PyObject_SetAttr(obj.get(), b.get(), value.get()) == 0 && agrees(b.get(), slot_b);
    usable = usable && PyObject_DelAttr(obj.get(), a.get()) == 0 && agrees(a.get(), slot_a) &&
             agrees(b.get(), slot_b);
    if (!usable) PyErr_Clear();
    inline_values_state = usable ? 1 : -1;
    return usable;
}
}  // namespace detail
#endif

#ifdef TVX_TAG_MEMORY
namespace {
// Remembers what `type` holds for `name` when it is nothing (descr_wanted false) or a method
// descriptor (descr_wanted true). The host's MRO lookup gives the type a version tag; a second
// lookup under that same tag finds what the host's own lookups would find until the type
// changes. The references given up are released last, as releasing can run code.
void remember_type(LookupSite& site, PyObject* obj, PyTypeObject* type, PyObject* name,
                   bool descr_wanted) noexcept {
    if (Py_TYPE(obj) != type || type->tp_getattro != PyObject_GenericGetAttr) return;
    // An attribute with nothing on the type can only come from the instance dict.
    if (!descr_wanted && !has_instance_dict(type)) return;
    if (!PyUnicode_CheckExact(name)) return;
    PyObject* first = compat::type_lookup(type, name);
    const unsigned int tag = compat::version_tag(type);
    Ref descr = Ref::borrow(first);  // held: the second lookup could run code
    if (!tag || compat::type_lookup(type, name) != descr.get() || compat::version_tag(type) != tag) return;
    if (descr_wanted != static_cast<bool>(descr) || Py_TYPE(obj) != type) return;
    if (descr && !PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) return;
    Ref old_type = Ref::steal(reinterpret_cast<PyObject*>(site.type));
    Ref old_descr = Ref::steal(site.descr);
    Py_INCREF(type);
    LookupSite fresh;
    fresh.type = type;
    fresh.tag = tag;
    fresh.descr = descr.release();
    fresh.has_dict = has_instance_dict(type);
    site = fresh;
}
}  // namespace
#endif

#if defined(TVX_TYPE_MEMORY) || defined(TVX_TAG_MEMORY)
namespace detail {
Ref lookup_attribute(PyObject* obj, PyObject* name, LookupSite& site) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    Ref value = getattr(obj, name);
    if (value) remember_type(site, obj, type, name, false);
    return value;
}

int lookup_method(PyObject* obj, PyObject* name, LookupSite& site, Ref* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    const int unbound = compat::get_method(obj, name, out);
    if (unbound >= 0) remember_type(site, obj, type, name, true);
    return unbound;
}
}  // namespace detail
#endif

}  // namespace tvx
