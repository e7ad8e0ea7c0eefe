// Conversions between Python values and the engine's values. Texts cross as
// UTF-8 with explicit sizes, so NUL characters survive both ways. All
// functions need the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python_api.h"

namespace tolvark::python {

// A new str holding the UTF-8 `text`; bytes that are not valid UTF-8 become
// U+FFFD. nullptr with an exception set only when memory runs out.
PyObject* to_python_text(std::string_view text);

// A new int holding `value` without loss of sign.
PyObject* to_python_int(std::uint64_t value);

// Raises TypeError "'<type>' object is not an instance of '<wanted>'" (or
// "'None' is not an instance of '<wanted>'" for None) with the note
// "while processing '<parameter>'".
std::nullptr_t raise_wrong_type(PyObject* value, std::string_view wanted, std::string_view parameter);

// The UTF-8 text of `value` for the parameter named `parameter`: only a str
// (or a subclass) is taken. The view points into `value`'s own buffer and
// stays valid while `value` lives. nullopt with an exception set otherwise
// (the wrong-type TypeError, or UnicodeEncodeError for a str holding lone
// surrogates, which have no UTF-8 form).
std::optional<std::string_view> text_argument(PyObject* value, std::string_view parameter);

// text_argument() for each of `values` in turn, the parameter names in
// `names`, into `texts` (all three of one size). false with an exception set
// at the first value that is refused.
bool text_arguments(std::span<PyObject* const> values, std::span<const std::string_view> names,
                    std::span<std::string_view> texts);

// The truth value of `value` for a parameter declared bool: a Python bool is
// taken as it is; a numpy boolean (its type's __module__ is "numpy" and its
// name "bool_" or "bool") through its type's __bool__, which must give a
// Python bool. Anything else is refused with the wrong-type TypeError; a
// numpy boolean type without __bool__ with TypeError "object of type '<type>'
// does not define a '__bool__' conversion". Runs Python code only for a
// numpy boolean. nullopt with an exception set on failure.
std::optional<bool> bool_argument(PyObject* value, std::string_view parameter);

// The name of `type` (its __name__) as UTF-8; "?" when it cannot be read.
std::string type_name(PyTypeObject* type);

}  // namespace tolvark::python
