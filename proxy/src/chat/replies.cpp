/*
 * Builds the chat routes' answers to the agent. annotate_savings puts the engine's totals under
 * kAnnotationKey, and chat_reply sends that annotated reply either as plain JSON or replayed as
 * the dialect's event stream. The blocked, refused and error replies each wrap a body in a fixed
 * status; the refused and error replies share one builder for the {"error": message} body.
 */
#include "chat/replies.h"

#include <memory>
#include <utility>

#include <boost/json/object.hpp>

#include "chat/event_stream_replay.h"

namespace tolvark::proxy {

namespace bj = boost::json;

// All three figures come from one savings_totals() snapshot, so they agree with each other.
bj::value savings_annotation(const pipeline::Pipeline& engine) {
  telemetry::SavingsTotals totals = engine.savings_totals();
  bj::object annotation;
  annotation["total_calls_blocked"] = totals.total_calls_blocked;
  annotation["total_compression_savings"] = totals.total_compression_savings;
  annotation["total_loop_savings"] = totals.total_loop_savings;
  return annotation;
}

bj::value annotate_savings(const pipeline::Pipeline& engine, bj::value reply) {
  // A reply that is not an object, such as an array or a string, is returned without any
  // annotation. Assigning through operator[] overwrites a provider key of the same name.
  if (bj::object* object = reply.if_object()) (*object)[kAnnotationKey] = savings_annotation(engine);
  return reply;
}

bool wants_stream(const bj::value& body) {
  const bj::object* object = body.if_object();
  const bj::value* stream = object != nullptr ? object->if_contains("stream") : nullptr;
  // Only the boolean true counts; a string "true" or the number 1 does not.
  return stream != nullptr && stream->is_bool() && stream->get_bool();
}

http::Response chat_reply(bj::value annotated, Dialect dialect, bool force_sse, bool stream_requested) {
  // Both flags must hold for an event stream. A streaming request without force_sse still gets
  // plain JSON, and force_sse does not stream a request that never asked to.
  if (!force_sse || !stream_requested) return http::json_response(200, annotated);
  const bool anthropic = dialect == Dialect::kAnthropic;
  std::unique_ptr<ReplayEvents> events =
      anthropic ? anthropic_replay(std::move(annotated)) : openai_replay(std::move(annotated));
  // Cut short by a shutdown, the stream ends with the dialect's error event.
  std::string cut_event =
      anthropic ? anthropic_error_event(http::kShuttingDownText) : openai_error_event(http::kShuttingDownText);
  // The source takes ownership of the replay events and the cut event, so both outlive this call
  // while the body is produced.
  return http::event_stream_response(std::make_shared<ReplayEventSource>(std::move(events), std::move(cut_event)));
}

http::Response blocked_reply(const bj::value& blocking) {
  http::Response reply = http::json_response(429, blocking);
  reply.headers.set("x-should-retry", "false");
  return reply;
}

namespace {

// Shared by refused_reply and error_reply; the body is an object with the single key "error".
http::Response error_reply_with(unsigned status, std::string message) {
  bj::object body;
  body["error"] = std::move(message);
  return http::json_response(status, body);
}

}  // namespace

http::Response refused_reply(std::string message) { return error_reply_with(413, std::move(message)); }

http::Response error_reply(std::string message) { return error_reply_with(502, std::move(message)); }


}  // namespace tolvark::proxy
