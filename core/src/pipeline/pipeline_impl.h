// The parts behind a Pipeline and the steps of its per-call routine. Owned
// by the Pipeline and serialised by its holder as the Pipeline is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ccr/store.h"
#include "pipeline/result_cache.h"
#include "pipeline/result_processing.h"
#include "redaction/secret_redactor.h"
#include "telemetry/savings_ledger.h"
#include "tolvark/pipeline.h"

namespace tolvark::pipeline {

struct Pipeline::Impl {
  Impl(TolvarkConfig config, Logging logging, ResultCacheLimits result_cache,
       std::chrono::microseconds parse_time_limit);

  ToolCallOutcome process_tool_call(const ToolCallInput& input);
  ToolCallOutcome process_blocked_call(const ToolCallInput& input, Verdict verdict);
  ToolCallOutcome process_allowed_call(const ToolCallInput& input, Verdict verdict);
  // Loop state of a call judged `verdict`, before the call is recorded.
  LoopState next_loop_state(const ToolCallInput& input, Verdict verdict) const;
  // What redaction, routing and compression make of `result`, from the cache
  // when it holds it.
  std::shared_ptr<const ProcessedResult> processed_result(std::string_view result, double ratio);
  double current_target_ratio() const;

  TolvarkConfig config;
  Logging logging;
  loop_detection::LoopEngine loop_engine;
  redaction::SecretRedactor redactor;
  healing::HealingMemory healing_memory;
  // The redacted results by argument hash; thread-safe on its own.
  std::shared_ptr<ccr::CcrStore> store;
  std::uint64_t ttl_seconds;
  telemetry::SavingsLedger ledger;
  LoopState loop_state = LoopState::None;
  ResultCache result_cache;
  std::chrono::microseconds parse_time_limit;
  AllowedCallIds allowed_call_ids;
};

}  // namespace tolvark::pipeline
