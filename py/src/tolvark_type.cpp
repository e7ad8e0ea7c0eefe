/*
 * Defines the Python class Tolvark as a heap type built from a spec. Construction parses the YAML
 * configuration text, builds a TolvarkInstance, and attaches it to a fresh base object.
 * Deallocation deletes that instance and frees the object. tolvark_class builds the type once and
 * caches it; on failure it wraps the interpreter's error in a RuntimeError.
 */
#include "tolvark_type.h"

#include <array>
#include <memory>
#include <string_view>

#include "arguments.h"
#include "conversions.h"
#include "errors.h"
#include "tolvark/config_reader.h"
#include "tolvark_instance.h"
#include "tolvark_methods.h"

namespace tolvark::python {
namespace {

constexpr std::array<std::string_view, 1> kConstructorParameters = {"config_yaml"};
constexpr Signature kConstructorSignature{"Tolvark.__new__()", kConstructorParameters, 1};

// Tolvark(config_yaml): parses the configuration, builds the engine and only
// then the Python object, so that a failure leaves nothing behind.
PyObject* tolvark_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  // run_guarded turns a C++ exception thrown from this body into the panic exception instead of
  // letting it cross into the interpreter.
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!match_arguments(kConstructorSignature, args, kwargs, values)) return nullptr;
    auto config_yaml = text_argument(values[0], "config_yaml");
    if (!config_yaml) return nullptr;
    Result<TolvarkConfig> config = parse_config_yaml(*config_yaml);
    if (!config.ok()) return raise_configuration_error(config.error());

    // The unique_ptr owns the instance until the Python object exists, so if the allocation below
    // fails the instance is destroyed here.
    auto instance = std::make_unique<TolvarkInstance>(std::move(config).value());

    // The base object's tp_new allocates an object of cls's size, sizeof(TolvarkObject). It gets
    // an empty tuple and no keywords, so config_yaml is not passed on to it.
    auto base_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    Ref no_arguments(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    PyObject* object = base_new(cls, no_arguments.get(), nullptr);
    if (object == nullptr) return nullptr;
    // Ownership moves to the object here; tolvark_dealloc deletes it.
    reinterpret_cast<TolvarkObject*>(object)->instance = instance.release();
    return object;
  });
}

void tolvark_dealloc(PyObject* object) {
  // The type is read before the object's memory is freed, because Py_TYPE cannot be used
  // afterwards.
  PyTypeObject* type = Py_TYPE(object);
  delete reinterpret_cast<TolvarkObject*>(object)->instance;
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(object);
  // Instances of a heap type hold a reference to their type, so freeing an instance releases that
  // reference.
  Py_DECREF(type);
}

// The first lines, "Tolvark(config_yaml)" then "--" and a blank line, form the text signature that
// the interpreter exposes as __text_signature__.
constexpr const char* kClassDoc =
    "Tolvark(config_yaml)\n"
    "--\n"
    "\n"
    "Tolvark pipeline \u2014 loop detection and context compression.\n"
    "\n"
    "Wraps the engine's full per-call pipeline (loop detection, redaction, compression and "
    "savings accounting) for use from Python.";

PyObject* create_class() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void*>(tolvark_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tolvark_dealloc)},
      {Py_tp_methods, tolvark_methods()},
      {0, nullptr},
  };
  // Because the name is "builtins.Tolvark", the class reports builtins as its __module__. Without
  // Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
  static PyType_Spec spec = {
      "builtins.Tolvark",
      static_cast<int>(sizeof(TolvarkObject)),
      0,
      Py_TPFLAGS_DEFAULT,
      slots,
  };
  return PyType_FromSpec(&spec);
}

}  // namespace

PyObject* tolvark_class() {
  static PyObject* cls = nullptr;  // lives for the rest of the process
  if (cls != nullptr) return cls;
  // If creation fails, cls stays nullptr, so the next call tries again.
  cls = create_class();
  if (cls != nullptr) return cls;

  // The interpreter's exception is taken out so that raise_error can set the RuntimeError, which
  // becomes the exception that is finally raised.
  PyObject* cause = PyErr_GetRaisedException();
  raise_error(PyExc_RuntimeError, "An error occurred while initializing class Tolvark");
  PyObject* failure = PyErr_GetRaisedException();
  // When the RuntimeError could not even be created, the original exception is put back so that
  // something is still raised.
  if (failure == nullptr) {  // no memory left even for the message
    PyErr_SetRaisedException(cause);
    return nullptr;
  }
  if (cause != nullptr) {
    Ref traceback(PyException_GetTraceback(cause));
    if (traceback) PyException_SetTraceback(failure, traceback.get());
    // PyException_SetCause steals the reference to cause, so it is not released here.
    PyException_SetCause(failure, cause);
  }
  PyErr_SetRaisedException(failure);
  return nullptr;
}

}  // namespace tolvark::python
