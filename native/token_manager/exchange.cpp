// The exchange with a system's token endpoint: the request, the granted lifetime and the save.
#include "cpython/host.hpp"
#include "token_manager/operations.hpp"

namespace tvx {

namespace {

// What to call for `post`: httpx's own post builds an SSL context on every call, so where the
// looked-up post is still that function, the host's helper that makes the same request through
// a reused context; a patched or wrapped post is called as it is. When the helper cannot be
// had, the request goes through `post` as before.
Ref cheaper_post(PyObject* post) noexcept {
    Ref helper = Ref::steal(PyImport_GetModule(str_exchange_module));
    if (!helper && !PyErr_Occurred()) helper = Ref::steal(PyImport_Import(str_exchange_module));
    Ref genuine = helper ? getattr(helper.get(), str_GENUINE_POST) : Ref();
    Ref cheaper = genuine && genuine.get() == post ? getattr(helper.get(), str_post) : Ref();
    if (cheaper) return cheaper;
    PyErr_Clear();
    return Ref::borrow(post);
}

}  // namespace

Ref exchange(PyObject* looked_up_post, PyObject* address, PyObject* session_id) noexcept {
    Ref post = cheaper_post(looked_up_post);
    Ref payload = Ref::steal(PyDict_New());
    if (!payload || PyDict_SetItem(payload.get(), str_session_id, session_id) < 0) return {};
    PyObject* argv[] = {address, payload.get(), int_10};
    Ref response = Ref::steal(PyObject_Vectorcall(post.get(), argv, 1, kwnames_json_timeout));
    if (!response) return {};
    if (!call_method(response.get(), str_raise_for_status)) return {};
    return call_method(response.get(), str_json);
}

Ref fetch_and_save(PyObject* self, PyObject* system_key, PyObject* url, PyObject* endpoint,
                   PyObject* session_id) noexcept {
    globals::Value httpx = global(Global::httpx);
    Ref post = httpx ? getattr(httpx.get(), str_post) : Ref();
    Ref address = post ? Ref::steal(PyUnicode_Concat(url, endpoint)) : Ref();
    Ref body = address ? exchange(post.get(), address.get(), session_id) : Ref();
    if (!body) return {};

    globals::Value max_ttl = global(Global::MAX_JWT_TTL);
    if (!max_ttl) return {};
    Ref lifetime;
    if (PyDict_CheckExact(body.get())) {
        const int found = dict_get(body.get(), str_expires_in, &lifetime);
        if (found < 0) return {};
        if (!found) lifetime = Ref::borrow(int_7200);
    } else {
        lifetime = call_method(body.get(), str_get, str_expires_in, int_7200);
        if (!lifetime) return {};
    }
    const int capped = PyObject_RichCompareBool(max_ttl.get(), lifetime.get(), Py_LT);
    if (capped < 0) return {};
    if (capped) lifetime = max_ttl.ref();

    Ref store = getattr(self, str__store);
    Ref jwt = store ? getitem(body.get(), str_jwt) : Ref();
    if (!jwt) return {};
    // A token that is not text is refused before it can be saved: a stored null or number
    // would be handed out by every later get_token until it expired.
    if (!PyUnicode_CheckExact(jwt.get())) return raise_not_text(jwt.get());
    if (!call_method(store.get(), str_save_token, system_key, jwt.get(), lifetime.get())) return {};

    Ref result = getitem(body.get(), str_jwt);
    if (result && !PyUnicode_CheckExact(result.get()) && result.get() != Py_None)
        return raise_not_text(result.get());
    return result;
}

}  // namespace tvx
