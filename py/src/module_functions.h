// The module's one-shot functions detect_loop and compress_text: each parses
// its configuration text afresh and keeps nothing after it returns.
#pragma once

#include "python_api.h"

namespace tolvark::python {

// The method definitions of detect_loop and compress_text (with their
// docstrings); they live for the rest of the process.
PyMethodDef* detect_loop_definition();
PyMethodDef* compress_text_definition();

}  // namespace tolvark::python
