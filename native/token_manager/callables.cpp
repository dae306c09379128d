// The table of the module's callables, each described once, and the operations' remembered
// lookups.
#include "cpython/function.hpp"
#include "token_manager/operations.hpp"
#include "token_manager/state.hpp"
#include "token_manager/texts.hpp"

namespace tvx {

OperationSites sites;
LookupSite operation_sites[index(Method::count)];

namespace {
constexpr Param self_param{"self", ParamType::none};
}  // namespace

// ---------------------------------------------------------------------------------------------
// The table of callables: each described once.

// clang-format off
// qualname, parameters (count, then each with the type it must have), return annotation,
// whether the result is tested, documentation text, body.
const CallableDef get_thread_lock_def = {
    "_get_thread_lock", 1, {{"key", ParamType::str}}, "threading.Lock", false, nullptr, op_get_thread_lock};

constexpr CallableDef method_defs[method_count] = {
    {"TokenManager.__init__",             3, {self_param, {"store", ParamType::none},
                                             {"registry", ParamType::none}},
     nullptr, false, texts::init_doc, op_init},
    {"TokenManager._get_session_id",      1, {self_param},
     "str",   true,  nullptr, op_private_get_session_id},
    {"TokenManager.get_session_id",       1, {self_param},
     "str",   true,  texts::get_session_id_doc, op_get_session_id},
    {"TokenManager.token_status",         2, {self_param, {"token_data", ParamType::dict}},
     "str",   false, texts::token_status_doc, op_token_status},
    {"TokenManager._is_valid",            2, {self_param, {"token_data", ParamType::dict}},
     "bool",  false, texts::is_valid_doc, op_is_valid},
    {"TokenManager._fetch_token",         4, {self_param, {"system_key", ParamType::str},
                                             {"url", ParamType::str}, {"endpoint", ParamType::str}},
     "str",   true,  texts::fetch_token_doc, op_fetch_token},
    {"TokenManager.get_token",            2, {self_param, {"alias", ParamType::str}},
     "str",   true,  nullptr, op_get_token},
    {"TokenManager.check_token",          2, {self_param, {"alias", ParamType::str}},
     "dict",  false, texts::check_token_doc, op_check_token},
    {"TokenManager.refresh_token",        2, {self_param, {"alias", ParamType::str}},
     "str",   true,  texts::refresh_token_doc, op_refresh_token},
    {"TokenManager.refresh_all",          1, {self_param},
     "dict",  false, texts::refresh_all_doc, op_refresh_all},
    {"TokenManager.get_token_by_session", 3, {self_param, {"session_id", ParamType::str},
                                             {"alias", ParamType::str}},
     "str",   true,  texts::get_token_by_session_doc, op_get_token_by_session},
};
// clang-format on

namespace {
constexpr bool same_text(const char* a, const char* b) noexcept {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
}  // namespace

// The operations called through the instance index the table by their Method.
static_assert(same_text(method_defs[index(Method::init)].qualname, "TokenManager.__init__"));
static_assert(same_text(method_defs[index(Method::private_get_session_id)].qualname,
                        "TokenManager._get_session_id"));
static_assert(same_text(method_defs[index(Method::get_session_id)].qualname, "TokenManager.get_session_id"));
static_assert(same_text(method_defs[index(Method::token_status)].qualname, "TokenManager.token_status"));
static_assert(same_text(method_defs[index(Method::private_is_valid)].qualname, "TokenManager._is_valid"));
static_assert(same_text(method_defs[index(Method::private_fetch_token)].qualname,
                        "TokenManager._fetch_token"));

}  // namespace tvx
