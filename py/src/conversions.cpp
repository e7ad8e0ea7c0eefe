/*
 * Converts between Python objects and engine values: strings cross as UTF-8 views with explicit
 * lengths, integers as unsigned 64-bit values, and booleans come from a Python bool or a numpy
 * boolean. Every failure raises a Python exception through raise_error and add_note_to_raised. The
 * argument readers then return nullopt or false, so callers only need to return nullptr. The
 * anonymous helpers hold the numpy test and the __bool__ call that bool_argument relies on.
 */
#include "conversions.h"

#include <fmt/core.h>

#include "errors.h"

namespace tolvark::python {
namespace {

// The UTF-8 form of a str without a size limit or C-string conversion.
std::optional<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  // On failure this returns nullptr with the encoding error already set, and that error is passed
  // on as nullopt without raising anything new.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

bool is_numpy_boolean(PyTypeObject* type) {
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    // A type whose __module__ cannot be read is treated as not numpy; clearing the lookup error
    // lets the caller go on to the wrong-type error.
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  std::string name = type_name(type);
  return name == "bool_" || name == "bool";
}

// Calls type(value).__bool__ bound to `value`, as the numpy rule asks.
std::optional<bool> numpy_truth(PyObject* value, std::string_view parameter) {
  PyTypeObject* type = Py_TYPE(value);
  PyObject* type_object = reinterpret_cast<PyObject*>(type);
  Ref method(PyObject_GetAttrString(type_object, "__bool__"));
  if (!method) {
    // Only a missing attribute is replaced by the clearer TypeError; any other failure while
    // looking up __bool__ propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    raise_error(PyExc_TypeError,
                fmt::format("object of type '{}' does not define a '__bool__' conversion", type_name(type)));
    add_note_to_raised(fmt::format("while processing '{}'", parameter));
    return std::nullopt;
  }
  // __bool__ is fetched from the type, not the instance, so its descriptor __get__ slot is used to
  // bind it to `value`; when the method's type has no such slot, a new reference to the attribute
  // itself is called as it is.
  auto bind = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(method.get()), Py_tp_descr_get));
  Ref bound = bind != nullptr ? Ref(bind(method.get(), value, type_object)) : Ref::borrowed(method.get());
  if (!bound) return std::nullopt;
  Ref truth(PyObject_CallNoArgs(bound.get()));
  if (!truth) return std::nullopt;
  if (!PyBool_Check(truth.get())) {
    raise_wrong_type(truth.get(), "bool", parameter);
    return std::nullopt;
  }
  return truth.get() == Py_True;
}

}  // namespace

PyObject* to_python_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_python_int(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

std::string type_name(PyTypeObject* type) {
  Ref name(PyType_GetName(type));
  std::optional<std::string_view> text = name ? utf8_view(name.get()) : std::nullopt;
  if (!text) {
    PyErr_Clear();
    // "?" keeps error messages buildable when the name cannot be read, and clearing the error
    // keeps it from replacing the error about to be raised.
    return "?";
  }
  return std::string(*text);
}

std::nullptr_t raise_wrong_type(PyObject* value, std::string_view wanted, std::string_view parameter) {
  if (value == Py_None) {
    raise_error(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", wanted));
  } else {
    raise_error(PyExc_TypeError,
                fmt::format("'{}' object is not an instance of '{}'", type_name(Py_TYPE(value)), wanted));
  }
  add_note_to_raised(fmt::format("while processing '{}'", parameter));
  return nullptr;
}

std::optional<std::string_view> text_argument(PyObject* value, std::string_view parameter) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, "str", parameter);
    return std::nullopt;
  }
  return utf8_view(value);
}

bool text_arguments(std::span<PyObject* const> values, std::span<const std::string_view> names,
                    std::span<std::string_view> texts) {
  // The loop runs over texts.size(), so `values` and `names` must be at least that long; entries
  // of `texts` filled before a refusal keep their values.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<std::string_view> text = text_argument(values[i], names[i]);
    if (!text) return false;
    texts[i] = *text;
  }
  return true;
}

std::optional<bool> bool_argument(PyObject* value, std::string_view parameter) {
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_boolean(Py_TYPE(value))) return numpy_truth(value, parameter);
  raise_wrong_type(value, "bool", parameter);
  return std::nullopt;
}

}  // namespace tolvark::python
