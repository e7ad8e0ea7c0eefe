// What one Tolvark object owns: its engine and its borrow flag. Not safe to
// share between threads by itself; the interpreter lock and the borrow flag
// serialise all use.
//
// There is no asynchronous runtime here: the engine's per-call routine is an
// ordinary function (its store is guarded by a plain read-write lock), so
// process_tool runs it directly on the calling thread, which is where it
// would have run inside a runtime too. No worker thread would ever get a
// task, and none is started.
#pragma once

#include "borrow_flag.h"
#include "config/config.h"
#include "pipeline/pipeline.h"
#include "python_api.h"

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
