// The failures of the operations: the module's own exceptions raised, and the except clauses
// the operations evaluate as the host would.
#include "cpython/host.hpp"
#include "cpython/texts.hpp"
#include "token_manager/operations.hpp"

namespace tvx {

Ref raise_not_authenticated(const char* message) noexcept {
    globals::Value cls = global(Global::NotAuthenticatedError);
    Ref msg = cls ? text(message) : Ref();
    Ref exc = msg ? call(cls.get(), msg.get()) : Ref();
    if (exc) raise_object(exc.get());
    return {};
}

[[gnu::cold]] Ref raise_not_text(PyObject* value) noexcept {
    raise_format(PyExc_TypeError, texts::bad_result_type, "str", Py_TYPE(value)->tp_name);
    return {};
}

[[gnu::cold]] int caught_by(const ErrorState& caught, std::initializer_list<Global> names) noexcept {
    globals::Value held[2];
    PyObject* spec[2];
    int n = 0;
    for (Global name : names) {
        held[n] = global(name);
        if (!held[n]) return -1;
        spec[n] = held[n].get();
        ++n;
    }
    return catches(caught.value(), spec, n);
}

[[gnu::cold]] Ref translate_fetch_error(PyObject* subject) noexcept {
    ErrorState caught;
    {
        Handling handling(caught);
        // except httpx.HTTPStatusError: ... except Exception: ..., in that order.
        globals::Value httpx = global(Global::httpx);
        Ref status_error = httpx ? getattr(httpx.get(), str_HTTPStatusError) : Ref();
        if (!status_error) return {};
        PyObject* rejected_spec[] = {status_error.get()};
        const int rejected = catches(caught.value(), rejected_spec, 1);
        if (rejected < 0) return {};
        const int failed = rejected ? 0 : caught_by(caught, {Global::Exception});
        if (failed < 0) return {};
        if (rejected || failed) {
            Ref detail;
            if (rejected) {
                Ref response = getattr(caught.value(), str_response);
                Ref code = response ? getattr(response.get(), str_status_code) : Ref();
                detail = code ? format(code.get()) : Ref();
            } else {
                detail = format(caught.value());
            }
            Ref who = detail ? format(subject) : Ref();
            Ref message = who ? concat(str_fetch_prefix, who.get(),
                                       rejected ? str_fetch_rejected : str_fetch_failed, detail.get())
                              : Ref();
            globals::Value cls = message ? global(Global::TokenFetchError) : globals::Value();
            Ref exc = cls ? call(cls.get(), message.get()) : Ref();
            if (exc) raise_object(exc.get());
            return {};
        }
    }
    caught.restore();
    return {};
}

[[gnu::cold]] int catch_key_or_value_error() noexcept {
    ErrorState caught;
    int matched;
    {
        Handling handling(caught);
        matched = caught_by(caught, {Global::KeyError, Global::ValueError});
        if (matched < 0) return -1;
    }
    if (matched) {
        caught.discard();
        return 1;
    }
    caught.restore();
    return 0;
}

}  // namespace tvx
