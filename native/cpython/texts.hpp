// Every fixed text of the host layer: the boundary's misuse messages and the host's own errors,
// worded as the interpreter words them (formats for PyErr_Format, UTF-8).
#pragma once

namespace tvx::texts {

inline constexpr char bad_arg_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr char unexpected_keyword[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr char multiple_values[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr char bad_arg_type[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr char bad_arg_subtype[] =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). "
    "Subclasses of built-in types are refused: pass an exact %.200s instead.";
inline constexpr char bad_result_type[] = "Expected %s, got %.200s";
inline constexpr char name_not_defined[] = "name '%U' is not defined";
inline constexpr char cannot_catch[] =
    "catching classes that do not inherit from BaseException is not allowed";
inline constexpr char cannot_raise[] = "exceptions must derive from BaseException";
inline constexpr char no_mro[] = "type without an MRO";
inline constexpr char mro_name[] = "__mro__";
inline constexpr char globals_not_ready[] = "module globals read before the module was initialised";
inline constexpr char function_repr[] = "<function %U at %p>";

}  // namespace tvx::texts
