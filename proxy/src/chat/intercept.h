// Interception: the step of a chat request in which the serving engine
// judges the conversation's tool calls, each call becomes an event, the
// outcomes of earlier healing suggestions are recorded, and blocked calls
// turn into the blocking reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app_state.h"
#include "chat/collect_calls.h"
#include "request_identity.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy {

// Runs the engine over `calls` in order and gives the blocking reply when
// some call was blocked and `shadow` is off; none otherwise (in shadow mode
// blocked calls are judged, counted, logged and reported, but not answered).
//
// Before the calls, takes the engine's pending healing suggestions; after
// them, records for each a failure when a call of its tool was blocked, else
// a success when one was allowed, else nothing.
//
// A call whose identifier the engine has already allowed in an earlier
// request is skipped (no verdict, record, counter or event); the identifiers
// of the calls allowed here are remembered once all calls have run. Calls
// without an identifier, and blocked ones, are judged every time.
//
// Each judged call becomes an event, appended to `events` for the caller to
// emit with emit_events (once the reply is on its way: waking the events
// writer and the live subscribers need not delay it). The caller holds the
// engine exclusively. Never fails.
std::optional<boost::json::value> intercept_tool_calls(const std::vector<CollectedToolCall>& calls,
                                                       pipeline::Pipeline& engine, const RequestIdentity& identity,
                                                       bool shadow, std::vector<ToolCallEvent>& events);

// Offers each event to the events queue and sends it to the broadcast
// channel, in order, without waiting (either may drop it), and counts it in
// `events_emitted`. Batches emitted at the same time from several threads
// reach both outlets in one order.
void emit_events(AppState& state, std::vector<ToolCallEvent> events);

// The event fields that describe how much an outcome compressed: ratio and
// token counts, as events carry them.
struct CompressionFigures {
  std::optional<double> compression_ratio;
  std::optional<std::uint64_t> original_tokens;
  std::optional<std::uint64_t> compressed_tokens;
};

// Blocked: ratio 1.0, the paired output's token estimate (0 without one) and
// 0. Allowed with a compressed output of o and c tokens: 1 - c/o (absent
// when o is 0), o and c. Allowed without one: all absent.
CompressionFigures compression_figures(const pipeline::ToolCallOutcome& outcome,
                                       std::optional<std::string_view> result);

// min(n / max_repeats, 1.0) for a tool with n calls in the window; absent
// when max_repeats is 0.
std::optional<double> tilt_index(std::uint64_t tool_count, std::uint32_t max_repeats);

}  // namespace tolvark::proxy
