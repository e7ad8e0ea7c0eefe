// The plain dicts that the Tolvark methods return. Each is built fresh; keys
// are inserted in the order the caller sees them. All functions need the
// interpreter lock and return a new reference, or nullptr with an exception
// set.
#pragma once

#include "loop_detection/engine.h"
#include "python_api.h"
#include "telemetry/savings_ledger.h"

namespace tolvark::python {

// The five fields of `totals` in their declared order, each an int.
PyObject* savings_report(const telemetry::SavingsTotals& totals);

// {"total_calls", "tool_counts": {tool: count}, "current_max_repeats"}; the
// error rate is not shown.
PyObject* loop_state_report(const loop_detection::LoopSnapshot& snapshot);

}  // namespace tolvark::python
