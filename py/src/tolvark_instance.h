// What one Tolvark object owns: its engine and its borrow flag. Not safe to
// share between threads by itself; the interpreter lock and the borrow flag
// serialise all use. Every method, process_tool included, runs the engine on
// the calling thread.
#pragma once

#include "borrow_flag.h"
#include "python_api.h"
#include "tolvark/config.h"
#include "tolvark/pipeline.h"

namespace tolvark::python {

struct TolvarkInstance {
  // Builds a silent engine from `config`: it writes no log lines.
  explicit TolvarkInstance(TolvarkConfig config);

  pipeline::Pipeline engine;
  BorrowFlag borrow;
};

// The object layout of a Tolvark instance.
struct TolvarkObject {
  PyObject_HEAD
  TolvarkInstance* instance;  // owned; set once the object is fully built
};

}  // namespace tolvark::python
