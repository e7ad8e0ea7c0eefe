/*
 * Raises the module's Python exceptions from UTF-8 messages, attaches notes to the exception being
 * raised, and lazily creates the panic exception class that run_guarded raises.
 */
#include "errors.h"

#include <string>

#include "conversions.h"

namespace tolvark::python {

std::nullptr_t raise_error(PyObject* type, std::string_view message) {
  Ref text(to_python_text(message));
  // When the message cannot be converted, the conversion's own error stays set instead, so the
  // caller still returns with an exception.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

void add_note_to_raised(std::string_view note) {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  Ref exception(raised);
  Ref text(to_python_text(note));
  if (!text) return;
  Ref name(PyUnicode_FromString("add_note"));
  if (!name) return;
  Ref outcome(PyObject_CallMethodObjArgs(exception.get(), name.get(), text.get(), nullptr));
  if (!outcome) return;
  // The original exception is restored only after add_note succeeds; after any earlier failure the
  // Ref drops it and the newer error stays set.
  PyErr_SetRaisedException(exception.release());
}

std::nullptr_t raise_configuration_error(std::string_view reader_message) {
  std::string message = "Invalid configuration YAML: ";
  message.append(reader_message);
  return raise_error(PyExc_ValueError, message);
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // lives for the rest of the process
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "tolvark._core.PanicException",
        "The engine failed unexpectedly; the message says how. Derived from BaseException so "
        "that handlers for Exception do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;
  raise_error(type, message);
}

}  // namespace tolvark::python
