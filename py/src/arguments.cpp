/*
 * Implements match_arguments in three passes. Positional values are copied from the tuple first,
 * keywords are then placed by name into the same slots, and finally any leading required slots
 * still empty are reported. The helpers build the TypeError texts, and each raising helper returns
 * false so a caller can pass its result straight back. Each stored value is a borrowed reference
 * from args or kwargs.
 */
#include "arguments.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "errors.h"

namespace tolvark::python {
namespace {

std::string_view was_or_were(std::size_t count) { return count == 1 ? "was" : "were"; }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // A comma goes before each later name only in lists of three or more, so two names read 'a'
      // and 'b' with none.
      if (names.size() > 2) list += ",";
      list += i + 1 == names.size() ? " and " : " ";
    }
    list += fmt::format("'{}'", names[i]);
  }
  return list;
}

bool raise_too_many(const Signature& signature, std::size_t given) {
  std::size_t all = signature.names.size();
  // Names a, b, c with required 1 and four given reads "takes from 1 to 3 positional arguments but
  // 4 were given".
  if (signature.required == all) {
    raise_error(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                             signature.callable, all, given, was_or_were(given)));
  } else {
    raise_error(PyExc_TypeError,
                fmt::format("{} takes from {} to {} positional arguments but {} {} given", signature.callable,
                            signature.required, all, given, was_or_were(given)));
  }
  // Always false, so match_arguments can return this call directly.
  return false;
}

bool match_keywords(const Signature& signature, PyObject* kwargs, std::span<PyObject*> values) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next walks the dict in insertion order, so the first faulty keyword as the caller wrote
  // it is the one reported.
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
    if (data == nullptr) {
      // A str whose UTF-8 conversion failed already has an exception set, which is kept instead of
      // being replaced.
      if (!PyErr_Occurred()) raise_error(PyExc_TypeError, "keywords must be strings");
      return false;
    }
    std::string_view name(data, static_cast<std::size_t>(size));
    auto found = std::find(signature.names.begin(), signature.names.end(), name);
    if (found == signature.names.end()) {
      raise_error(PyExc_TypeError,
                  fmt::format("{} got an unexpected keyword argument '{}'", signature.callable, name));
      return false;
    }
    auto index = static_cast<std::size_t>(found - signature.names.begin());
    // Dict keys are unique, so a filled slot can only hold a positional value; f(1, a=2), with a
    // first, reports multiple values for 'a'.
    if (values[index] != nullptr) {
      raise_error(PyExc_TypeError,
                  fmt::format("{} got multiple values for argument '{}'", signature.callable, name));
      return false;
    }
    values[index] = value;
  }
  return true;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> values) {
  // Clearing first lets nullptr mean left to its default, which the keyword and missing checks
  // rely on.
  std::fill(values.begin(), values.end(), nullptr);
  Py_ssize_t count = PyTuple_Size(args);
  // A negative size means args was not a tuple, and an exception is already set.
  if (count < 0) return false;
  auto given = static_cast<std::size_t>(count);
  // Checked before any slot is written, so the loop below never indexes past names.size().
  if (given > signature.names.size()) return raise_too_many(signature, given);
  for (std::size_t i = 0; i < given; ++i) {
    values[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (values[i] == nullptr) return false;
  }
  // kwargs is nullptr when the call had no keywords.
  if (kwargs != nullptr && !match_keywords(signature, kwargs, values)) return false;

  std::vector<std::string_view> missing;
  // Only the leading required slots are checked. With required 3 and only a given, this reports
  // "missing 2 required positional arguments: 'b' and 'c'".
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (values[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (missing.empty()) return true;
  raise_error(PyExc_TypeError,
              fmt::format("{} missing {} required positional {}: {}", signature.callable, missing.size(),
                          missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
  return false;
}

}  // namespace tolvark::python
