/*
 * Runs each tool call through loop detection and, for allowed calls, through redaction,
 * compression and storage, counting savings in the ledger. process_tool_call gets the verdict
 * first and derives the loop state from it and from the history before the call is recorded. It
 * then hands off to the blocked or allowed path, and both paths record the call so the next one is
 * counted against it. The loop state chosen here sets the compression ratio for the same call's
 * result, and processed results are cached by text and ratio.
 */
#include "pipeline/pipeline_impl.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log/log.h"
#include "healing/injection_hint.h"
#include "log_targets.h"
#include "loop_detection/engine_impl.h"
#include "tolvark/args_hash.h"
#include "tolvark/tokens.h"

namespace tolvark::pipeline {

double target_ratio(CompressionBudget budget) {
  switch (budget) {
    case CompressionBudget::Normal: return 0.3;
    case CompressionBudget::Moderate: return 0.2;
    case CompressionBudget::Aggressive: return 0.1;
    case CompressionBudget::Maximum: return 0.05;
  }
  // Reached only for a value outside the listed enumerators.
  return 0.3;
}

double target_ratio(const LoopCompressionCoupling& coupling, LoopState state) {
  // With coupling off, or with no loop, the ratio is Normal's 0.3.
  if (!coupling.enabled) return target_ratio(CompressionBudget::Normal);
  switch (state) {
    case LoopState::None: break;
    case LoopState::Detected: return target_ratio(coupling.on_detected.compression_budget);
    case LoopState::ErrorLoop: return target_ratio(coupling.on_error_loop.compression_budget);
  }
  return target_ratio(CompressionBudget::Normal);
}

Pipeline::Impl::Impl(TolvarkConfig config_in, Logging logging, ResultCacheLimits result_cache_limits,
                     std::chrono::microseconds parse_time_limit)
    : config(std::move(config_in)),
      logging(logging),
      loop_engine(config.loop_detection, logging),
      redactor(config.security,
               logging == Logging::On ? redaction::InvalidPatternReport::Warn : redaction::InvalidPatternReport::Silent),
      store(std::make_shared<ccr::InMemoryStore>(config.compression.ccr.ttl_seconds)),
      ttl_seconds(config.compression.ccr.ttl_seconds),
      result_cache(result_cache_limits),
      parse_time_limit(parse_time_limit) {}

double Pipeline::Impl::current_target_ratio() const {
  return target_ratio(config.loop_compression_coupling, loop_state);
}

ToolCallOutcome Pipeline::Impl::process_tool_call(const ToolCallInput& input) {
  const Verdict verdict = loop_engine.check_tool_call(input.tool, input.args);
  // Set before either path runs, so the allowed path compresses with this call's state and the
  // blocked path puts the state into the hint.
  loop_state = next_loop_state(input, verdict);
  if (loop_detection::is_blocked(verdict)) return process_blocked_call(input, verdict);
  return process_allowed_call(input, verdict);
}

LoopState Pipeline::Impl::next_loop_state(const ToolCallInput& input, Verdict verdict) const {
  switch (verdict) {
    case Verdict::Warn:
    // A warned or retry-blocked call is an error loop only when this call itself failed.
    // BlockHalt, which comes from Strict mode or a blocking rule, always counts as one.
    case Verdict::BlockRetry: return input.is_error ? LoopState::ErrorLoop : LoopState::Detected;
    case Verdict::BlockHalt: return LoopState::ErrorLoop;
    case Verdict::Allow: break;
  }
  // An allowed call suggests a loop once its tool already has max_repeats - 1
  // calls (and at least one) in the window, whatever their arguments. With a
  // limit of 0 nothing suggests a loop.
  const std::uint64_t limit = config.loop_detection.max_repeats;
  if (limit == 0) return LoopState::None;
  const loop_detection::ToolCounts counts = loop_engine.impl().history->tool_counts();
  const auto found = counts.find(input.tool);
  const std::uint64_t count = found == counts.end() ? 0 : found->second;
  // Uses the configured max_repeats, ignoring overrides and adaptive limits, and counts before
  // this call is recorded. With limit 3, a tool holding 2 entries yields Detected; with limit 1,
  // any entry does.
  return count >= 1 && count >= limit - 1 ? LoopState::Detected : LoopState::None;
}

ToolCallOutcome Pipeline::Impl::process_blocked_call(const ToolCallInput& input, Verdict verdict) {
  // Recorded before the snapshot, so the repeat count below includes this call.
  loop_engine.record_tool_call(input.tool, input.args, input.is_error);
  // Loop savings are what the agent is spared: the result as received.
  const std::uint64_t loop_savings = input.result ? text::estimate_tokens(*input.result) : 0;
  ledger.count_blocked_call(loop_savings);

  const LoopSnapshot snapshot = loop_engine.loop_state_snapshot();
  const auto found = snapshot.tool_counts.find(input.tool);
  // The tool's entries in the window across all arguments, not only those matching this call's
  // arguments.
  const std::uint64_t repeats = found == snapshot.tool_counts.end() ? 0 : found->second;
  // Hashed from the raw arguments, the same way the allowed path keys the store.
  const std::string args_hash = loop_detection::args_hash_hex(loop_detection::compute_args_hash(input.tool, input.args));
  healing::BlockedCall blocked{
      .tool = input.tool,
      .args = input.args,
      .args_hash = args_hash,
      .result = input.result,
      .is_error = input.is_error,
      .error_rate = snapshot.error_rate,
      .repeat_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(repeats, std::numeric_limits<std::uint32_t>::max())),
      .loop_state = loop_state,
  };
  ToolCallOutcome outcome;
  outcome.verdict = verdict;
  outcome.injection_hint =
      healing::build_injection_hint(blocked, config.self_healing, config.loop_compression_coupling, healing_memory);
  // Original tokens are the raw result's estimate, and compressed tokens are 0 because nothing is
  // sent on.
  ledger.record_savings(input.tool, loop_savings, 0, /*blocked=*/true, input.is_error);
  return outcome;
}

ToolCallOutcome Pipeline::Impl::process_allowed_call(const ToolCallInput& input, Verdict verdict) {
  ToolCallOutcome outcome;
  outcome.verdict = verdict;
  // Shared exit for calls left uncompressed: one ledger row with zero tokens, then the call is
  // recorded. outcome is captured by reference and returned without outputs.
  auto uncompressed = [&] {
    ledger.record_savings(input.tool, 0, 0, /*blocked=*/false, input.is_error);
    loop_engine.record_tool_call(input.tool, input.args, input.is_error);
    return outcome;
  };
  // An absent or empty result skips redaction, the cache and the store.
  if (!input.result || input.result->empty()) return uncompressed();

  const std::shared_ptr<const ProcessedResult> processed = processed_result(*input.result, current_target_ratio());
  if (processed->redaction_findings > 0 && config.security.audit_log && logging == Logging::On) {
    log::info(log_targets::kPipeline, "Redacted {} sensitive item(s) from {} tool result",
              processed->redaction_findings, input.tool);
  }
  // A failed compression has still been redacted, and its findings are logged above, but nothing
  // is stored or output.
  if (processed->compression == ProcessedResult::Compression::Failed) return uncompressed();

  const std::string& compressed = processed->compressed_text();
  // Estimated from the redacted text, so the savings exclude whatever redaction alone removed.
  const std::uint64_t original_tokens = text::estimate_tokens(std::string_view(processed->redacted));
  const std::uint64_t compressed_tokens = text::estimate_tokens(std::string_view(compressed));

  // The store keeps the redacted text under the hash of the arguments as
  // received, never the canonical ones.
  store->store_put(loop_detection::compute_args_hash(input.tool, input.args),
                    ccr::CcrEntry{processed->redacted, ccr::expiry_after(ccr::Clock::now(), ttl_seconds),
                                  input.is_error});
  ledger.count_compression(original_tokens, compressed_tokens);
  outcome.outputs.push_back(CompressedOutput{compressed, original_tokens, compressed_tokens, processed->kind});
  ledger.record_savings(input.tool, original_tokens, compressed_tokens, /*blocked=*/false, input.is_error);
  // The call enters the history only after its outcome is complete.
  loop_engine.record_tool_call(input.tool, input.args, input.is_error);
  return outcome;
}

std::shared_ptr<const ProcessedResult> Pipeline::Impl::processed_result(std::string_view result, double ratio) {
  auto process = [&] {
    return std::make_shared<const ProcessedResult>(
        process_result(redactor, config.compression.compressors, result, ratio, parse_time_limit));
  };
  // A cache limited to 0 entries skips computing the key altogether.
  if (result_cache.limits().max_entries == 0) return process();
  // The key includes the ratio, so the same text under two loop states is processed and cached
  // separately.
  const ResultKey key = result_key(result, ratio);
  if (auto cached = result_cache.find(key)) return cached;
  auto processed = process();
  result_cache.insert(key, processed);
  return processed;
}

Pipeline::Pipeline(TolvarkConfig config, Logging logging, ResultCacheLimits result_cache,
                   std::chrono::microseconds parse_time_limit)
    : impl_(std::make_unique<Impl>(std::move(config), logging, result_cache, parse_time_limit)) {}

Pipeline::~Pipeline() = default;

ToolCallOutcome Pipeline::process_tool_call(const ToolCallInput& input) { return impl_->process_tool_call(input); }

const TolvarkConfig& Pipeline::config() const { return impl_->config; }

const loop_detection::LoopEngine& Pipeline::loop_engine() const { return impl_->loop_engine; }
loop_detection::LoopEngine& Pipeline::loop_engine() { return impl_->loop_engine; }
LoopSnapshot Pipeline::loop_state_snapshot() const { return impl_->loop_engine.loop_state_snapshot(); }

LoopState Pipeline::loop_state() const { return impl_->loop_state; }
double Pipeline::current_target_ratio() const { return impl_->current_target_ratio(); }

std::string Pipeline::redact_content(std::string_view text) const {
  return impl_->redactor.redact_content(text).text;
}

const std::vector<InstinctRuleDef>& Pipeline::instinct_rules() const {
  return impl_->config.self_healing.instincts.rules;
}

healing::HealingMemory& Pipeline::healing_memory() { return impl_->healing_memory; }
const healing::HealingMemory& Pipeline::healing_memory() const { return impl_->healing_memory; }

telemetry::SavingsTotals Pipeline::savings_totals() const { return impl_->ledger.savings_totals(); }
telemetry::SavingsSummary Pipeline::savings_summary() const { return impl_->ledger.savings_summary(); }

AllowedCallIds& Pipeline::allowed_call_ids() { return impl_->allowed_call_ids; }
const AllowedCallIds& Pipeline::allowed_call_ids() const { return impl_->allowed_call_ids; }

}  // namespace tolvark::pipeline
