// The methods of the Tolvark class: verify, compress, redact, process_tool,
// savings_report and loop_state, in this order.
#pragma once

#include "python_api.h"

namespace tolvark::python {

// The method table of the class, ended by an empty entry; it lives for the
// rest of the process.
PyMethodDef* tolvark_methods();

}  // namespace tolvark::python
