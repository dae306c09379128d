// trevix.auth._fileid: the credential store's cache check. The store revalidates its parsed
// document on every load() by the file's identity, (st_dev, st_ino, st_size, st_mtime_ns) as
// os.stat gives them; building a whole os.stat_result for four numbers costs more than the
// system call itself.
#include "cpython/ref.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace {

using tvx::Ref;

// st_mtime_ns as os.stat computes it: seconds * 10**9 + nanoseconds, exactly.
Ref nanoseconds(int64_t seconds, long nsec) noexcept {
    int64_t scaled, total;
    if (!__builtin_mul_overflow(seconds, int64_t{1000000000}, &scaled) &&
        !__builtin_add_overflow(scaled, int64_t{nsec}, &total)) {
        return Ref::steal(PyLong_FromLongLong(total));
    }
    Ref s = Ref::steal(PyLong_FromLongLong(seconds));
    Ref billion = s ? Ref::steal(PyLong_FromLong(1000000000)) : Ref();
    Ref product = billion ? Ref::steal(PyNumber_Multiply(s.get(), billion.get())) : Ref();
    Ref ns = product ? Ref::steal(PyLong_FromLong(nsec)) : Ref();
    return ns ? Ref::steal(PyNumber_Add(product.get(), ns.get())) : Ref();
}

PyObject* identity(PyObject*, PyObject* path) noexcept {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) return nullptr;
    Ref name = Ref::steal(encoded);
    struct stat st;
    int rc, err = 0;
    Py_BEGIN_ALLOW_THREADS
    rc = stat(PyBytes_AS_STRING(name.get()), &st);
    if (rc != 0) err = errno;
    Py_END_ALLOW_THREADS
    if (rc != 0) {
        errno = err;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    }
    Ref dev = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(st.st_dev)));
    Ref ino =
        dev ? Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(st.st_ino))) : Ref();
    Ref size = ino ? Ref::steal(PyLong_FromLongLong(static_cast<long long>(st.st_size))) : Ref();
    Ref mtime = size ? nanoseconds(static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec) : Ref();
    if (!mtime) return nullptr;
    return PyTuple_Pack(4, dev.get(), ino.get(), size.get(), mtime.get());
}

PyMethodDef methods[] = {
    {"identity", identity, METH_O,
     "identity(path, /)\n--\n\n"
     "(st_dev, st_ino, st_size, st_mtime_ns) of os.stat(path), without the rest of the stat "
     "result. Raises OSError as os.stat does."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},  // no state: one system call on its arguments
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "trevix.auth._fileid",
    "File identity for the credential store's cache check.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__fileid() {
    return PyModuleDef_Init(&module_def);
}
