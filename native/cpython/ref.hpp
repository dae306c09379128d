// Reference ownership and exception state: the RAII holders every other file builds on.
//
// Rules:
//  - A raw PyObject* is always borrowed. An owned reference lives in exactly one Ref.
//  - A Ref is made by Ref::steal(p) (takes the caller's reference) or Ref::borrow(p) (adds one).
//  - An empty Ref returned from a function means "a Python exception is set".
//  - Hold a Ref across anything that can run Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tvx {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The exception in flight, taken out of the thread state (normalised, traceback attached),
// so that cleanup code can run Python calls before it is raised again.
#if PY_VERSION_HEX >= 0x030C0000
// 3.12 and later keep the exception as one object, its type and traceback read from it.
class ErrorState {
public:
    ErrorState() noexcept
        : value_(Ref::steal(PyErr_GetRaisedException())),
          tb_(value_ ? Ref::steal(PyException_GetTraceback(value_.get())) : Ref()) {}
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;

    PyObject* type() const noexcept {
        return value_ ? reinterpret_cast<PyObject*>(Py_TYPE(value_.get())) : Py_None;
    }
    PyObject* value() const noexcept { return value_.get() ? value_.get() : Py_None; }
    PyObject* traceback() const noexcept { return tb_.get() ? tb_.get() : Py_None; }
    // Raises the exception again (only once).
    void restore() noexcept {
        tb_.reset();
        PyErr_SetRaisedException(value_.release());
    }
    // Drops the exception: it was handled.
    void discard() noexcept {
        value_.reset();
        tb_.reset();
    }

private:
    Ref value_, tb_;
};
#else
class ErrorState {
public:
    ErrorState() noexcept {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb && v) PyException_SetTraceback(v, tb);
        type_ = Ref::steal(t);
        value_ = Ref::steal(v);
        tb_ = Ref::steal(tb);
    }
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;

    PyObject* type() const noexcept { return type_.get() ? type_.get() : Py_None; }
    PyObject* value() const noexcept { return value_.get() ? value_.get() : Py_None; }
    PyObject* traceback() const noexcept { return tb_.get() ? tb_.get() : Py_None; }
    // Raises the exception again (only once).
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }
    // Drops the exception: it was handled.
    void discard() noexcept {
        type_.reset();
        value_.reset();
        tb_.reset();
    }

private:
    Ref type_, value_, tb_;
};
#endif

// While alive, `err` is the exception being handled, as inside an except block: exceptions
// raised meanwhile (by us or by host code we call) get it as their __context__.
#if PY_VERSION_HEX >= 0x030C0000
class Handling {
public:
    explicit Handling(const ErrorState& err) noexcept : old_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(err.value());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() { PyErr_SetHandledException(old_.get()); }

private:
    Ref old_;  // the exception handled before, or empty
};
#else
class Handling {
public:
    explicit Handling(const ErrorState& err) noexcept {
        PyErr_GetExcInfo(&old_type_, &old_value_, &old_tb_);
        PyObject* t = err.type();
        PyObject* v = err.value();
        PyObject* tb = err.traceback();
        Py_INCREF(t);
        Py_INCREF(v);
        Py_INCREF(tb);
        PyErr_SetExcInfo(t, v, tb);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() { PyErr_SetExcInfo(old_type_, old_value_, old_tb_); }

private:
    PyObject *old_type_ = nullptr, *old_value_ = nullptr, *old_tb_ = nullptr;  // strong
};
#endif

}  // namespace tvx
