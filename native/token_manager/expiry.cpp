// Instants of expiries: the text of a stored expiry and the clock, as microseconds when both
// can be had exactly, else as the host's datetime objects; the time left and its comparisons.
#include "cpython/host.hpp"
#include "token_manager/instant.hpp"
#include "token_manager/operations.hpp"

#include <cstring>

namespace tvx {

namespace {

// The texts parsed last, with their instants: every request reads the same stored expiry
// again, and comparing a few bytes is cheaper than parsing them. Only canonical texts are kept.
struct ParsedInstant {
    long length = -1;
    int64_t us = 0;
    char text[instant::canonical_max_length];
};
constexpr unsigned parsed_slots = 4;
#ifdef Py_GIL_DISABLED
// Threads run at once here: each keeps its own ring, so no slot is read while it is written.
#define TVX_PER_THREAD thread_local
#else
#define TVX_PER_THREAD
#endif
TVX_PER_THREAD ParsedInstant parsed[parsed_slots];
TVX_PER_THREAD unsigned parsed_next = 0;
#undef TVX_PER_THREAD

#ifndef Py_GIL_DISABLED
// The text found last, held so that its address is not reused: a stored document hands the
// same text object out on every call, and texts do not change.
PyObject* last_text = nullptr;  // strong
int64_t last_us = 0;
#endif

bool canonical_instant(PyObject* text, int64_t* us) noexcept {
#ifndef Py_GIL_DISABLED
    if (text == last_text) {
        *us = last_us;
        return true;
    }
#endif
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    const long n = static_cast<long>(PyUnicode_GET_LENGTH(text));
    if (n > instant::canonical_max_length) return false;
    bool known = false;
    for (const ParsedInstant& p : parsed) {
        if (p.length == n && std::memcmp(p.text, s, static_cast<size_t>(n)) == 0) {
            *us = p.us;
            known = true;
            break;
        }
    }
    if (!known) {
        if (!instant::parse_canonical(s, n, us)) return false;
        ParsedInstant& slot = parsed[parsed_next++ % parsed_slots];
        std::memcpy(slot.text, s, static_cast<size_t>(n));
        slot.length = n;
        slot.us = *us;
    }
#ifndef Py_GIL_DISABLED
    Py_INCREF(text);
    Py_XSETREF(last_text, text);  // releasing a text runs no code
    last_us = *us;
#endif
    return true;
}

// timezone.utc, looked up now.
Ref utc() noexcept {
    globals::Value tz = global(Global::timezone);
    return tz ? getattr(tz.get(), str_utc) : Ref();
}

}  // namespace

namespace {
// The general case: the module's datetime and timezone looked up as the host would.
bool expiry_and_now_looked_up(PyObject* text, Expiry* out) noexcept {
    Ref held = Ref::borrow(text);  // the caller's may be borrowed, and what follows can run code
    globals::Value dt = global(Global::datetime);
    if (!dt) return false;
    if (dt.get() == reinterpret_cast<PyObject*>(datetime_type) && canonical_instant(text, &out->exp_us)) {
        globals::Value tz = global(Global::timezone);
        if (!tz) return false;
        if (tz.get() == reinterpret_cast<PyObject*>(timezone_type) && host_clock()) {
            out->now_us = instant::now_us();
            out->exact = true;
            return true;
        }
    }
    Ref exp = call_method(dt.get(), str_fromisoformat, text);
    if (!exp) return false;
    Ref tzinfo = getattr(exp.get(), str_tzinfo);
    if (!tzinfo) return false;
    if (tzinfo.get() == Py_None) {
        Ref tz = utc();
        if (!tz) return false;
        PyObject* argv[] = {exp.get(), tz.get()};
        exp = Ref::steal(PyObject_VectorcallMethod(str_replace, argv, 1, kwnames_tzinfo));
        if (!exp) return false;
    }
    dt = global(Global::datetime);
    Ref tz = dt ? utc() : Ref();
    Ref now = tz ? call_method(dt.get(), str_now, tz.get()) : Ref();
    if (!now) return false;
    out->exp = std::move(exp);
    out->now = std::move(now);
    return true;
}
}  // namespace

bool exact_time_left(PyObject* text, double* seconds) noexcept {
    PyObject* dt = peek_global(Global::datetime);
    PyObject* tz = peek_global(Global::timezone);
    int64_t exp_us;
    return dt && dt == reinterpret_cast<PyObject*>(datetime_type) && tz &&
           tz == reinterpret_cast<PyObject*>(timezone_type) && host_clock() &&
           canonical_instant(text, &exp_us) && instant::total_seconds(exp_us - instant::now_us(), seconds);
}

bool expiry_and_now(PyObject* text, Expiry* out) noexcept {
    // Both names remembered as the host's own classes: tested by identity alone, and nothing
    // runs before the answer, so neither needs a reference.
    PyObject* dt = peek_global(Global::datetime);
    PyObject* tz = peek_global(Global::timezone);
    if (dt && dt == reinterpret_cast<PyObject*>(datetime_type) && tz &&
        tz == reinterpret_cast<PyObject*>(timezone_type) && host_clock() &&
        canonical_instant(text, &out->exp_us)) {
        out->now_us = instant::now_us();
        out->exact = true;
        return true;
    }
    return expiry_and_now_looked_up(text, out);
}

bool remaining(Expiry& e, Seconds* out) noexcept {
    if (e.exact) {
        const int64_t delta = e.exp_us - e.now_us;
        if (instant::total_seconds(delta, &out->value)) return true;
        // Beyond 2**53 microseconds: the host's correctly rounded int division.
        Ref us = Ref::steal(PyLong_FromLongLong(delta));
        Ref per_second = us ? Ref::steal(PyLong_FromLong(1000000)) : Ref();
        Ref seconds = per_second ? Ref::steal(PyNumber_TrueDivide(us.get(), per_second.get())) : Ref();
        if (!seconds) return false;
        out->value = PyFloat_AsDouble(seconds.get());
        return !PyErr_Occurred();
    }
    Ref delta = Ref::steal(PyNumber_Subtract(e.exp.get(), e.now.get()));
    out->obj = delta ? call_method(delta.get(), str_total_seconds) : Ref();
    return static_cast<bool>(out->obj);
}

int greater(const Seconds& s, PyObject* other) noexcept {
    if (s.obj) return PyObject_RichCompareBool(s.obj.get(), other, Py_GT);
    if (PyLong_CheckExact(other)) {
#if PY_VERSION_HEX >= 0x030C0000
        // A one-digit int, read in place: every such value is exact as a double.
        auto* small = reinterpret_cast<PyLongObject*>(other);
        if (PyUnstable_Long_IsCompact(small))
            return s.value > static_cast<double>(PyUnstable_Long_CompactValue(small));
#endif
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        constexpr long long exact_limit = 1LL << 53;
        if (!overflow && v >= -exact_limit && v <= exact_limit) return s.value > static_cast<double>(v);
        if (PyErr_Occurred()) return -1;
    }
    Ref f = Ref::steal(PyFloat_FromDouble(s.value));
    return f ? PyObject_RichCompareBool(f.get(), other, Py_GT) : -1;
}

}  // namespace tvx
