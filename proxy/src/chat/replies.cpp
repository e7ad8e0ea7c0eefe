#include "chat/replies.h"

#include <memory>
#include <utility>

#include <boost/json/object.hpp>

#include "chat/event_stream_replay.h"

namespace tolvark::proxy {

namespace bj = boost::json;

bj::value savings_annotation(const pipeline::Pipeline& engine) {
  telemetry::SavingsTotals totals = engine.savings_totals();
  bj::object annotation;
  annotation["total_calls_blocked"] = totals.total_calls_blocked;
  annotation["total_compression_savings"] = totals.total_compression_savings;
  annotation["total_loop_savings"] = totals.total_loop_savings;
  return annotation;
}

bj::value annotate_savings(const pipeline::Pipeline& engine, bj::value reply) {
  if (bj::object* object = reply.if_object()) (*object)[kAnnotationKey] = savings_annotation(engine);
  return reply;
}

bool wants_stream(const bj::value& body) {
  const bj::object* object = body.if_object();
  const bj::value* stream = object != nullptr ? object->if_contains("stream") : nullptr;
  return stream != nullptr && stream->is_bool() && stream->get_bool();
}

http::Response chat_reply(bj::value annotated, Dialect dialect, bool force_sse, bool stream_requested) {
  if (!force_sse || !stream_requested) return http::json_response(200, annotated);
  std::unique_ptr<ReplayEvents> events = dialect == Dialect::kAnthropic ? anthropic_replay(std::move(annotated))
                                                                        : openai_replay(std::move(annotated));
  return http::event_stream_response(std::make_shared<ReplayEventSource>(std::move(events)));
}

http::Response blocked_reply(const bj::value& blocking) {
  http::Response reply = http::json_response(429, blocking);
  reply.headers.set("x-should-retry", "false");
  return reply;
}

http::Response error_reply(std::string message) {
  bj::object body;
  body["error"] = std::move(message);
  return http::json_response(502, body);
}

}  // namespace tolvark::proxy
