/*
 * Reads the session and agent identifiers from request headers, keeping only short, visible-ASCII
 * values.
 */
#include "request_identity.h"

#include "http/ascii.h"

namespace tolvark::proxy {

namespace {

std::optional<std::string> readable(std::optional<std::string_view> value) {
  if (!value || value->size() > kMaxIdentityBytes || !http::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::optional<std::string> session_id_from_headers(const http::HeaderMap& headers) {
  return readable(headers.get("x-session-id"));
}

std::optional<std::string> agent_id_from_headers(const http::HeaderMap& headers) {
  // A present x-agent-id settles the answer, even when it is unreadable; user-agent is read only
  // when x-agent-id is absent.
  if (auto agent = headers.get("x-agent-id")) return readable(agent);
  return readable(headers.get("user-agent"));
}

}  // namespace tolvark::proxy
