/*
 * Serves both chat routes through one coroutine that takes the dialect as a parameter. A request
 * is first refused when it carries more tool calls than its body size allows. Otherwise its calls
 * are collected and judged against the session's engine, which fills a list of events and may
 * produce a blocking reply. reply_to_chat either returns that blocking reply or forwards the
 * request upstream and annotates the answer. Any events are attached to the response to run after
 * it is sent. The engine's lock is taken twice and is not held while the provider is awaited.
 */
#include "handlers/chat.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chat/collect_calls.h"
#include "chat/intercept.h"
#include "chat/replies.h"
#include "chat/session_engines.h"
#include "http/shutdown_cut.h"
#include "request_identity.h"
#include "upstream/upstream.h"

namespace tolvark::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Filled with the call count, the body size and the allowance. For example, 40, 2000 and 32 give
// "request refused: 40 tool calls in 2000 bytes (at most 32 taken)".
constexpr std::string_view kTooManyCalls = "request refused: {} tool calls in {} bytes (at most {} taken)";

// The reply to a judged chat request: the blocking reply, or the provider's
// answer with the savings annotation, or the failure to get it (503 when a
// shutdown cut the wait for it short).
asio::awaitable<http::Response> reply_to_chat(std::shared_ptr<AppState> state, http::Request request, Dialect dialect,
                                              std::shared_ptr<LockedEngine> engine, std::optional<bj::value> blocking) {
  // A blocked request returns here, before anything is forwarded.
  if (blocking) co_return blocked_reply(*blocking);

  // The settings are cloned and both flags read before the settings are moved into
  // forward_upstream.
  UpstreamSettings settings = clone_upstream_settings(*state);
  const bool force_sse = settings.force_sse;
  const bool stream_requested = wants_stream(request.json);
  auto forwarded =
      co_await forward_upstream(std::move(settings), std::move(request.headers), std::move(request.json), dialect);
  if (!forwarded.ok()) {
    // Checked only on failure, so a wait cut short by shutdown gets 503 instead of the
    // provider-error reply.
    if (co_await http::cut_short_by_shutdown()) co_return http::shutting_down_response();
    co_return error_reply(forwarded.error());
  }

  bj::value annotated;
  {
    // Locked again only to annotate the answer; the lock taken for judging was released before the
    // upstream call.
    auto locked = co_await engine->lock();
    annotated = annotate_savings(**locked, std::move(forwarded.value()));
  }
  co_return chat_reply(std::move(annotated), dialect, force_sse, stream_requested);
}

asio::awaitable<http::Response> handle_chat(std::shared_ptr<AppState> state, http::Request request, Dialect dialect) {
  // The calls are counted and checked against the allowance before the list of calls is collected.
  const std::size_t count =
      dialect == Dialect::kAnthropic ? count_anthropic_tool_calls(request.json) : count_openai_tool_calls(request.json);
  const std::size_t taken = call_allowance(request.body.size());
  if (count > taken) co_return refused_reply(fmt::format(kTooManyCalls, count, request.body.size(), taken));

  RequestIdentity identity{session_id_from_headers(request.headers), agent_id_from_headers(request.headers)};
  std::vector<CollectedToolCall> calls = dialect == Dialect::kAnthropic ? collect_anthropic_tool_calls(request.json)
                                                                        : collect_openai_tool_calls(request.json);
  // Shadow mode is read once, so the whole request is judged with one value.
  const bool shadow = state->upstream->load()->shadow;

  std::shared_ptr<LockedEngine> engine = session_engine(*state, identity.session_id);
  std::optional<bj::value> blocking;
  std::vector<ToolCallEvent> events;
  {
    auto locked = co_await engine->lock();
    // Returns a blocking reply when a call is blocked, and appends the events to `events`.
    blocking = intercept_tool_calls(calls, **locked, identity, shadow, events);
  }
  http::Response reply = co_await reply_to_chat(state, std::move(request), dialect, engine, std::move(blocking));
  // The events follow the reply, whatever it is.
  if (!events.empty()) {
    // The callback owns a copy of `state` and the moved events, so both stay alive until the
    // callback runs.
    reply.after_reply = [state, events = std::move(events)]() mutable { emit_events(*state, std::move(events)); };
  }
  co_return reply;
}

}  // namespace

asio::awaitable<http::Response> handle_chat_completions(std::shared_ptr<AppState> state, http::Request request) {
  // Returns the awaitable from handle_chat; the coroutine's frame takes the moved arguments.
  return handle_chat(std::move(state), std::move(request), Dialect::kOpenAi);
}

asio::awaitable<http::Response> handle_messages(std::shared_ptr<AppState> state, http::Request request) {
  return handle_chat(std::move(state), std::move(request), Dialect::kAnthropic);
}

}  // namespace tolvark::proxy
