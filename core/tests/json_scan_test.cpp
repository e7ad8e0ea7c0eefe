/*
 * Checks that scan_json, array_items and for_each_json_event agree with json::parse_json: on a
 * fixed list of edge texts, on valid texts damaged at random, and on the event stream of one
 * object. expect_agrees_with_reader is the shared check. It compares acceptance, the error
 * wording, whether the value is an array, the item count and the first three items. Items are
 * compared after being read again and printed compactly by the writer, so layout differences never
 * count.
 */
#include "compression/json_scan.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace tolvark::compression {
namespace {

// Builds depth opening brackets followed by as many closing ones, e.g. nested(2) is "[[]]"; the
// depths 127 to 129, bare and inside an object, probe the nesting limit from both sides.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Texts at the edges of what the reader takes.
std::vector<std::string> edge_texts() {
  // No expected result is stored; each text only has to get the same answer from the scan and from
  // the reader.
  return {
      "",
      " ",
      "[]",
      " [ 1 , 2 ] \r\n\t",
      "{}",
      "{\"a\":1,\"a\":2}",
      "\"x\"",
      "0",
      "-0",
      "1e400",
      "-1e400",
      "1e-400",
      "[1e308, 1.7976931348623157e308, 1.8e308]",
      "18446744073709551616",
      "123456789012345678901234567890",
      "[1,]",
      "[1] [2]",
      "[1] x",
      "{\"a\" 1}",
      "{\"a\":}",
      "\xEF\xBB\xBF[1]",
      "[\"\xFF\"]",
      "[\"\xC3\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\\ud800\"]",
      "[\"\\udc00\\ud800\"]",
      "[\"\\ud83d\\ude00\"]",
      "[\"a\tb\"]",
      "[\"\\u0000\"]",
      "[\"\\x\"]",
      "/* c */ [1]",
      "[1] // c",
      "nul",
      "[true, false, null]",
      "[tru]",
      "01",
      "1.",
      ".5",
      "[-]",
      nested(128),
      nested(129),
      "{\"a\":" + nested(127) + "}",
      "{\"a\":" + nested(128) + "}",
  };
}

// The scan accepts, refuses and words its refusals exactly as the reader.
void expect_agrees_with_reader(const std::string& text) {
  const JsonScan scan = scan_json(text);
  auto parsed = json::parse_json(text);
  // ASSERT ends the check of this text on disagreement, because every later comparison assumes
  // both sides took the same path.
  ASSERT_EQ(scan.shape != JsonShape::NotJson, parsed.ok()) << text;
  if (!parsed.ok()) {
    // A refusal must carry the reader's exact message, not just any error.
    EXPECT_EQ(scan.error, parsed.error()) << text;
    return;
  }
  EXPECT_TRUE(scan.error.empty());
  EXPECT_EQ(scan.shape == JsonShape::Array, parsed.value().is_array()) << text;
  if (!parsed.value().is_array()) return;
  const boost::json::array& array = parsed.value().get_array();
  // At most three item texts are asked for, but count must still be the full size, e.g. a
  // five-item array gives count 5 and three texts in first.
  const ArrayItems items = array_items(text, 3);
  EXPECT_EQ(items.count, array.size()) << text;
  ASSERT_EQ(items.first.size(), std::min<std::size_t>(3, array.size())) << text;
  for (std::size_t i = 0; i < items.first.size(); ++i) {
    // Each item text must be valid JSON on its own; comparing through to_compact makes " 1 " and
    // "1" equal.
    auto item = json::parse_json(items.first[i]);
    ASSERT_TRUE(item.ok()) << items.first[i];
    EXPECT_EQ(json::to_compact(item.value()), json::to_compact(array[i])) << text;
  }
}

TEST(JsonScan, AgreesWithTheReaderAtTheEdges) {
  for (const std::string& text : edge_texts()) expect_agrees_with_reader(text);
}

// Valid texts with bytes changed, inserted and removed at random.
TEST(JsonScan, AgreesWithTheReaderOnDamagedTexts) {
  // The seeds put escapes, large integers, empty nested containers, and brackets, braces and
  // commas inside strings, so that edits can unbalance them.
  const std::vector<std::string> seeds = {
      R"([{"a": [1, 2.5e3, -0.0], "b": "x\"y\\u00e9"}, null, true, "s t", {"k": {}}])",
      R"({"id": 18446744073709551615, "v": [[], [[]]], "s": "\ud83d\ude00"})",
      R"(["a,]\"b", [1, [2], {"k": "}"}], 1e16, 7])",
  };
  // Bytes are picked one at a time, so the bytes above 0x7F can leave incomplete multi-byte
  // sequences behind.
  const std::string alphabet = "[]{},:\"\\ u0123456789.eE+-tfn\xC3\xA9\xFF\xED";
  // A fixed seed replays the same 4000 rounds on every run, so a failure can be repeated.
  std::mt19937 rng(4301);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // at runs from 0 to size so that an insert can append; replace and erase do nothing when at
      // equals size.
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    // Attaches the damaged text to any failure reported inside the helper.
    SCOPED_TRACE(text);
    expect_agrees_with_reader(text);
  }
}

TEST(JsonScan, EventsAreTheValuesAsTheReaderReadsThem) {
  std::string seen;
  auto record = [&](const JsonEvent& event) {
    // Names are looked up by the kind's integer value, so this list has to follow the order of the
    // kind enumerators.
    static const char* const kNames[] = {"null", "bool", "num", "str", "key", "[", "{", "}"};
    seen += std::string(kNames[static_cast<int>(event.kind)]) + ":" + std::string(event.text) + " ";
  };
  // The key and the string carry escapes; the expected events hold the decoded bytes, such as a
  // real newline.
  ASSERT_TRUE(for_each_json_event(R"({"k\u00e9": [1.50, -0, 1e2, null, true], "s": "a\nb", "o": {}})", record));
  // Numbers as the writer prints what the reader read.
  auto num = [](const char* text) { return "num:" + json::to_compact(json::parse_json(text).value()) + " "; };
  // Nothing appears between true and the next key, so closing an array yields no event; open and
  // null events carry empty text.
  EXPECT_EQ(seen, "{: key:k\xC3\xA9 [: " + num("1.50") + num("-0") + num("1e2") +
                      "null: bool:true key:s str:a\nb key:o {: }: }: ");
  seen.clear();
  // Input that ends inside an array makes the walk return false.
  EXPECT_FALSE(for_each_json_event("[1, 2", record));
}

}  // namespace
}  // namespace tolvark::compression
