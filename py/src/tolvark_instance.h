// What one Tolvark object owns: its engine and its borrow flag. Not safe to
// share between threads by itself; the interpreter lock and the borrow flag
// serialise all use.
#pragma once

#include "borrow_flag.h"
#include "python_api.h"
#include "config/config.h"
#include "loop_detection/engine.h"
#include "loop_detection/verdict.h"
#include "redaction/secret_redactor.h"

namespace tolvark::python {

struct TolvarkInstance {
  // Builds a silent engine from `config`: it writes no log lines.
  explicit TolvarkInstance(TolvarkConfig config);

  TolvarkConfig config;
  loop_detection::LoopEngine loop_engine;
  redaction::SecretRedactor redactor;
  loop_detection::LoopState loop_state = loop_detection::LoopState::None;
  BorrowFlag borrow;
};

// The object layout of a Tolvark instance.
struct TolvarkObject {
  PyObject_HEAD
  TolvarkInstance* instance;  // owned; set once the object is fully built
};

}  // namespace tolvark::python
