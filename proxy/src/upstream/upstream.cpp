/*
 * Builds the requests the proxy sends to the model provider and turns the provider's replies into
 * JSON values or failure messages. chat_request picks the dialect's URL through
 * build_upstream_url, passes on only a few agent headers, sets `stream` to false and writes the
 * body compactly. forward_upstream and fetch_model_list hand their request to send_upstream, then
 * map a transport failure, a cut-off body, a status outside 2xx or parse_reply's shape checks to
 * their messages. Settings, headers and limits arrive by value, so nothing shared is read across
 * the awaits.
 */
#include "upstream/upstream.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/json/shape.h"
#include "base/json/writer.h"
#include "http/ascii.h"
#include "http/request_flow.h"
#include "upstream/body_text.h"

namespace tolvark::proxy {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kDefaultContentType = "application/json";

constexpr std::string_view kRequestFailed = "upstream request failed: {}";
constexpr std::string_view kStatusFailed = "upstream {} error: {} — {}";
constexpr std::string_view kModelsFetchFailed = "Failed to fetch models from upstream: {}";
constexpr std::string_view kModelsParseFailed = "Failed to parse JSON from upstream: {}";
constexpr std::string_view kTooManyItems = "upstream reply refused: {} values and keys in {} bytes (at most {} taken)";
constexpr std::string_view kTooDeep = "upstream reply refused: nested {} levels deep (at most {} taken)";
// The client's description of a value it refuses to put in a header.
constexpr std::string_view kInvalidHeaderValue = "invalid header value for {}";

// The agent's value of `name` when present and visible ASCII text.
std::optional<std::string> readable_header(const http::HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// The length the agent declared for its body, at most the largest body the
// routes take; 0 when it declared none.
std::size_t body_size_hint(const http::HeaderMap& headers) {
  auto declared = headers.get("content-length");
  if (!declared) return 0;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  if (error != std::errc() || end != declared->data() + declared->size()) return 0;
  // Only a header made entirely of digits counts: "1000" reserves 1064 bytes, while "12x", "-5" or
  // a value that overflows uint64 gives 0. A huge value is capped at kMaxJsonBody plus the same
  // 64.
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, http::kMaxJsonBody)) + 64;
}

std::string invalid_value(std::string_view header) { return fmt::format(kInvalidHeaderValue, header); }

// The reply `text` as JSON, read into a tree only when the tree stays within
// `limits` (see UpstreamLimits); otherwise the failure names what is over.
Result<bj::value> parse_reply(std::string_view text, const UpstreamLimits& limits) {
  // The shape is measured on the text, so a tree that is too deep or too wide is never built.
  // Depth is checked before the item count.
  json::JsonShape shape = json::measure_json(text);
  if (shape.depth > json::kMaxJsonDepth) return Error{fmt::format(kTooDeep, shape.depth, json::kMaxJsonDepth)};
  // The allowance grows by one item per reply_bytes_per_item bytes. With allowance 1000, 8 bytes
  // per item and an 8000-byte text, 2000 items are taken. The max with 1 keeps a zero setting from
  // dividing by zero.
  const std::size_t taken =
      limits.reply_item_allowance + text.size() / std::max<std::size_t>(limits.reply_bytes_per_item, 1);
  if (shape.items > taken) return Error{fmt::format(kTooManyItems, shape.items, text.size(), taken)};
  return json::parse_json(text);
}

}  // namespace

// One load of the snapshot, then a copy, so later changes to the settings do not reach a request
// already under way.
UpstreamSettings clone_upstream_settings(const AppState& state) { return *state.upstream->load(); }

bool ends_with_v1(std::string_view text) { return text.ends_with("/v1"); }

std::string build_upstream_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (ends_with_v1(base)) base.remove_suffix(3);
  std::string url(base);
  url += path;
  return url;
}

Result<UpstreamRequest> chat_request(const UpstreamSettings& settings, const http::HeaderMap& agent_headers,
                                     bj::value body, Dialect dialect) {
  const bool messages = dialect == Dialect::kAnthropic;
  UpstreamRequest request;
  request.method = "POST";
  request.url = messages ? build_upstream_url(settings.anthropic_base_url, kMessagesPath)
                         : build_upstream_url(settings.openai_base_url, kChatPath);
  // The configured key is checked before any header is built. Agent values that are not visible
  // ASCII are dropped silently by readable_header instead of failing.
  if (settings.api_key && !http::is_visible_ascii(*settings.api_key)) {
    return Error{fmt::format(kRequestFailed, invalid_value("authorization"))};
  }

  auto& headers = request.headers;
  headers.emplace_back("content-type",
                       readable_header(agent_headers, "content-type").value_or(std::string(kDefaultContentType)));
  if (settings.api_key) {
    headers.emplace_back("authorization", "Bearer " + *settings.api_key);
  } else if (auto own = readable_header(agent_headers, "authorization")) {
    headers.emplace_back("authorization", std::move(*own));
  }
  if (messages) {
    headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
    if (settings.api_key) {
      headers.emplace_back("x-api-key", *settings.api_key);
    } else if (auto own = readable_header(agent_headers, "x-api-key")) {
      headers.emplace_back("x-api-key", std::move(*own));
    }
    if (auto beta = readable_header(agent_headers, "anthropic-beta")) headers.emplace_back("anthropic-beta", *beta);
  }

  // A body that is not an object goes out unchanged.
  if (bj::object* object = body.if_object()) (*object)["stream"] = false;
  // The body comes out about as long as the agent sent it: one allocation
  // instead of a string grown a megabyte at a time.
  request.body.reserve(body_size_hint(agent_headers));
  json::write_compact(body, request.body);
  return request;
}

asio::awaitable<Result<bj::value>> forward_upstream(UpstreamSettings settings, http::HeaderMap agent_headers,
                                                    bj::value body, Dialect dialect, UpstreamLimits limits) {
  auto request = chat_request(settings, agent_headers, std::move(body), dialect);
  if (!request.ok()) co_return Error{request.error()};
  request.value().limits = limits;
  auto sent = co_await send_upstream(std::move(request.value()));
  if (!sent.ok()) co_return Error{fmt::format(kRequestFailed, sent.error())};
  UpstreamResponse& reply = sent.value();
  // A head arrived but the body was cut off; this counts as no answer even when the status is 2xx.
  if (reply.body_error) co_return Error{fmt::format(kRequestFailed, *reply.body_error)};
  if (reply.status < 200 || reply.status > 299) {
    // The status appears twice, e.g. "upstream 502 error: 502 — <excerpt>". The excerpt is decoded
    // and bounded by body_excerpt from the raw body.
    co_return Error{
        fmt::format(kStatusFailed, reply.status, reply.status, body_excerpt(reply.body, reply.content_type))};
  }
  // The reply body is moved in, so valid UTF-8 is parsed without a copy.
  std::string text = decode_body_text(std::move(reply.body), reply.content_type);
  auto parsed = parse_reply(text, limits);
  if (!parsed.ok()) co_return Error{parsed.error()};
  co_return std::move(parsed.value());
}

asio::awaitable<Result<ModelList>> fetch_model_list(UpstreamSettings settings, http::HeaderMap agent_headers,
                                                    UpstreamLimits limits) {
  UpstreamRequest request;
  request.url = build_upstream_url(settings.openai_base_url, kModelsPath);
  request.limits = limits;
  std::optional<std::string> authorization;
  if (settings.api_key) {
    authorization = "Bearer " + *settings.api_key;
  } else if (auto own = agent_headers.get("authorization")) {
    authorization = std::string(*own);
  } else if (auto key = agent_headers.get("x-api-key")) {
    // The x-api-key value goes out under `authorization` as it came, with no "Bearer " prefix.
    authorization = std::string(*key);
  }
  if (authorization) {
    if (!http::is_visible_ascii(*authorization)) {
      co_return Error{fmt::format(kModelsFetchFailed, invalid_value("authorization"))};
    }
    request.headers.emplace_back("authorization", std::move(*authorization));
  }
  auto sent = co_await send_upstream(std::move(request));
  if (!sent.ok()) co_return Error{fmt::format(kModelsFetchFailed, sent.error())};
  const UpstreamResponse& reply = sent.value();
  if (reply.body_error) co_return Error{fmt::format(kModelsParseFailed, *reply.body_error)};
  // The model list is parsed from the raw bytes, with no charset decoding. Any status is parsed,
  // not only 2xx.
  auto parsed = parse_reply(reply.body, limits);
  if (!parsed.ok()) co_return Error{fmt::format(kModelsParseFailed, parsed.error())};
  // The status is passed on as it came, cast to unsigned.
  co_return ModelList{static_cast<unsigned>(reply.status), std::move(parsed.value())};
}

}  // namespace tolvark::proxy
