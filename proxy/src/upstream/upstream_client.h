// The proxy's HTTP client towards model providers: one exchange per call,
// driven by the event loop of the calling coroutine, so that waiting for a
// provider never holds a thread however long a model takes to answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace tolvark::proxy {

// Largest provider reply read: 64 MiB. A longer one (or one whose head
// announces more) ends the exchange.
inline constexpr std::size_t kMaxUpstreamReplyBytes = 64 * 1024 * 1024;
// Time a provider may send nothing at all, before or during its reply, until
// the exchange is given up: a whole reply can take minutes to come.
inline constexpr std::chrono::seconds kUpstreamIdleTime{900};

// Time an exchange may take in all, from the start of the connection to the
// last byte of the reply, whatever pace the provider keeps: one that drips a
// byte a second is never idle, and is cut here.
inline constexpr std::chrono::seconds kUpstreamExchangeTime{30 * 60};
// Largest head of a provider reply (status line and header fields).
inline constexpr std::size_t kMaxUpstreamHeadBytes = 64 * 1024;

// A reply's text is made a tree only when that tree stays a small multiple
// of the text: when it holds at most kReplyItemAllowance values and member
// keys, and one more per kReplyBytesPerItem bytes of text. A chat reply has
// far fewer (long texts are one value each); an array of millions of
// one-digit numbers would weigh some 25 times its text as a tree.
inline constexpr std::size_t kReplyItemAllowance = std::size_t{1} << 20;
inline constexpr std::size_t kReplyBytesPerItem = 16;

// How much of a provider an exchange puts up with. A plain value.
struct UpstreamLimits {
  std::size_t max_reply_bytes = kMaxUpstreamReplyBytes;
  std::chrono::seconds idle_time = kUpstreamIdleTime;
  std::chrono::milliseconds exchange_time = kUpstreamExchangeTime;
  std::size_t reply_item_allowance = kReplyItemAllowance;
  std::size_t reply_bytes_per_item = kReplyBytesPerItem;
};

// One request to a provider. A plain value.
struct UpstreamRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Sent as given, after the client's own (host, body length, accept). The
  // caller makes sure that every value is visible ASCII text.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // POST only
  UpstreamLimits limits;
};

// What came back. A plain value.
struct UpstreamResponse {
  long status = 0;
  std::string content_type;  // the `content-type` value; empty when none
  std::string body;
  // Set when the transfer failed after the head had arrived (the body is
  // then empty): "reply cut off after <n> bytes (<cause>)", with the bytes
  // of the body that had come and the client's description of the failure.
  std::optional<std::string> body_error;
};

// Time allowed for reaching the provider (name lookup, connection and TLS
// set-up). Once connected, a request has the idle time and the exchange time
// of its limits.
inline constexpr long kUpstreamConnectTimeoutMs = 10'000;

// Sends `request` and waits, without blocking the calling thread, for the
// whole reply. Only http and https URLs are used, redirects are not followed,
// and connections to a provider may be reused by later calls. Proxies come
// from the environment as libcurl reads it, and also from an upper-case
// HTTP_PROXY for http URLs (see proxy_for_url). The error carries the
// client's description when no status arrived (no connection, name lookup,
// TLS, an unusable URL), and also when the reply is longer than the request's
// `max_reply_bytes` ("reply too large: more than <limit> bytes"; reading
// stops there), when its head is longer than kMaxUpstreamHeadBytes or than
// libcurl takes in one field ("reply header too large"), and when the calling
// coroutine is cancelled before or while the provider is waited on (the
// transfer is then abandoned at once and its connection closed). A provider
// that sends nothing for the request's `idle_time` (as libcurl averages
// speed: a few seconds more after a burst) breaks off the exchange as a lost
// connection would, with libcurl's description of a timeout; an exchange
// still going after `exchange_time` is broken off the same way, described as
// "no whole reply within <n> s". Must run on an io_context (one of the proxy's
// event loops, say); each loop keeps its own connections to providers. Safe
// to call from any number of coroutines at once.
boost::asio::awaitable<Result<UpstreamResponse>> send_upstream(UpstreamRequest request);

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The proxy to name explicitly for `url`: the upper-case HTTP_PROXY value for
// an http URL when the lower-case http_proxy is unset (libcurl itself reads
// only the lower-case one for http); nullopt when libcurl's own reading of
// the environment already decides, or HTTP_PROXY is unset or empty.
std::optional<std::string> proxy_for_url(std::string_view url, const EnvLookup& env);

}  // namespace tolvark::proxy
