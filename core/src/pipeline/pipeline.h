// The engine object and its per-call routine.
//
// A Pipeline holds everything one engine knows while it judges tool calls:
// its configuration, the loop engine with its call history, the loop state,
// the secret redactor, the healing memory, the compressed-content store, the
// savings ledger, a cache of result compressions and the identifiers of the
// calls it has allowed. process_tool_call()
// judges one tool call, and for an allowed call redacts, classifies and
// compresses its result, keeps the redacted text in the store and counts the
// savings. Nothing is persisted: dropping a Pipeline drops all of it, and two
// Pipelines never share anything.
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

#include "ccr/store.h"
#include "compression/content_router.h"
#include "config/config.h"
#include "healing/memory.h"
#include "loop_detection/engine.h"
#include "loop_detection/verdict.h"
#include "pipeline/allowed_call_ids.h"
#include "pipeline/result_cache.h"
#include "pipeline/result_processing.h"
#include "redaction/secret_redactor.h"
#include "telemetry/savings_ledger.h"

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
  const TolvarkConfig& config() const { return config_; }

  // The loop detector. The mutable form is for callers that judge and record
  // calls outside process_tool_call() (the Python module's verify).
  const loop_detection::LoopEngine& loop_engine() const { return loop_engine_; }
  loop_detection::LoopEngine& loop_engine() { return loop_engine_; }
  LoopSnapshot loop_state_snapshot() const { return loop_engine_.loop_state_snapshot(); }

  // The state the last process_tool_call() left; None on a new engine.
  LoopState loop_state() const { return loop_state_; }
  // The ratio an allowed result would be compressed with now.
  double current_target_ratio() const;

  const redaction::SecretRedactor& redactor() const { return redactor_; }

  // The self-healing settings and, within them, the instinct rules in
  // configuration order.
  const SelfHealingConfig& self_healing() const { return config_.self_healing; }
  const std::vector<InstinctRuleDef>& instinct_rules() const { return config_.self_healing.instincts.rules; }
  bool instincts_enabled() const { return config_.self_healing.instincts.enabled; }

  // Thread-safe on its own: the proxy drains pending suggestions and records
  // attempts through it.
  healing::HealingMemory& healing_memory() { return healing_memory_; }
  const healing::HealingMemory& healing_memory() const { return healing_memory_; }

  // Thread-safe on its own.
  const telemetry::SavingsLedger& ledger() const { return ledger_; }
  telemetry::SavingsTotals savings_totals() const { return ledger_.savings_totals(); }
  telemetry::SavingsSummary savings_summary() const { return ledger_.savings_summary(); }

  // Read access to the stored originals (thread-safe on its own).
  const ccr::CcrStore& store() const { return *store_; }

  // Results held by the result cache (for diagnostics and tests).
  const ResultCache& result_cache() const { return result_cache_; }

  // The identifiers of the calls its holder had judged and allowed; the
  // holder keeps and reads them (process_tool_call() never does). Changing
  // them needs exclusive access.
  AllowedCallIds& allowed_call_ids() { return allowed_call_ids_; }
  const AllowedCallIds& allowed_call_ids() const { return allowed_call_ids_; }

 private:
  ToolCallOutcome process_blocked_call(const ToolCallInput& input, Verdict verdict);
  ToolCallOutcome process_allowed_call(const ToolCallInput& input, Verdict verdict);
  // Loop state of a call judged `verdict`, before the call is recorded.
  LoopState next_loop_state(const ToolCallInput& input, Verdict verdict) const;
  // What redaction, routing and compression make of `result`, from the cache
  // when it holds it.
  std::shared_ptr<const ProcessedResult> processed_result(std::string_view result, double ratio);

  TolvarkConfig config_;
  Logging logging_;
  loop_detection::LoopEngine loop_engine_;
  redaction::SecretRedactor redactor_;
  healing::HealingMemory healing_memory_;
  std::shared_ptr<ccr::CcrStore> store_;
  std::uint64_t ttl_seconds_;
  telemetry::SavingsLedger ledger_;
  LoopState loop_state_ = LoopState::None;
  ResultCache result_cache_;
  std::chrono::microseconds parse_time_limit_;
  AllowedCallIds allowed_call_ids_;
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
