// The Python exceptions the module raises, and the guard that turns a C++
// exception escaping the engine into the module's panic exception. All
// functions need the interpreter lock.
#pragma once

#include <exception>
#include <string_view>

#include "python_api.h"

namespace tolvark::python {

// Raises `type` (a Python exception class) with `message`, UTF-8 with any
// invalid bytes replaced; NUL characters are kept. Always returns nullptr so
// that callers can `return raise_error(...)`.
std::nullptr_t raise_error(PyObject* type, std::string_view message);

// Attaches `note` to the exception being raised (its add_note). When that
// fails, the failure replaces the exception.
void add_note_to_raised(std::string_view note);

// Raises ValueError "Invalid configuration YAML: " and the reader's message.
std::nullptr_t raise_configuration_error(std::string_view reader_message);

// The panic exception: a subclass of BaseException, not of Exception, so that
// an "except Exception" in the caller does not swallow an engine failure.
// Created on first use and kept for the rest of the process; nullptr (with
// the creation's exception set) when it cannot be created.
PyObject* panic_exception_type();

// Raises the panic exception carrying `message`.
void raise_panic(std::string_view message);

// Runs `body` (which returns a new reference, or nullptr with an exception
// set) and turns any C++ exception that leaves it into the panic exception.
// Objects that `body` owns, such as a Borrow, are released while the
// exception unwinds, before the panic is raised.
template <class Body>
PyObject* run_guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    raise_panic(failure.what());
  } catch (...) {
    raise_panic("unknown failure in the engine");
  }
  return nullptr;
}

}  // namespace tolvark::python
