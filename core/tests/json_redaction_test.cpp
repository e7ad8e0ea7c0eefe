#include "redaction/json_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "redaction/escaped_text.h"

namespace tolvark::redaction {
namespace {

const SecretPatterns& builtin() {
  static const SecretPatterns patterns({}, InvalidPatternReport::Silent);
  return patterns;
}

// The text walk reads the reader's grammar: it takes what the reader takes
// and refuses what the reader refuses for any reason but its depth and
// number limits.
TEST(JsonTextRedaction, ReadsTheReadersGrammar) {
  const std::vector<std::string> accepted = {
      "{}", "[]", " [1, -0.5e+3, true, false, null, \"a\\u00e9\\ud83d\\ude00\\n\"] ", "{\"a\":{\"b\":[{}]}}",
      "\"just a string\"", "0", "\t{\"k\" : \"v\" }\r\n", "[\"\xC3\xA9\"]",
  };
  const std::vector<std::string> refused = {
      "", "[1,]", "{\"a\":1,}", "{a:1}", "[01]", "[1.]", "[-]", "[.5]", "[1e]", "[tru]", "[\"\\x\"]",
      "[\"\\ud800\"]", "[\"\\udc00\\ud800\"]", "[\"a\x01\"]", "[\"\xC3\"]", "[\"\xFF\"]", "[1] [2]", "[1",
      "{\"a\" 1}", "{\"a\":}", "[1 2]", "{\"a\":1 \"b\":2}", "[\"unterminated]", "\xEF\xBB\xBF[]", "[1]x",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json::parse_json(text).ok());
    std::string out;
    std::vector<RedactionFinding> findings;
    EXPECT_TRUE(redact_json_text(builtin(), text, out, findings));
    EXPECT_EQ(out, text);  // nothing to redact: every byte kept
  }
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(json::parse_json(text).ok());
    std::string out = "untouched";
    std::vector<RedactionFinding> findings;
    EXPECT_FALSE(redact_json_text(builtin(), text, out, findings));
    EXPECT_EQ(out, "untouched");
  }
  // The limits the reader keeps and the walk does not.
  for (const std::string& text : {std::string(100000, '[') + std::string(100000, ']'), std::string("[1e999, -1e400]"),
                                  std::string("[1e123456789]")}) {
    ASSERT_FALSE(json::parse_json(text).ok());
    std::string out;
    std::vector<RedactionFinding> findings;
    EXPECT_TRUE(redact_json_text(builtin(), text, out, findings));
    EXPECT_EQ(out, text);
  }
}

// Changed strings are written anew, everything else byte for byte; a
// refused text reports none of what its valid beginning held.
TEST(JsonTextRedaction, RewritesOnlyTheChangedStrings) {
  std::string out;
  std::vector<RedactionFinding> findings;
  const std::string text = "{ \"id\" : \"AKIA\\u0049OSFODNN7EXAMPLE\",\n \"n\": 1.50, \"token\": [\"x\"], "
                           "\"password\": \"p\\u00e9\" }";
  ASSERT_TRUE(redact_json_text(builtin(), text, out, findings));
  EXPECT_EQ(out, "{ \"id\" : \"[REDACTED]\",\n \"n\": 1.50, \"token\": [\"x\"], \"password\": \"[REDACTED]\" }");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].label, "AWS Access Key ID");
  EXPECT_EQ(findings[1].label, "field: password");
  EXPECT_EQ(findings[1].length, 3u);  // the decoded value
  findings.clear();
  EXPECT_FALSE(redact_json_text(builtin(), "[\"AKIAIOSFODNN7EXAMPLE\", oops]", out, findings));
  EXPECT_TRUE(findings.empty());
}

// In text that is not JSON, a match over decoded escapes replaces whole
// escapes of the original, and the escapes it does not touch stay as written.
TEST(EscapedTextRedaction, MatchesReplaceWholeEscapes) {
  struct Case {
    std::string input;
    std::string output;  // empty: nothing matched
  };
  const std::vector<Case> cases = {
      {R"(a \u0041KIAIOSFODNN7EXAMPL\u0045 b \/ \n)", R"(a [REDACTED] b \/ \n)"},
      {R"(x\"AKIAIOSFODNN7EXAMPLE\"y)", R"(x\"[REDACTED]\"y)"},
      // A pattern may end inside the decoded form of a two-byte character.
      {"k=\\u00e9 AKIAIOSFODNN7EXAMPLE", "k=\\u00e9 [REDACTED]"},
      {R"(\\u0041KIAIOSFODNN7EXAMPLE)", ""},  // an escaped backslash, then plain text
      {R"(\x \q \u12 \ud800 plain)", ""},      // not escapes
      {"no escapes AKIAIOSFODNN7EXAMPLE", ""},  // left to the raw pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out = "untouched";
    std::vector<RedactionFinding> findings;
    SecretPatterns::Scratch scratch;
    const bool matched = redact_escaped_text(builtin(), c.input, out, findings, scratch);
    EXPECT_EQ(matched, !c.output.empty());
    EXPECT_EQ(out, matched ? c.output : "untouched");
    EXPECT_EQ(findings.size(), matched ? 1u : 0u);
  }
  // A later pattern that matches part of an earlier replacement takes the
  // whole replacement, which then stands for both matches.
  const SecretPatterns custom({"\\x{e9}c", "TED\\]"}, InvalidPatternReport::Silent);
  std::string out;
  std::vector<RedactionFinding> findings;
  SecretPatterns::Scratch scratch;
  ASSERT_TRUE(redact_escaped_text(custom, "a\\u00e9c d", out, findings, scratch));
  EXPECT_EQ(out, "a[REDACTED] d");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].length, 3u);
  EXPECT_EQ(findings[1].length, 4u);
}

}  // namespace
}  // namespace tolvark::redaction
