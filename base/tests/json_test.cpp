/*
 * Tests the reader, the writer and decode_escape, mostly by round trip: a text is parsed with
 * parse_json and written back with to_compact, so each expected string shows both what the reader
 * accepts and how the writer lays it out. Escape decoding is checked against the reader itself
 * rather than against fixed answers. Writer functions that append to a string are called directly.
 * Refusals are checked only through ok(), plus a non-empty error() for one case.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/json/escapes.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace tolvark::json {
namespace {

// On a failed parse this returns "<error>", so the caller's comparison fails too, while the
// expectation above has already printed the reader's message.
std::string round_trip(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? to_compact(*value) : "<error>";
}

// decode_escape reads an escape as the reader reads it inside a string, and
// refuses what the reader refuses.
TEST(JsonEscapes, DecodeAsTheReaderDoes) {
  const char* escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041",
                           "\\u00e9", "\\u20AC", "\\uD83D\\uDE00", "\\ud83d\\ude00", "\\uD83D", "\\uDE00",
                           "\\uD83D\\u0041", "\\u12G4", "\\u12", "\\x", "\\"};
  // Each escape sits at offset 2 between "ab" and "zz": a returned length of escape.size() shows
  // the decoder stopped at the escape's own end. decoded starts as "kept" to show that the decoder
  // appends, and that it leaves the string untouched when it refuses.
  for (std::string escape : escapes) {
    std::string decoded = "kept";
    const std::size_t length = decode_escape("ab" + escape + "zz", 2, decoded);
    auto read = parse_json("\"" + escape + "\"");
    // The reader is the reference here: wherever it accepts the same escape inside a string, the
    // length and the bytes must match, and wherever it refuses, the decoder must refuse too.
    if (read.ok()) {
      EXPECT_EQ(length, escape.size()) << escape;
      EXPECT_EQ(decoded, "kept" + std::string(read->as_string())) << escape;
    } else {
      EXPECT_EQ(length, 0u) << escape;
      EXPECT_EQ(decoded, "kept") << escape;
    }
  }
  std::string out;
  EXPECT_EQ(decode_escape("x\\n", 0, out), 0u);  // not at a backslash
  EXPECT_EQ(decode_escape("\\u00", 0, out), 0u);  // cut short
  // Neither refusal above appended anything.
  EXPECT_EQ(out, "");
}

struct NumberCase {
  const char* input;
  const char* output;
};

TEST(JsonWriter, NumberLayout) {
  // Integers within the 64-bit ranges keep their digits. A double always gets a fraction or an
  // exponent: plain from 1e-5 up to below 1e16, exponent form outside that range. So "1e-5" gives
  // "0.00001" but "1e-6" stays "1e-6", and "1e15" gives "1000000000000000.0" but "1e16" stays
  // "1e16".
  const NumberCase cases[] = {
      {"0", "0"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e2", "100.0"},
      {"100.0", "100.0"},
      {"1.0", "1.0"},
      {"1.50", "1.5"},
      {"0.1", "0.1"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"1e-5", "0.00001"},
      {"1.5e-5", "0.000015"},
      {"1e-6", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998", "9999999999999998"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"1.25e16", "1.25e16"},
      {"123456.789", "123456.789"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      // Beyond u64: a float, written shortest.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"1e-400", "0.0"},
      // Correct rounding of a long mantissa.
      {"0.30000000000000004", "0.30000000000000004"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(c.input), c.output) << c.input;
  }
}

TEST(JsonWriter, DoublesOutsideParsing) {
  std::string out;
  // Non-finite doubles come out as null. Each call appends, so the four calls build one string.
  write_double(std::numeric_limits<double>::infinity(), out);
  out += ' ';
  write_double(std::numeric_limits<double>::quiet_NaN(), out);
  out += ' ';
  write_double(1.0, out);
  out += ' ';
  write_double(-2.5e-9, out);
  EXPECT_EQ(out, "null null 1.0 -2.5e-9");
}

TEST(JsonWriter, StringEscapes) {
  const NumberCase cases[] = {
      {R"("a\"b\\c")", R"("a\"b\\c")"},
      {R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {R"("\/ \u0041")", R"("/ A")"},
      {"\"\xC3\xA9 raw\"", "\"\xC3\xA9 raw\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(c.input), c.output) << c.input;
  }
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotRefused) {
  std::string out;
  // Each bad sequence becomes one U+FFFD: the lone 0xFF, the three-byte lead cut after two bytes,
  // and the lead byte left at the end.
  write_string("a\xFF" "b\xE2\x82" "c\xC3", out);
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\"");
}

TEST(JsonWriter, SortsKeysAtEveryDepth) {
  // Keys sort by bytes at every level: "" comes first, "B" comes before "a", and "é" (lead byte
  // C3) comes after every ASCII key.
  EXPECT_EQ(round_trip(R"({"b": 1, "a": [3, {"d": 1, "c": 2}], "B": null, "\u00e9": 0, "ab": 1, "": 2})"),
            "{\"\":2,\"B\":null,\"a\":[3,{\"c\":2,\"d\":1}],\"ab\":1,\"b\":1,\"\xC3\xA9\":0}");
}

TEST(JsonWriter, PrettyForm) {
  auto value = parse_json(R"({"z": {}, "a": [1, {"k": "v"}, []], "m": {"x": true}})");
  ASSERT_TRUE(value.ok());
  // Each level is indented two more spaces, and ": " follows each key. Empty containers stay on
  // one line.
  EXPECT_EQ(to_pretty(*value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"x\": true\n"
            "  },\n"
            "  \"z\": {}\n"
            "}");
  EXPECT_EQ(to_pretty(boost::json::array()), "[]");
}

TEST(JsonReader, LastDuplicateKeyWins) {
  // Only one "a" is left, holding the later value.
  EXPECT_EQ(round_trip(R"({"a": 1, "b": 0, "a": 2})"), R"({"a":2,"b":0})");
}

TEST(JsonReader, AcceptsScalarsAndJsonWhiteSpace) {
  EXPECT_EQ(round_trip(" \t\r\n[1, 2]\n "), "[1,2]");
  EXPECT_EQ(round_trip("\"x\""), "\"x\"");
  EXPECT_EQ(round_trip("null"), "null");
  EXPECT_EQ(round_trip("true"), "true");
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue) {
  const char* cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",      // byte-order mark
      "{\"a\":1} word",       // trailing text
      "[1] [2]",
      "[1,]",
      "{\"a\":1,}",
      "// c\n{}",
      "1e400",
      "-1e400",
      "[1E309]",
      "{'a': 1}",
      "\"\xFF\"",             // invalid UTF-8
      "\"a\nb\"",             // raw control character in a string
      "\xC2\xA0{}",           // no-break space is not JSON white space
      "NaN",
      "01",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_json(text).ok()) << text;
  }
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit is 128 nested levels. Objects count toward the same depth as arrays.
TEST(JsonReader, DepthLimit) {
  EXPECT_TRUE(parse_json(nested_arrays(128)).ok());
  EXPECT_FALSE(parse_json(nested_arrays(129)).ok());
  EXPECT_FALSE(parse_json(nested_arrays(100000)).ok());
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse_json(objects).ok());
}

TEST(JsonReader, ErrorCarriesMessage) {
  auto result = parse_json("{");
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace tolvark::json
