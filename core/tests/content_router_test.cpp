/*
 * Checks how the content router sorts texts into JSON array, JSON object, code, log or plain text,
 * how it splits a JSON array into top-level items, and the lower-case name of each kind. The table
 * cases pin the edges of each heuristic rather than typical inputs.
 */
#include "compression/content_router.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tolvark::compression {

// gtest finds this PrintTo by argument-dependent lookup, so a failed comparison on ContentKind
// shows the kind's name.
void PrintTo(ContentKind kind, std::ostream* out) { *out << name(kind); }

namespace {

TEST(ContentRouter, ClassesTextsByJsonThenFirstLines) {
  struct Case {
    std::string text;
    ContentKind kind;
  };
  // Whitespace around JSON is skipped, any JSON scalar counts as JsonObject, and malformed JSON
  // such as "[1, 2" falls back to Text. A single line stays Text whatever it holds. A code word on
  // the sixth line does not count, but one on the second line does. Lines ending in "\r\n"
  // classify like those ending in "\n".
  const std::vector<Case> cases = {
      {"[1, 2]", ContentKind::JsonArray},
      {"[]", ContentKind::JsonArray},
      {" \n\t[{\"a\": 1}]\r\n", ContentKind::JsonArray},
      {"{\"a\": [1]}", ContentKind::JsonObject},
      {"\"let x = 1\\nif y\"", ContentKind::JsonObject},
      {"\"let x = 1\nif y\"", ContentKind::Code},  // a raw line feed: not a JSON string
      {"42", ContentKind::JsonObject},
      {"true", ContentKind::JsonObject},
      {"false", ContentKind::JsonObject},
      {"null", ContentKind::JsonObject},
      {"[1, 2", ContentKind::Text},
      {"", ContentKind::Text},
      {"let x = 1; if (y) return T - 2024: [ERROR]", ContentKind::Text},
      {"let x = 1\n", ContentKind::Text},
      {"whatever the first line says\nlet x = 5", ContentKind::Code},
      {"nothing here\nonly if this", ContentKind::Code},
      {"a\nb\nc\nd\ne\nlet x = 1", ContentKind::Text},
      {"def\nfoo", ContentKind::Text},  // joined by a line feed, so no "def "
      {"The cat sat\non the mat", ContentKind::Log},
      {"a\nb\nc\nd\ne\nThe end", ContentKind::Text},
      {"alpha - beta\ngamma: delta", ContentKind::Log},
      {"alpha - beta\ngamma delta", ContentKind::Text},
      {"alpha beta\ngamma delta", ContentKind::Text},
      {"started at 2025-01-01\nok", ContentKind::Log},
      {"started at 1999\nbuild 202", ContentKind::Log},
      {"level [WARN] disk\nok", ContentKind::Log},
      {"debug: lower case marker\nok", ContentKind::Text},
      {"alpha - beta\r\ngamma: delta\r\n", ContentKind::Log},
      {"x\r\nlet y = 1\r\n", ContentKind::Code},
  };
  // Streaming the input makes each failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(detect_content_kind(c.text), c.kind) << c.text;
}

TEST(ContentRouter, HandsOnTheArrayItemsOnly) {
  // With a limit of 2, count still reaches all three top-level items while first keeps views of
  // only two; the bracket and comma inside the quoted "]," and the nested array do not split
  // items.
  const DetectedContent array = detect_content(" [1, {\"b\": [2, \"],\"]} ,\"x\" ]", 2);
  EXPECT_EQ(array.kind, ContentKind::JsonArray);
  EXPECT_EQ(array.items.count, 3u);
  EXPECT_EQ(array.items.first, (std::vector<std::string_view>{"1", "{\"b\": [2, \"],\"]}"}));

  const DetectedContent object = detect_content("{\"a\": [1]}", 2);
  EXPECT_EQ(object.kind, ContentKind::JsonObject);
  // An object carries no items, even when it holds an array value.
  EXPECT_EQ(object.items.count, 0u);
  EXPECT_TRUE(object.items.first.empty());
  EXPECT_EQ(detect_content("[1, 2", 2).kind, ContentKind::Text);
  EXPECT_TRUE(detect_content("[1, 2", 2).items.first.empty());
}

TEST(ContentRouter, KindNames) {
  EXPECT_EQ(name(ContentKind::JsonArray), "json_array");
  EXPECT_EQ(name(ContentKind::JsonObject), "json_object");
  EXPECT_EQ(name(ContentKind::Code), "code");
  EXPECT_EQ(name(ContentKind::Log), "log");
  EXPECT_EQ(name(ContentKind::Text), "text");
  EXPECT_EQ(name(ContentKind::Unknown), "unknown");
}

}  // namespace
}  // namespace tolvark::compression
