/*
 * Runs each collected tool call through the pipeline, records one ToolCallEvent per processed
 * call, and builds the error reply that replaces a response when any call is blocked.
 * intercept_tool_calls walks the calls in order, sorting each into allowed or blocked by the
 * outcome's verdict. It then remembers the allowed call ids so later passes skip them, and scores
 * the drained healing suggestions against both lists. In shadow mode the same events and healing
 * records are kept, but no reply is returned. emit_events hands the gathered events to the channel
 * and the broadcast under the shared order lock.
 */
#include "chat/intercept.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "log_targets.h"
#include "tolvark/args_hash.h"
#include "tolvark/tokens.h"

namespace tolvark::proxy {

namespace bj = boost::json;
using loop_detection::Verdict;

namespace {

constexpr std::string_view kLoopDetectedError = "tool_loop_detected";
constexpr std::string_view kBlockedMessage = "{} tool call(s) blocked by Tolvark loop detection";
constexpr std::string_view kBlockedReason = "Repeated tool call detected by Tolvark loop detection";

// Points into the caller's calls vector, so it must not outlive that vector.
struct BlockedCall {
  const CollectedToolCall* call;
  pipeline::ToolCallOutcome outcome;
};

// A clock set before the epoch reads as 0, not as a wrapped unsigned value.
std::uint64_t epoch_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t count_of(const loop_detection::LoopSnapshot& snapshot, std::string_view tool) {
  auto found = snapshot.tool_counts.find(tool);
  return found == snapshot.tool_counts.end() ? 0 : found->second;
}

// A blocked verdict that carries an injection hint reports "inject"; one without a hint reports
// "block".
std::string_view event_verdict(const pipeline::ToolCallOutcome& outcome) {
  if (!loop_detection::is_blocked(outcome.verdict)) return "allow";
  return outcome.injection_hint ? "inject" : "block";
}

void record_healing_attempts(pipeline::Pipeline& engine, const std::vector<healing::PendingSuggestion>& suggestions,
                             const std::vector<const CollectedToolCall*>& allowed,
                             const std::vector<BlockedCall>& blocked) {
  // A suggestion counts as failed if any blocked call has its tool, and as succeeded only if none
  // is blocked and some allowed call has it. Suggestions whose tool was not called in this batch
  // are skipped, not recorded.
  for (const auto& suggestion : suggestions) {
    bool failed = std::any_of(blocked.begin(), blocked.end(),
                              [&](const BlockedCall& b) { return b.call->name == suggestion.tool; });
    bool succeeded = std::any_of(allowed.begin(), allowed.end(),
                                 [&](const CollectedToolCall* a) { return a->name == suggestion.tool; });
    if (!failed && !succeeded) continue;
    engine.healing_memory().record_attempt(healing::HealingAttempt{
        .tool = suggestion.tool,
        .strategy = suggestion.strategy,
        .args_hash = std::nullopt,
        .error = std::nullopt,
        .recorded_at = std::chrono::steady_clock::now(),
        .success = !failed,
    });
  }
}

bj::value build_blocking_reply(const pipeline::Pipeline& engine, const std::vector<BlockedCall>& blocked) {
  bj::array entries;
  for (const auto& b : blocked) {
    bj::object entry;
    entry["tool"] = b.call->name;
    entry["verdict"] = loop_detection::format_verdict(b.outcome.verdict);
    entry["reason"] = kBlockedReason;
    entry["injection_hint"] = b.outcome.injection_hint ? bj::value(*b.outcome.injection_hint) : bj::value(nullptr);
    entries.push_back(std::move(entry));
  }
  loop_detection::LoopSnapshot snapshot = engine.loop_state_snapshot();
  bj::object counts;
  for (const auto& [tool, count] : snapshot.tool_counts) counts[tool] = count;
  bj::object summary;
  summary["total_calls"] = snapshot.total_calls;
  summary["tool_counts"] = std::move(counts);

  bj::object reply;
  reply["error"] = kLoopDetectedError;
  reply["message"] = fmt::format(kBlockedMessage, blocked.size());
  reply["blocked_calls"] = std::move(entries);
  reply["loop_state_summary"] = std::move(summary);
  return reply;
}

}  // namespace

// A blocked call counts as fully saved: ratio 1.0, its result's estimated tokens as original, and
// 0 compressed. Otherwise only the first output is scored; for example, 200 original and 50
// compressed tokens give 1 - 50/200 = 0.75. With 0 original tokens, the token counts are kept but
// the ratio is left unset.
CompressionFigures compression_figures(const pipeline::ToolCallOutcome& outcome,
                                       std::optional<std::string_view> result) {
  if (loop_detection::is_blocked(outcome.verdict)) return {1.0, result ? text::estimate_tokens(*result) : 0, 0};
  if (outcome.outputs.empty()) return {};
  const pipeline::CompressedOutput& output = outcome.outputs.front();
  CompressionFigures figures{std::nullopt, output.original_tokens, output.compressed_tokens};
  if (output.original_tokens != 0) {
    figures.compression_ratio =
        1.0 - static_cast<double>(output.compressed_tokens) / static_cast<double>(output.original_tokens);
  }
  return figures;
}

// The tool's count against the repeat limit, capped at 1. With max_repeats 4, a count of 2 gives
// 0.5 and a count of 6 gives 1.0. A limit of 0 gives no value rather than dividing by zero.
std::optional<double> tilt_index(std::uint64_t tool_count, std::uint32_t max_repeats) {
  if (max_repeats == 0) return std::nullopt;
  return std::min(static_cast<double>(tool_count) / static_cast<double>(max_repeats), 1.0);
}

void emit_events(AppState& state, std::vector<ToolCallEvent> events) {
  // Neither outlet waits, so the lock is held only for the offers.
  std::lock_guard in_order(*state.event_order);
  for (ToolCallEvent& event : events) {
    // The event is copied into the channel before it is moved into the broadcast, so this order
    // must stay. The counter grows by one per event, whatever try_send returns.
    state.event_tx.try_send(event);
    state.event_broadcast.send(std::move(event));
    state.events_emitted->fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<bj::value> intercept_tool_calls(const std::vector<CollectedToolCall>& calls, pipeline::Pipeline& engine,
                                              const RequestIdentity& identity, bool shadow,
                                              std::vector<ToolCallEvent>& events) {
  // Drained before the loop, so each pending suggestion is judged against this batch alone.
  std::vector<healing::PendingSuggestion> suggestions = engine.healing_memory().drain_pending_suggestions();
  std::vector<const CollectedToolCall*> allowed;
  std::vector<BlockedCall> blocked;
  const std::uint32_t max_repeats = engine.config().loop_detection.max_repeats;

  for (const CollectedToolCall& call : calls) {
    // A call whose id was allowed on an earlier pass is left out entirely, with no event and no
    // effect on the loop state.
    if (call.id && engine.allowed_call_ids().contains(*call.id)) continue;
    pipeline::ToolCallInput input{call.name, call.arguments, std::nullopt, call.is_error};
    if (call.result) input.result = call.result->text();

    auto started = std::chrono::steady_clock::now();
    pipeline::ToolCallOutcome outcome = engine.process_tool_call(input);
    auto took = std::chrono::steady_clock::now() - started;
    // Taken after processing, so the tilt includes the call just counted.
    loop_detection::LoopSnapshot snapshot = engine.loop_state_snapshot();

    CompressionFigures figures = compression_figures(outcome, input.result);
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(took);
    events.push_back(ToolCallEvent{
        .timestamp = epoch_millis(),
        .session_id = identity.session_id,
        .agent_id = identity.agent_id,
        .tool_name = call.name,
        .args_hash = loop_detection::args_hash_hex(loop_detection::compute_args_hash(call.name, call.arguments)),
        .verdict = std::string(event_verdict(outcome)),
        .compression_ratio = figures.compression_ratio,
        .original_tokens = figures.original_tokens,
        .compressed_tokens = figures.compressed_tokens,
        .tilt_index = tilt_index(count_of(snapshot, call.name), max_repeats),
        .latency_us = static_cast<std::uint64_t>(latency.count()),
    });

    if (!loop_detection::is_blocked(outcome.verdict)) {
      allowed.push_back(&call);
      continue;
    }
    if (shadow) {
      log::debug(log_targets::kProxy, "[shadow] would block {} ({}) — passing through", call.name,
                 loop_detection::format_verdict(outcome.verdict));
    }
    blocked.push_back(BlockedCall{&call, std::move(outcome)});
  }

  // Ids are remembered only after the loop, so two calls with the same id in one batch are both
  // processed.
  for (const CollectedToolCall* call : allowed) {
    if (call->id) engine.allowed_call_ids().remember(*call->id);
  }
  record_healing_attempts(engine, suggestions, allowed, blocked);
  // Shadow mode still logs, emits events and records healing attempts; it only withholds the
  // blocking reply.
  if (blocked.empty() || shadow) return std::nullopt;
  return build_blocking_reply(engine, blocked);
}

}  // namespace tolvark::proxy
