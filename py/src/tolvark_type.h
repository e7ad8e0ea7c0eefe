// The Tolvark class: one engine per object, built from a YAML configuration
// text, with the borrow rules that keep a call from re-entering its object.
#pragma once

#include "python_api.h"

namespace tolvark::python {

// The class object, created on the first call and kept for the rest of the
// process. nullptr with RuntimeError "An error occurred while initializing
// class Tolvark" set (the interpreter's exception as its __cause__) when the
// interpreter cannot create it. Returns a borrowed reference.
PyObject* tolvark_class();

}  // namespace tolvark::python
