// Who a chat request comes from: the session and agent identifiers that an
// agent may send as headers, which the request's events carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http/message.h"

namespace tolvark::proxy {

// Who asked, for the events of one request. A plain value.
struct RequestIdentity {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
};

// Longest identifier taken from a header. Every event of a request carries
// its identifiers, so that a longer one would cost its length once per tool
// call in memory and in the events file.
inline constexpr std::size_t kMaxIdentityBytes = 256;

// The value of `x-session-id` when present, visible ASCII text (the empty
// value included) and at most kMaxIdentityBytes long; absent otherwise.
std::optional<std::string> session_id_from_headers(const http::HeaderMap& headers);

// The value of `x-agent-id`; only when that header is absent, the value of
// `user-agent`. A present header whose value is not visible ASCII text, or
// longer than kMaxIdentityBytes, gives absent (an unreadable `x-agent-id`
// does not fall back to `user-agent`).
std::optional<std::string> agent_id_from_headers(const http::HeaderMap& headers);

}  // namespace tolvark::proxy
