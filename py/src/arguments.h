// Matching a call's positional and keyword arguments against a callable's
// parameter list, with the module's own TypeError texts.
//
// Every parameter may be given by position or by keyword, in declared order;
// the first `required` parameters have no default and must be given.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "python_api.h"

namespace tolvark::python {

struct Signature {
  // The name used in error texts: "Tolvark.verify()", "detect_loop()".
  std::string_view callable;
  // Parameter names in declared order.
  std::span<const std::string_view> names;
  // How many leading parameters have no default.
  std::size_t required = 0;
};

// Fills values[i] (values.size() == names.size()) with a borrowed reference to
// the argument given for parameter i, or nullptr when it was left to its
// default. `args` is the positional tuple, `kwargs` a dict or nullptr.
// Checked in this order, the first failure raising TypeError:
//   too many positional values:
//     "<callable> takes <N> positional arguments but <n> was|were given", or,
//     when some parameters have defaults,
//     "<callable> takes from <required> to <N> positional arguments but <n> was|were given";
//   each keyword in the order given:
//     "<callable> got an unexpected keyword argument '<key>'" or
//     "<callable> got multiple values for argument '<name>'";
//   required parameters not given:
//     "<callable> missing <k> required positional argument[s]: 'a', 'b', and 'c'".
// Returns false with the exception set.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> values);

}  // namespace tolvark::python
