// The identifiers a chat request's events carry, taken from its headers:
// visible ASCII text of bounded length, else absent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request_identity.h"

namespace tolvark::proxy {
namespace {

// Adds the fields in order through HeaderMap::add, so each case can state its headers as plain
// pairs.
http::HeaderMap headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  http::HeaderMap headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(RequestIdentity, IdentifiersAreVisibleTextOfBoundedLength) {
  // `longest` is exactly kMaxIdentityBytes long and is kept, while `too_long` is one byte more and
  // is dropped, so the cases pin the bound from both sides.
  const std::string longest(kMaxIdentityBytes, 'i');
  const std::string too_long(kMaxIdentityBytes + 1, 'i');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> session;
    std::optional<std::string> agent;
  };
  // Going by these cases, an empty value still counts as present, and User-Agent stands in for the
  // agent when X-Agent-Id is missing. An over-long X-Agent-Id gives no agent rather than falling
  // back, and a control byte drops the value.
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"short", {{"X-Session-Id", "s-1"}, {"X-Agent-Id", "a-1"}}, "s-1", "a-1"},
      {"empty", {{"X-Session-Id", ""}, {"User-Agent", ""}}, "", ""},
      {"at the bound", {{"X-Session-Id", longest}, {"X-Agent-Id", longest}}, longest, longest},
      {"user agent at the bound", {{"User-Agent", longest}}, std::nullopt, longest},
      {"beyond the bound", {{"X-Session-Id", too_long}, {"X-Agent-Id", too_long}}, std::nullopt, std::nullopt},
      {"user agent beyond the bound", {{"User-Agent", too_long}}, std::nullopt, std::nullopt},
      {"a long agent id does not fall back", {{"X-Agent-Id", too_long}, {"User-Agent", "ua"}}, std::nullopt,
       std::nullopt},
      {"control characters", {{"X-Session-Id", "a\x7f"}, {"User-Agent", "ua\x01"}}, std::nullopt, std::nullopt},
  };
  // Each case builds a fresh map, and its name labels any failure.
  for (const auto& c : cases) {
    http::HeaderMap headers = headers_of(c.fields);
    EXPECT_EQ(session_id_from_headers(headers), c.session) << c.name;
    EXPECT_EQ(agent_id_from_headers(headers), c.agent) << c.name;
  }
}

}  // namespace
}  // namespace tolvark::proxy
