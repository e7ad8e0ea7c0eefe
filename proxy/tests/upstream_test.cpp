/*
 * Checks the upstream request layer: how a base URL joins a request path, which agent headers
 * chat_request forwards for each Dialect and how it rewrites the JSON body, which proxy variable
 * applies to a URL, and how reply bodies are decoded to UTF-8 and cut into bounded excerpts. Small
 * helpers build the settings, agent headers and parsed bodies each test feeds in. The header cases
 * run as one parameterized suite, each named by its name field.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "upstream/body_text.h"
#include "upstream/upstream.h"
#include "upstream/upstream_client.h"

namespace tolvark::proxy {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Trailing slashes are dropped, and a base whose last segment is already v1 drops the path's own
// /v1 rather than doubling it; /v1/v1 keeps both because only the last segment counts, and xv1 is
// not a v1 segment.
TEST(UpstreamUrl, OneV1BeforeThePathWhateverTheBaseEndsWith) {
  struct Case {
    std::string base;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.example.com", "https://api.example.com/v1/messages"},
           {"https://api.example.com/", "https://api.example.com/v1/messages"},
           {"https://api.example.com/v1", "https://api.example.com/v1/messages"},
           {"https://api.example.com/v1/", "https://api.example.com/v1/messages"},
           {"https://api.example.com/v1//", "https://api.example.com/v1/messages"},
           {"https://api.example.com/v1/v1", "https://api.example.com/v1/v1/messages"},
           {"http://127.0.0.1:9/proxy/v1/", "http://127.0.0.1:9/proxy/v1/messages"},
           {"https://api.example.com/xv1", "https://api.example.com/xv1/v1/messages"},
       }) {
    EXPECT_EQ(build_upstream_url(c.base, "/v1/messages"), c.url) << c.base;
  }
  // ends_with_v1 does not strip slashes itself, so build_upstream_url must drop them before
  // asking, as the /v1/ case above needs.
  EXPECT_TRUE(ends_with_v1("/v1"));
  EXPECT_FALSE(ends_with_v1("/v1/"));
}

// Adds each pair to the map in the order given.
http::HeaderMap agent(const Headers& fields) {
  http::HeaderMap headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// One base ends in /v1 with no slash and the other in a bare slash with no v1, so the body test
// meets both joining rules.
UpstreamSettings settings(std::optional<std::string> key = std::nullopt) {
  UpstreamSettings s;
  s.openai_base_url = "http://openai.test/v1";
  s.anthropic_base_url = "http://anthropic.test/";
  s.api_key = std::move(key);
  return s;
}

// Assumes the text is valid JSON; value() is taken without a check.
boost::json::value parse(const std::string& text) { return json::parse_json(text).value(); }

// The expected list in sent is exact, so both the lower-cased names and their order are part of
// each case.
struct HeaderCase {
  const char* name;
  std::optional<std::string> key;
  Dialect dialect;
  Headers from_agent;
  Headers sent;
};

class ChatRequestHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ChatRequestHeaders, AreTheRulesOfTheDialect) {
  const HeaderCase& c = GetParam();
  // An empty object body means only the header rules can affect the result.
  auto request = chat_request(settings(c.key), agent(c.from_agent), parse("{}"), c.dialect);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().headers, c.sent);
}

// Cookie, X-Session-Id and User-Agent are never forwarded by either dialect, and the agent's
// Anthropic-Version is always replaced.
const Headers kEverything = {{"Content-Type", "application/json; charset=utf-8"},
                             {"Authorization", "Bearer agent"},
                             {"X-Api-Key", "agent-key"},
                             {"Anthropic-Beta", "tools-1"},
                             {"Anthropic-Version", "2099-01-01"},
                             {"Cookie", "session=1"},
                             {"X-Session-Id", "s"},
                             {"User-Agent", "agent/1"}};

// kOpenAi keeps only content-type and authorization, and a configured key replaces the agent's
// bearer token. kAnthropic adds a fixed anthropic-version and forwards x-api-key and
// anthropic-beta; a key fills both authorization and x-api-key. A missing or unreadable
// content-type becomes plain application/json, and any other value holding a control byte, DEL or
// a non-ASCII byte is dropped rather than cleaned.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRequestHeaders,
    ::testing::Values(HeaderCase{"OpenAiKeepsContentTypeAndAuthorizationOnly",
                                 std::nullopt,
                                 Dialect::kOpenAi,
                                 kEverything,
                                 {{"content-type", "application/json; charset=utf-8"},
                                  {"authorization", "Bearer agent"}}},
                      HeaderCase{"OpenAiWithAKey",
                                 "k1",
                                 Dialect::kOpenAi,
                                 kEverything,
                                 {{"content-type", "application/json; charset=utf-8"}, {"authorization", "Bearer k1"}}},
                      HeaderCase{"OpenAiNeverSendsTheAgentsApiKey",
                                 std::nullopt,
                                 Dialect::kOpenAi,
                                 {{"x-api-key", "agent-key"}},
                                 {{"content-type", "application/json"}}},
                      HeaderCase{"MessagesAddVersionKeyAndBeta",
                                 std::nullopt,
                                 Dialect::kAnthropic,
                                 kEverything,
                                 {{"content-type", "application/json; charset=utf-8"},
                                  {"authorization", "Bearer agent"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"x-api-key", "agent-key"},
                                  {"anthropic-beta", "tools-1"}}},
                      HeaderCase{"MessagesWithAKeySendItBothWays",
                                 "k2",
                                 Dialect::kAnthropic,
                                 kEverything,
                                 {{"content-type", "application/json; charset=utf-8"},
                                  {"authorization", "Bearer k2"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"x-api-key", "k2"},
                                  {"anthropic-beta", "tools-1"}}},
                      HeaderCase{"UnreadableAgentValuesAreLeftOut",
                                 std::nullopt,
                                 Dialect::kAnthropic,
                                 {{"content-type", "application/json\x01"},
                                  {"authorization", "Bearer \xC3\xA9"},
                                  {"x-api-key", "k\x7f"},
                                  {"anthropic-beta", "b\xff"}},
                                 {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Object bodies have their keys sorted at every depth, stream forced to false and added when
// absent, numbers rewritten in short form (1.50 becomes 1.5) and non-ASCII text kept raw. A
// top-level array is sent untouched, even a stream inside it.
TEST(ChatRequest, BodyIsSortedWithStreamOffAndAnythingElseAsItCame) {
  auto request =
      chat_request(settings(), {}, parse(R"({"z":1,"stream":true,"a":{"y":[1.50,"é"],"b":null}})"), Dialect::kOpenAi);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().method, "POST");
  // The kOpenAi base already ends in /v1, so only /chat/completions is added; the kAnthropic base
  // loses its slash and gains /v1/messages.
  EXPECT_EQ(request.value().url, "http://openai.test/v1/chat/completions");
  EXPECT_EQ(request.value().body, R"({"a":{"b":null,"y":[1.5,"é"]},"stream":false,"z":1})");

  auto added = chat_request(settings(), {}, parse(R"({"model":"m"})"), Dialect::kAnthropic);
  EXPECT_EQ(added.value().body, R"({"model":"m","stream":false})");
  EXPECT_EQ(added.value().url, "http://anthropic.test/v1/messages");

  auto array = chat_request(settings(), {}, parse(R"([{"stream":true}])"), Dialect::kOpenAi);
  EXPECT_EQ(array.value().body, R"([{"stream":true}])");
}

// The key goes into a header, so CR LF, a non-ASCII byte or a NUL is refused before anything is
// sent. The error names authorization whatever the dialect, and a tab is accepted.
TEST(ChatRequest, AKeyThatIsNotVisibleAsciiIsRefused) {
  for (const std::string& key : std::vector<std::string>{"k\r\nx-injected: 1", "caf\xC3\xA9", std::string("k\0", 2)}) {
    auto request = chat_request(settings(key), {}, parse("{}"), Dialect::kAnthropic);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), "upstream request failed: invalid header value for authorization");
  }
  EXPECT_TRUE(chat_request(settings("k\tey"), {}, parse("{}"), Dialect::kOpenAi).ok());
}

TEST(ProxyForUrl, UpperCaseHttpProxyServesHttpUrlsOnly) {
  // Builds an environment lookup from pairs: the first exactly matching name wins, and an unknown
  // name gives nullopt.
  auto env_of = [](Headers vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      for (const auto& [key, value] : vars) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
  };
  const Headers upper = {{"HTTP_PROXY", "http://proxy:3128"}};
  // Only HTTP_PROXY is read, the scheme is matched regardless of case, and an https URL gets no
  // proxy.
  EXPECT_EQ(proxy_for_url("http://api.test/v1/x", env_of(upper)), "http://proxy:3128");
  EXPECT_EQ(proxy_for_url("HTTP://api.test/v1/x", env_of(upper)), "http://proxy:3128");
  EXPECT_EQ(proxy_for_url("https://api.test/v1/x", env_of(upper)), std::nullopt);
  // With both spellings set no proxy is used, and an empty HTTP_PROXY counts as unset.
  EXPECT_EQ(proxy_for_url("http://api.test", env_of({{"HTTP_PROXY", "http://a"}, {"http_proxy", "http://b"}})),
            std::nullopt);
  EXPECT_EQ(proxy_for_url("http://api.test", env_of({{"HTTP_PROXY", ""}})), std::nullopt);
  EXPECT_EQ(proxy_for_url("http://api.test", env_of({})), std::nullopt);
}

TEST(BodyText, DecodedByTheCharsetOfTheContentType) {
  // charset_of lower-cases the value and finds the parameter in any case among other parameters.
  // It strips quotes and surrounding spaces, and returns empty when there is no charset.
  EXPECT_EQ(charset_of("application/json; charset=ISO-8859-1"), "iso-8859-1");
  EXPECT_EQ(charset_of("application/json;foo=bar; Charset=\"UTF-8\" "), "utf-8");
  EXPECT_EQ(charset_of("application/json"), "");

  // decode_body_text converts the named charset to UTF-8. With no charset the bytes are read as
  // UTF-8, and each invalid byte becomes the three-byte replacement sequence.
  EXPECT_EQ(decode_body_text("caf\xE9 \x80", "application/json; charset=iso-8859-1"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(decode_body_text("\x81\x9F", "text/plain; charset=windows-1252"), "\xC2\x81\xC5\xB8");
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "application/json"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF{}", "application/json; charset=utf-8"), "{}");
  EXPECT_EQ(decode_body_text("a\xFF", ""), "a\xEF\xBF\xBD");
  // An encoding this client does not know reads as UTF-8.
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "application/json; charset=koi8-r"), "caf\xC3\xA9");
}

// body_excerpt bounds the excerpt's size as written in JSON, escapes included. A quote takes two
// bytes, so limit 5 keeps two quotes. The note after a cut lies outside the bound and counts the
// raw body, so the Latin-1 case reports 4 bytes though it decodes to 5. A body exactly at the
// bound is kept whole with no note, as are two invalid bytes that decode to 6.
TEST(BodyText, AnExcerptStaysWithinItsBoundOnceWrittenAsJson) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::size_t limit;
    std::string excerpt;
  };
  const Case cases[] = {
      {"short", "oops", "text/plain", 10, "oops"},
      {"exactly the bound", "0123456789", "text/plain", 10, "0123456789"},
      {"one byte over", "0123456789a", "text/plain", 10, "0123456789 [... cut: the reply had 11 bytes]"},
      // A control byte is written as \u00xx: six bytes of the bound.
      {"control bytes", "\x01\x01\x01", "text/plain", 10, "\x01 [... cut: the reply had 3 bytes]"},
      {"quotes", "\"\"\"", "text/plain", 5, "\"\" [... cut: the reply had 3 bytes]"},
      // A character the cut would split is left out whole.
      {"split character", "abc\xC3\xA9", "text/plain", 4, "abc [... cut: the reply had 5 bytes]"},
      // The decoded text grows (é takes two bytes), and is cut to the bound.
      {"decoded growth", "caf\xE9", "text/plain; charset=latin1", 4, "caf [... cut: the reply had 4 bytes]"},
      {"invalid bytes", "\xFF\xFF", "text/plain", 10, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_excerpt(c.body, c.content_type, c.limit), c.excerpt) << c.name;
  }
  // At the default bound a body of control bytes writes out within it.
  const std::string controls(1 << 20, '\x01');
  std::string written;
  json::write_string(body_excerpt(controls, "text/plain"), written);
  // About a megabyte of control bytes would write as several megabytes; the 64 bytes of slack
  // cover the note, the quotes and an escape too long to fit at the end.
  EXPECT_LE(written.size(), kBodyExcerptBytes + 64);
  EXPECT_GT(written.size(), kBodyExcerptBytes - 64);
}

}  // namespace
}  // namespace tolvark::proxy
