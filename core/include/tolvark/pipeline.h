// The engine object and its per-call routine.
//
// A Pipeline holds everything one engine knows while it judges tool calls:
// its configuration, the loop engine with its call history, the loop state,
// the secret redactor, the healing memory, the compressed-content store, the
// savings ledger, a cache of result compressions and the identifiers of the
// calls it has allowed. process_tool_call() judges one tool call, and for an
// allowed call redacts, classifies and compresses its result, keeps the
// redacted text in the store and counts the savings. Nothing is persisted:
// dropping a Pipeline drops all of it, and two Pipelines never share
// anything.
//
// A Pipeline has no lock of its own. process_tool_call() and anything that
// changes the loop engine need exclusive access; the const accessors need
// shared access only. The ledger, the healing memory and the store lock their
// own parts, so their thread-safe operations may also run while the holder
// serialises everything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvark/allowed_call_ids.h"
#include "tolvark/compressors.h"
#include "tolvark/config.h"
#include "tolvark/healing_memory.h"
#include "tolvark/loop_engine.h"
#include "tolvark/loop_snapshot.h"
#include "tolvark/savings_report.h"
#include "tolvark/verdict.h"

namespace tolvark::pipeline {

using compression::ContentKind;
using loop_detection::LoopSnapshot;
using loop_detection::LoopState;
using loop_detection::Verdict;

// One tool call as the caller collected it. The texts are borrowed for the
// duration of the call.
struct ToolCallInput {
  std::string_view tool;
  std::string_view args;                   // the argument text as received
  std::optional<std::string_view> result;  // the tool's output; absent when there is none
  bool is_error = false;                   // the caller's flag that the tool failed
};

// One compressed tool result.
struct CompressedOutput {
  std::string compressed_content;
  std::uint64_t original_tokens = 0;    // estimate of the redacted result
  std::uint64_t compressed_tokens = 0;  // estimate of compressed_content
  ContentKind content_type = ContentKind::Unknown;  // what the router made of the redacted result
};

// What process_tool_call() decided about one call.
struct ToolCallOutcome {
  // Empty for a blocked call and for an allowed call that was not compressed
  // (no result, an empty one, or a JSON array the crusher refused); otherwise
  // exactly one element.
  std::vector<CompressedOutput> outputs;
  // Only a blocked call can carry one.
  std::optional<std::string> injection_hint;
  Verdict verdict = Verdict::Allow;
};

// The target ratio of a compression budget: 0.3, 0.2, 0.1 or 0.05.
double target_ratio(CompressionBudget budget);

// The ratio an allowed result is compressed with: 0.3, unless the coupling is
// enabled and `state` is not None; then the ratio of on_detected's budget for
// Detected, of on_error_loop's for ErrorLoop.
double target_ratio(const LoopCompressionCoupling& coupling, LoopState state);

// Whether an engine writes log lines. Off is for engines that must stay
// silent whatever the process has installed (the Python module's).
using Logging = loop_detection::Logging;

// The bounds of an engine's cache of result compressions: what redaction,
// routing and compression already made of a result text seen again (agents
// re-send their whole conversation with every request). Least recently used
// entries go first.
struct ResultCacheLimits {
  std::size_t max_entries = 1024;
  // Texts held (redacted and compressed) plus a fixed overhead per entry. An
  // entry larger than a quarter of this is not kept.
  std::size_t max_bytes = std::size_t{32} << 20;

  // No cache: every result is processed afresh, which changes nothing but
  // speed.
  static constexpr ResultCacheLimits off() { return {0, 0}; }
};

// One engine. Not thread-safe as a whole: its holder serialises
// process_tool_call() and loop_engine() changes against everything else.
// Not copyable or movable; keep it where it is built.
class Pipeline {
 public:
  // Builds an empty engine from `config`: no history, loop state None, no
  // healing records, an empty store whose entries live ccr.ttl_seconds, and
  // all counters 0. Rules and custom redaction patterns that do not compile
  // are left out (with a warning when logging). `result_cache` bounds the
  // cache of result compressions; ResultCacheLimits::off() keeps none, which
  // changes nothing but speed. Code whose parse runs past `parse_time_limit`
  // is left uncompressed. Never fails.
  explicit Pipeline(TolvarkConfig config, Logging logging = Logging::On, ResultCacheLimits result_cache = {},
                    std::chrono::microseconds parse_time_limit = compression::kParseTimeLimit);

  ~Pipeline();

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Judges one call and takes it through the engine: the verdict, then the
  // loop state for this call, then either
  //   - blocked (BlockRetry, BlockHalt): the call is recorded, its raw result
  //     counted as loop savings, and an injection hint built; nothing is
  //     redacted, compressed or stored;
  //   - allowed (Allow, Warn): a non-empty result is redacted, classified and
  //     compressed with the ratio of the loop state, the redacted text is
  //     stored under the call's argument hash and the tokens are counted;
  //     then the call is recorded.
  // Every call adds one row to the ledger. Needs exclusive access; never
  // fails.
  ToolCallOutcome process_tool_call(const ToolCallInput& input);

  // The configuration the engine was built from.
  const TolvarkConfig& config() const;

  // The loop detector. The mutable form is for callers that judge and record
  // calls outside process_tool_call() (the Python module's verify).
  const loop_detection::LoopEngine& loop_engine() const;
  loop_detection::LoopEngine& loop_engine();
  LoopSnapshot loop_state_snapshot() const;

  // The state the last process_tool_call() left; None on a new engine.
  LoopState loop_state() const;
  // The ratio an allowed result would be compressed with now.
  double current_target_ratio() const;

  // `text` with its secrets replaced, as the engine's redactor does it to
  // every result before compressing it; what was found is not reported.
  // Needs shared access only; never fails.
  std::string redact_content(std::string_view text) const;

  // The instinct rules of the self-healing settings, in configuration order.
  const std::vector<InstinctRuleDef>& instinct_rules() const;

  // Thread-safe on its own: the proxy drains pending suggestions and records
  // attempts through it.
  healing::HealingMemory& healing_memory();
  const healing::HealingMemory& healing_memory() const;

  // The savings reports; thread-safe on their own.
  telemetry::SavingsTotals savings_totals() const;
  telemetry::SavingsSummary savings_summary() const;

  // The identifiers of the calls its holder had judged and allowed; the
  // holder keeps and reads them (process_tool_call() never does). Changing
  // them needs exclusive access.
  AllowedCallIds& allowed_call_ids();
  const AllowedCallIds& allowed_call_ids() const;

  // The engine's parts (ledger, redactor, store, result cache): a type
  // complete only inside the engine library, for its own code and tests.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds an engine as the Pipeline constructor does. The result is not
// movable: keep it where it is built (a member initialised from this call,
// or make_shared<Pipeline>(config) for a shared one).
inline Pipeline new_pipeline(TolvarkConfig config, Logging logging = Logging::On,
                             ResultCacheLimits result_cache = {},
                             std::chrono::microseconds parse_time_limit = compression::kParseTimeLimit) {
  return Pipeline(std::move(config), logging, result_cache, parse_time_limit);
}

}  // namespace tolvark::pipeline
