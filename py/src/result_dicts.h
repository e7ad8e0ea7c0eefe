// The plain dicts that the Tolvark methods return. Each is built fresh; keys
// are inserted in the order the caller sees them. All functions need the
// interpreter lock and return a new reference, or nullptr with an exception
// set.
#pragma once

#include "python_api.h"
#include "tolvark/loop_snapshot.h"
#include "tolvark/pipeline.h"
#include "tolvark/savings_report.h"

namespace tolvark::python {

// {"verdict", "verdict_name", "is_blocked", then the first compressed output's
// "compressed_content", "original_tokens", "compressed_tokens" and
// "content_type" ("", 0, 0, "" when there is none), "injection_hint" (None
// when there is none)}.
PyObject* process_tool_result(const pipeline::ToolCallOutcome& outcome);

// The five fields of `totals` in their declared order, each an int.
PyObject* savings_report(const telemetry::SavingsTotals& totals);

// {"total_calls", "tool_counts": {tool: count}, "current_max_repeats"}; the
// error rate is not shown.
PyObject* loop_state_report(const loop_detection::LoopSnapshot& snapshot);

}  // namespace tolvark::python
