// Forwarding to the model provider: where a request goes, which headers go
// with it, how its body is written, and how the provider's reply becomes a
// JSON value or a failure message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app_state.h"
#include "base/result.h"
#include "http/message.h"
#include "upstream/upstream_client.h"

namespace tolvark::proxy {

// The provider dialect of a chat route.
enum class Dialect {
  kOpenAi,     // POST /v1/chat/completions
  kAnthropic,  // POST /v1/messages
};

// A copy of the current upstream settings, from one load of their snapshot.
UpstreamSettings clone_upstream_settings(const AppState& state);

// Whether `text` ends with "/v1".
bool ends_with_v1(std::string_view text);

// `base` without its trailing slashes and then without one trailing "/v1",
// followed by `path` (which starts with "/v1/").
std::string build_upstream_url(std::string_view base, std::string_view path);

// The request that forwards a chat body: POST to the dialect's URL, the body
// (with `stream` set to false when it is an object) as compact JSON with
// sorted keys, and the headers:
//   content-type       the agent's when visible ASCII, else application/json;
//   authorization      "Bearer <key>" with the configured key, else the
//                      agent's when visible ASCII, else none;
//   anthropic-version  "2023-06-01" (messages only);
//   x-api-key          the configured key, else the agent's when visible
//                      ASCII, else none (messages only);
//   anthropic-beta     the agent's when visible ASCII (messages only).
// No other agent header is sent. The error carries the failure message when
// the configured key is not visible ASCII text.
Result<UpstreamRequest> chat_request(const UpstreamSettings& settings, const http::HeaderMap& agent_headers,
                                     boost::json::value body, Dialect dialect);

// Forwards a chat body (see chat_request) and gives the provider's reply as
// JSON, or the failure message: "upstream request failed: ..." when no
// whole answer came (with the cause send_upstream names: no connection, a
// head or reply too large, a reply cut off after some bytes, a timeout),
// "upstream <status> error: <status> — <body>" for a status
// outside 200-299 (the body cut to body_excerpt's bound), "upstream reply
// refused: ..." for a 2xx reply whose tree would pass the items or the
// nesting `limits` allow (checked on the text, before any tree is built),
// and the JSON reader's description for a 2xx reply that is not JSON. The
// reply's text is decoded by the charset of its content type. A reply longer
// than `limits` allows fails as no answer. Holds no lock.
boost::asio::awaitable<Result<boost::json::value>> forward_upstream(UpstreamSettings settings,
                                                                    http::HeaderMap agent_headers,
                                                                    boost::json::value body, Dialect dialect,
                                                                    UpstreamLimits limits = {});

// The provider's model list and its status.
struct ModelList {
  unsigned status = 200;
  boost::json::value body;
};

// GETs the model list from the OpenAI-style base URL, with authorization
// "Bearer <key>" for a configured key, else the agent's `authorization`
// value, else its `x-api-key` value under the name `authorization`, else none.
// The error carries the message of the failed step: "Failed to fetch models
// from upstream: ..." (no answer, or a key or agent value that is not
// visible ASCII), "Failed to parse JSON from upstream: ..." (the body could
// not be read, is not JSON, or would pass the items or nesting `limits`
// allow); a reply longer than `limits` allows fails as no answer. The status is passed on as it came.
boost::asio::awaitable<Result<ModelList>> fetch_model_list(UpstreamSettings settings, http::HeaderMap agent_headers,
                                                           UpstreamLimits limits = {});

}  // namespace tolvark::proxy
