#include "redaction/json_redaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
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
      "[\"\xC3\"]", "[\"\xFF\"]", "[1] [2]", "[1",
      "{\"a\" 1}", "{\"a\":}", "[1 2]", "{\"a\":1 \"b\":2}", "[\"unterminated]", "[1]x", "[]\xEF\xBB\xBF",
      " \xEF\xBB\xBF[]",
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
    EXPECT_EQ(redact_json_compact(builtin(), text, out, findings), JsonWalk::NotJson);
    EXPECT_EQ(out, "untouched");
  }
  // A text the reader refuses that the walk keeping the layout takes, and
  // gives back byte for byte.
  auto expect_walked_as_written = [](const std::string& text) {
    ASSERT_FALSE(json::parse_json(text).ok());
    std::string out;
    std::vector<RedactionFinding> findings;
    EXPECT_TRUE(redact_json_text(builtin(), text, out, findings));
    EXPECT_EQ(out, text);
  };
  // Lone surrogate escapes, which the JSON grammar allows and the reader
  // refuses: walked in both layouts, each kept as the escape it was.
  for (const std::string& text : {std::string("[\"\\ud800\"]"), std::string("[\"\\udc00\\ud800\"]"),
                                  std::string("{\"\\uDBFF\": \"x\\udfffy\"}"), std::string("[\"\\ud800\\ud800\\udc00\"]")}) {
    SCOPED_TRACE(text);
    expect_walked_as_written(text);
    std::string out;
    std::vector<RedactionFinding> findings;
    EXPECT_EQ(redact_json_compact(builtin(), text, out, findings), JsonWalk::Done);
    // Compact writes every string anew: a lone surrogate as a lower-case
    // escape, a pair as the character it stands for.
    std::string expected = text;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\\uDBFF", "\\udbff"}, {"\\ud800\\udc00", "\xF0\x90\x80\x80"}, {" ", ""}}) {
      for (std::size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at)) {
        expected.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(out, expected);
  }
  // JSON but for a leading byte-order mark or raw control characters in its
  // strings: walked keeping its layout, never written compact.
  for (const std::string& text : {std::string("\xEF\xBB\xBF[]"), std::string("[\"a\x01\"]"),
                                  std::string("\xEF\xBB\xBF {\"a\": \"x\ty\n\"}")}) {
    SCOPED_TRACE(text);
    expect_walked_as_written(text);
    std::string out = "untouched";
    std::vector<RedactionFinding> findings;
    EXPECT_EQ(redact_json_compact(builtin(), text, out, findings), JsonWalk::NotCompact);
    EXPECT_EQ(out, "untouched");
  }
  // The limits the reader keeps and the walk does not: numbers of any size
  // are written as they stand in both layouts; any depth is walked in the
  // layout as written.
  for (const std::string& text : {std::string(100000, '[') + std::string(100000, ']'), std::string("[1e999, -1e400]"),
                                  std::string("[1e123456789]")}) {
    expect_walked_as_written(text);
  }
  std::string out;
  std::vector<RedactionFinding> findings;
  EXPECT_EQ(redact_json_compact(builtin(), std::string(129, '[') + std::string(129, ']'), out, findings),
            JsonWalk::NotCompact);
  ASSERT_EQ(redact_json_compact(builtin(), std::string(128, '[') + std::string(128, ']'), out, findings),
            JsonWalk::Done);
  EXPECT_EQ(out, std::string(128, '[') + std::string(128, ']'));
}

// The check before a walk answers what the walk itself would, for every
// layout and source, on texts cut short and broken at every byte.
TEST(JsonTextRedaction, CheckAnswersAsTheWalkDoes) {
  const std::vector<std::string> seeds = {
      "{\"a\": [1, -2.5e+3, true, null, \"x\\u00e9\\ud83d\\ude00\\n\\\"\"], \"b\": {}}",
      "\xEF\xBB\xBF [\"\\ud800\", {\"\\udc80k\": \"v\\uDBFFw\"}, \"a\tb\"]",
      "{\"raw\": \"\xED\xA0\x80\", \"e\": \"\xC3\xA9\", \"n\": 0}",
      std::string(130, '[') + "\"s\"" + std::string(130, ']'),
  };
  std::vector<std::string> texts;
  for (const std::string& seed : seeds) {
    for (std::size_t i = 0; i <= seed.size(); ++i) texts.push_back(seed.substr(0, i));
    for (std::size_t i = 0; i < seed.size(); ++i) texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
  }
  const StringRedaction unchanged = [](std::string_view, std::string&, std::vector<RedactionFinding>&) {
    return false;
  };
  for (const std::string& text : texts) {
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::AsWritten}) {
      for (JsonSource source : {JsonSource::Received, JsonSource::Decoded}) {
        std::string out;
        std::vector<RedactionFinding> findings;
        std::vector<RedactionFinding> fields;
        // Without a possible match the walk reads the text itself.
        const JsonWalk walk = redact_json_text(text, layout, false, unchanged, out, findings, fields, source);
        ASSERT_EQ(check_json_text(text, layout, source), walk)
            << text << " layout " << static_cast<int>(layout) << " source " << static_cast<int>(source);
      }
    }
  }
  // A raw surrogate is JSON only in a decoded string.
  EXPECT_EQ(check_json_text("[\"\xED\xA0\x80\"]", JsonLayout::Compact, JsonSource::Received), JsonWalk::NotJson);
  EXPECT_EQ(check_json_text("[\"\xED\xA0\x80\"]", JsonLayout::Compact, JsonSource::Decoded), JsonWalk::Done);
}

// The JSON values in a text that is not one, wherever they stand: those
// holding a string, outermost first, and inside a value that breaks, the
// values that closed before it broke.
TEST(JsonValues, FoundWhereverTheyStand) {
  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"log {\"a\": \"x\"} tail", {"{\"a\": \"x\"}"}},
      {"[1, 2] and {} and {\"a\":1}", {"{\"a\":1}"}},  // only values holding a string
      {"{\"k\": \"v\"} x\n  [\"w\"]\r\n", {"{\"k\": \"v\"}", "[\"w\"]"}},
      {"[{\"a\":\"x\"}, [[\"y\"]], oops", {"{\"a\":\"x\"}", "[[\"y\"]]"}},
      {"{\"a\": {\"b\": \"c\"}, \"d\": x} {\"e\": \"f\"}", {"{\"b\": \"c\"}", "{\"e\": \"f\"}"}},
      {"{\"a\": \"unterminated", {}},
      {"[REDACTED] {\"a\":\"b\"}", {"{\"a\":\"b\"}"}},
      {"{\"a\": \"{\\\"b\\\": 1}\"}", {"{\"a\": \"{\\\"b\\\": 1}\"}"}},  // JSON in a string is the string's
      {"{\"a\": \"x\" {\"b\": \"y\"}}", {"{\"b\": \"y\"}"}},  // the search goes on where the first broke
      {"{\n  \"pretty\": \"yes\"\n}", {"{\n  \"pretty\": \"yes\"\n}"}},
      {"{\"s\": \"\\ud800\"}", {"{\"s\": \"\\ud800\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> found;
    find_json_values(c.text, JsonSource::Received, [&](TextSpan span) {
      found.push_back(c.text.substr(span.start, span.end - span.start));
      return true;
    });
    EXPECT_EQ(found, c.found);
  }
  // A raw surrogate reads as JSON only in a decoded string.
  const std::string raw = "x {\"a\": \"\xED\xA0\x80\"}";
  for (JsonSource source : {JsonSource::Received, JsonSource::Decoded}) {
    std::size_t count = 0;
    find_json_values(raw, source, [&](TextSpan) { return ++count > 0; });
    EXPECT_EQ(count, source == JsonSource::Decoded ? 1u : 0u);
  }
  // The search stops when asked to.
  std::size_t count = 0;
  find_json_values("[\"a\"] [\"b\"] [\"c\"]", JsonSource::Received, [&](TextSpan) { return ++count < 2; });
  EXPECT_EQ(count, 2u);
  // Values that closed deeper than the kept depth inside one that breaks are
  // not found; nothing else is lost or read twice.
  const std::string deep = std::string(kTrackedDepth + 10, '[') + "\"s\"]] x [\"t\"]";
  std::vector<std::string> found;
  find_json_values(deep, JsonSource::Received, [&](TextSpan span) {
    found.push_back(deep.substr(span.start, span.end - span.start));
    return true;
  });
  EXPECT_EQ(found, std::vector<std::string>{"[\"t\"]"});
}

// The compact layout writes every number with the text it was written with,
// whatever its size or form, and sorts keys at every depth.
TEST(JsonTextRedaction, CompactLayoutKeepsNumbersAsWritten) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"{\"b\": 123456789012345678901234567890, \"a\": 18446744073709551616}",
       "{\"a\":18446744073709551616,\"b\":123456789012345678901234567890}"},
      {"[ -0, 1e400, 1.0, -1E-400, 0.10, 9007199254740993 ]", "[-0,1e400,1.0,-1E-400,0.10,9007199254740993]"},
      {"{\"z\": {\"y\": 1.50, \"x\": [2.000e+10]}, \"a\": -0.0}", "{\"a\":-0.0,\"z\":{\"x\":[2.000e+10],\"y\":1.50}}"},
      {"{\"a\": 1, \"a\": 2, \"b\": \"\\u0041\\/\"}", "{\"a\":2,\"b\":\"A/\"}"},  // the last of equal keys
      {" 12345678901234567890123 ", "12345678901234567890123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    std::vector<RedactionFinding> findings;
    ASSERT_EQ(redact_json_compact(builtin(), c.input, out, findings), JsonWalk::Done);
    EXPECT_EQ(out, c.output);
    EXPECT_TRUE(findings.empty());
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

// Both walks over `text`, which the reader takes: the compact text, checked
// to be the value that the walk keeping the layout writes (that walk keeps
// the member order, the writer sorts it), with the same findings.
std::string redacted_both_ways(const SecretPatterns& patterns, const std::string& text) {
  std::string compact;
  std::vector<RedactionFinding> compact_findings;
  EXPECT_EQ(redact_json_compact(patterns, text, compact, compact_findings), JsonWalk::Done);
  std::string out;
  std::vector<RedactionFinding> findings;
  EXPECT_TRUE(redact_json_text(patterns, text, out, findings));
  const auto written = json::parse_json(out);
  EXPECT_TRUE(written.ok() && json::to_compact(*written) == compact) << "the walks differ";
  EXPECT_EQ(findings.size(), compact_findings.size());
  return compact;
}

// An object of many keys that the patterns make alike, written in reverse
// order: every member stays, the n-th key in sorted order being named
// "[REDACTED] (n)" (the first plain "[REDACTED]"), and redacting again changes
// nothing. Each new name is found without searching all names before it.
TEST(JsonRedaction, ManyKeysThatRedactAlikeKeepEveryMember) {
  constexpr std::size_t kKeys = 20000;
  std::string text = "{";
  for (std::size_t i = kKeys; i-- > 0;) {
    char key[32];
    std::snprintf(key, sizeof key, "AKIA%016zu", i);
    text += std::string(text.size() > 1 ? "," : "") + "\"" + key + "\":" + std::to_string(i);
  }
  text += "}";
  const std::string once_text = redacted_both_ways(builtin(), text);
  const auto once = json::parse_json(once_text);
  ASSERT_TRUE(once.ok() && once->is_object());
  ASSERT_EQ(once->get_object().size(), kKeys);
  for (const auto& member : once->get_object()) {
    const std::int64_t i = member.value().as_int64();
    ASSERT_EQ(std::string_view(member.key()), i == 0 ? "[REDACTED]" : "[REDACTED] (" + std::to_string(i + 1) + ")");
  }
  EXPECT_TRUE(redacted_both_ways(builtin(), once_text) == once_text) << "redacting again changed it";
}

// A key whose new name is the name another changed key had before is
// renamed once, and both members stay.
TEST(JsonRedaction, AKeyTakingTheOldNameOfAnotherChangedKeyIsRenamedOnce) {
  const SecretPatterns patterns({"\\(3\\)"}, InvalidPatternReport::Silent);
  const std::string out = redacted_both_ways(
      patterns, R"x({"[REDACTED]":0,"[REDACTED] (2)":1,"AKIAIOSFODNN7EXAMPLE":2,"[REDACTED] (3)":3})x");
  EXPECT_EQ(out,
            R"x({"[REDACTED]":0,"[REDACTED] (2)":1,"[REDACTED] (3)":2,"[REDACTED] [REDACTED]":3})x");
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
