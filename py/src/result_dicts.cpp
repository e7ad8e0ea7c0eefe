/*
 * Builds the plain dicts returned by the Tolvark methods from engine outcomes, snapshots and
 * totals. Each builder stops at the first failed allocation or insertion and returns nullptr.
 * set_item takes ownership of each value, so values are released on both the success and the
 * failure path.
 */
#include "result_dicts.h"

#include "conversions.h"

namespace tolvark::python {
namespace {

// Stores `value` (a new reference, or nullptr after a failure) under `key`.
bool set_item(PyObject* dict, const char* key, Ref value) {
  // A null value means its conversion has already raised, so the failure is passed on without
  // inserting anything; the Ref releases the value once the dict holds its own reference.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

PyObject* process_tool_result(const pipeline::ToolCallOutcome& outcome) {
  // When the outcome has no outputs, the fields are read from this default-constructed output, so
  // the dict always has the same keys.
  static const pipeline::CompressedOutput kNoOutput{};
  const bool has_output = !outcome.outputs.empty();
  const pipeline::CompressedOutput& output = has_output ? outcome.outputs.front() : kNoOutput;
  // The kind is named only for a real output; the default output's content_type is never read.
  const std::string_view kind = has_output ? compression::name(output.content_type) : std::string_view();
  // The hint is converted before the dict exists; a failed conversion leaves a null Ref, which
  // set_item reports when it reaches the last key.
  Ref hint = outcome.injection_hint ? Ref(to_python_text(*outcome.injection_hint)) : Ref::borrowed(Py_None);

  Ref result(PyDict_New());
  if (!result || !set_item(result.get(), "verdict", Ref(to_python_int(static_cast<std::uint64_t>(outcome.verdict)))) ||
      !set_item(result.get(), "verdict_name", Ref(to_python_text(loop_detection::format_verdict(outcome.verdict)))) ||
      !set_item(result.get(), "is_blocked", Ref(PyBool_FromLong(loop_detection::is_blocked(outcome.verdict)))) ||
      !set_item(result.get(), "compressed_content", Ref(to_python_text(output.compressed_content))) ||
      !set_item(result.get(), "original_tokens", Ref(to_python_int(output.original_tokens))) ||
      !set_item(result.get(), "compressed_tokens", Ref(to_python_int(output.compressed_tokens))) ||
      !set_item(result.get(), "content_type", Ref(to_python_text(kind))) ||
      !set_item(result.get(), "injection_hint", std::move(hint))) {
    return nullptr;
  }
  return result.release();
}

PyObject* savings_report(const telemetry::SavingsTotals& totals) {
  Ref report(PyDict_New());
  if (!report ||
      !set_item(report.get(), "total_compression_savings", Ref(to_python_int(totals.total_compression_savings))) ||
      !set_item(report.get(), "total_loop_savings", Ref(to_python_int(totals.total_loop_savings))) ||
      !set_item(report.get(), "total_calls_blocked", Ref(to_python_int(totals.total_calls_blocked))) ||
      !set_item(report.get(), "total_original_tokens", Ref(to_python_int(totals.total_original_tokens))) ||
      !set_item(report.get(), "total_compressed_tokens", Ref(to_python_int(totals.total_compressed_tokens)))) {
    return nullptr;
  }
  return report.release();
}

PyObject* loop_state_report(const loop_detection::LoopSnapshot& snapshot) {
  Ref counts(PyDict_New());
  if (!counts) return nullptr;
  // Each tool name becomes a str key and its count an int; PyDict_SetItem overwrites the value
  // when a name repeats.
  for (const auto& [tool, count] : snapshot.tool_counts) {
    Ref key(to_python_text(tool));
    Ref value(to_python_int(count));
    if (!key || !value || PyDict_SetItem(counts.get(), key.get(), value.get()) != 0) return nullptr;
  }
  Ref report(PyDict_New());
  if (!report || !set_item(report.get(), "total_calls", Ref(to_python_int(snapshot.total_calls))) ||
      !set_item(report.get(), "tool_counts", std::move(counts)) ||
      !set_item(report.get(), "current_max_repeats", Ref(to_python_int(snapshot.current_max_repeats)))) {
    return nullptr;
  }
  return report.release();
}

}  // namespace tolvark::python
