/* The floor of hot get_token: only the host work that a call has to do, in C, through the
 * public API. bench.py builds it with the running interpreter's headers and counts it beside
 * the native module in the same run.
 *
 * Floor(store, registry, threshold).get_token(alias) does what the token manager's call does
 * for a valid stored token, and no more:
 *   - the call itself (a METH_O method of an extension type);
 *   - registry.get(alias) and store.load(), the collaborators' Python calls;
 *   - the dict reads: system["system_key"], the lock registry, doc["tokens"], tokens[key],
 *     record["expires_at"], record["jwt"];
 *   - two locks, the registry's mutex and the key's lock, each tried once and given back
 *     (PyThread locks: the cheapest public lock);
 *   - the expiry: the text compared by identity with the one read last (else parsed), the
 *     system clock read, the time left compared with the threshold.
 * What it leaves out is what the module has to do on top: reading self._registry and
 * self._store, looking up self._is_valid and self.token_status (any of which an instance or a
 * subclass may rebind), the module globals, the parameter and result tests. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>
#include <time.h>

typedef struct {
    PyObject_HEAD
    PyThread_type_lock lock;
} KeyLock;

static void keylock_dealloc(PyObject* self) {
    PyThread_free_lock(((KeyLock*)self)->lock);
    Py_TYPE(self)->tp_free(self);
}

static PyTypeObject KeyLockType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "_floor.KeyLock",
    .tp_basicsize = sizeof(KeyLock),
    .tp_dealloc = keylock_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

typedef struct {
    PyObject_HEAD
    PyObject* store;     /* strong */
    PyObject* registry;  /* strong */
    PyObject* locks;     /* strong: key -> KeyLock */
    PyThread_type_lock mutex;
    long long threshold_us;
    PyObject* last_text; /* strong: the expiry text parsed last */
    int64_t last_us;
} Floor;

static PyObject *str_get, *str_load, *str_system_key, *str_tokens, *str_expires_at, *str_jwt;

/* YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 -> microseconds since the epoch; 0 on any other form. */
static int parse_instant(PyObject* text, int64_t* us) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s || (n != 25 && n != 32)) return 0;
    int y = atoi(s), mo = atoi(s + 5), d = atoi(s + 8), h = atoi(s + 11), mi = atoi(s + 14),
        se = atoi(s + 17);
    long frac = n == 32 ? atol(s + 20) : 0;
    /* days from civil */
    y -= mo <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = (int64_t)era * 146097 + (int64_t)doe - 719468;
    *us = ((days * 86400 + h * 3600 + mi * 60 + se) * 1000000) + frac;
    return 1;
}

static PyObject* floor_get_token(PyObject* op, PyObject* alias) {
    Floor* self = (Floor*)op;
    PyObject* argv[2] = {self->registry, alias};
    PyObject* system = PyObject_VectorcallMethod(str_get, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    if (!system) return NULL;
    PyObject* key = PyDict_GetItemWithError(system, str_system_key);
    if (!key) goto fail_system;
    Py_INCREF(key);

    PyThread_acquire_lock(self->mutex, NOWAIT_LOCK);
    KeyLock* lock = (KeyLock*)PyDict_GetItemWithError(self->locks, key);
    PyThread_release_lock(self->mutex);
    if (!lock) goto fail_key;
    PyThread_acquire_lock(lock->lock, NOWAIT_LOCK);

    PyObject* load_argv[1] = {self->store};
    PyObject* doc = PyObject_VectorcallMethod(str_load, load_argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    PyObject* jwt = NULL;
    if (doc) {
        PyObject* tokens = PyDict_GetItemWithError(doc, str_tokens);
        PyObject* record = tokens ? PyDict_GetItemWithError(tokens, key) : NULL;
        PyObject* text = record ? PyDict_GetItemWithError(record, str_expires_at) : NULL;
        if (text) {
            if (text != self->last_text) {
                int64_t us;
                if (parse_instant(text, &us)) {
                    Py_INCREF(text);
                    Py_XSETREF(self->last_text, text);
                    self->last_us = us;
                }
            }
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            const int64_t now = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
            if (self->last_us - now > self->threshold_us) {
                jwt = PyDict_GetItemWithError(record, str_jwt);
                Py_XINCREF(jwt);
            }
        }
        if (!jwt && !PyErr_Occurred()) PyErr_SetString(PyExc_LookupError, "no valid stored token");
        Py_DECREF(doc);
    }
    PyThread_release_lock(lock->lock);
    Py_DECREF(key);
    Py_DECREF(system);
    return jwt;
fail_key:
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    Py_DECREF(key);
fail_system:
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "system_key");
    Py_DECREF(system);
    return NULL;
}

/* Floor(store, registry, keys, threshold_seconds) */
static PyObject* floor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *store, *registry, *keys;
    long long threshold;
    if (!PyArg_ParseTuple(args, "OOOL", &store, &registry, &keys, &threshold)) return NULL;
    Floor* self = (Floor*)type->tp_alloc(type, 0);
    if (!self) return NULL;
    self->store = Py_NewRef(store);
    self->registry = Py_NewRef(registry);
    self->threshold_us = threshold * 1000000;
    self->mutex = PyThread_allocate_lock();
    self->locks = PyDict_New();
    PyObject* it = self->locks ? PyObject_GetIter(keys) : NULL;
    if (!it) goto fail;
    PyObject* key;
    while ((key = PyIter_Next(it))) {
        KeyLock* lock = PyObject_New(KeyLock, &KeyLockType);
        if (lock) lock->lock = PyThread_allocate_lock();
        const int bad = !lock || PyDict_SetItem(self->locks, key, (PyObject*)lock) < 0;
        Py_XDECREF(lock);
        Py_DECREF(key);
        if (bad) break;
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) goto fail;
    return (PyObject*)self;
fail:
    Py_DECREF(self);
    return NULL;
}

static void floor_dealloc(PyObject* op) {
    Floor* self = (Floor*)op;
    Py_XDECREF(self->store);
    Py_XDECREF(self->registry);
    Py_XDECREF(self->locks);
    Py_XDECREF(self->last_text);
    if (self->mutex) PyThread_free_lock(self->mutex);
    Py_TYPE(op)->tp_free(op);
}

static PyMethodDef floor_methods[] = {
    {"get_token", floor_get_token, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject FloorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "_floor.Floor",
    .tp_basicsize = sizeof(Floor),
    .tp_dealloc = floor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = floor_methods,
    .tp_new = floor_new,
};

static struct PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "_floor", NULL, -1, NULL};

PyMODINIT_FUNC PyInit__floor(void) {
    if (PyType_Ready(&KeyLockType) < 0 || PyType_Ready(&FloorType) < 0) return NULL;
    str_get = PyUnicode_InternFromString("get");
    str_load = PyUnicode_InternFromString("load");
    str_system_key = PyUnicode_InternFromString("system_key");
    str_tokens = PyUnicode_InternFromString("tokens");
    str_expires_at = PyUnicode_InternFromString("expires_at");
    str_jwt = PyUnicode_InternFromString("jwt");
    if (!str_get || !str_load || !str_system_key || !str_tokens || !str_expires_at || !str_jwt) return NULL;
    PyObject* m = PyModule_Create(&floor_module);
    if (m && PyModule_AddObjectRef(m, "Floor", (PyObject*)&FloorType) < 0) Py_CLEAR(m);
    return m;
}
