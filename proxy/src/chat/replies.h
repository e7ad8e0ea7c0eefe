// The answers of the chat routes to the agent: the provider's reply with the
// serving engine's savings added, as JSON or as the dialect's event stream,
// and the error reply of a failed upstream call.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/message.h"
#include "http/shutdown_cut.h"
#include "tolvark/pipeline.h"
#include "upstream/upstream.h"

namespace tolvark::proxy {

// The engine's totals since it was built, as the `_tolvark` value:
// total_calls_blocked, total_compression_savings (original minus compressed
// tokens, not below 0) and total_loop_savings.
boost::json::value savings_annotation(const pipeline::Pipeline& engine);

// `reply` with its `_tolvark` key set to the engine's annotation (replacing
// any the provider sent) when it is an object; any other value unchanged.
boost::json::value annotate_savings(const pipeline::Pipeline& engine, boost::json::value reply);

// Whether the agent asked to stream: its body is an object whose `stream` is
// the JSON value true.
bool wants_stream(const boost::json::value& body);

// The answer to a chat request that the provider answered: with `force_sse`
// on and a request that asked to stream, the dialect's event stream of the
// annotated reply (text/event-stream, no cache), made while it is sent;
// otherwise HTTP 200 with the annotated reply as JSON.
http::Response chat_reply(boost::json::value annotated, Dialect dialect, bool force_sse, bool stream_requested);

// HTTP 429 with the blocking reply as JSON and `x-should-retry: false`: the
// official provider clients re-send a 429 unless told not to, and the same
// conversation would only meet the same verdict.
http::Response blocked_reply(const boost::json::value& blocking);

// HTTP 413 with {"error": message}: a request the proxy will not take on.
http::Response refused_reply(std::string message);

// HTTP 502 with {"error": message}.
http::Response error_reply(std::string message);

}  // namespace tolvark::proxy
