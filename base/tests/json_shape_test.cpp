// measure_json against the tree the reader builds: the same count of values
// and keys and the same depth, for written and hand-spaced texts, without a
// tree.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "base/json/reader.h"
#include "base/json/shape.h"
#include "base/json/writer.h"

namespace tolvark::json {
namespace {

namespace bj = boost::json;

// The shape as the tree has it.
JsonShape tree_shape(const bj::value& value, std::size_t depth = 0) {
  JsonShape shape{1, depth};
  auto add = [&shape](JsonShape inner) {
    shape.items += inner.items;
    shape.depth = std::max(shape.depth, inner.depth);
  };
  if (const bj::array* array = value.if_array()) {
    shape.depth = depth + 1;
    for (const bj::value& item : *array) add(tree_shape(item, depth + 1));
  } else if (const bj::object* object = value.if_object()) {
    shape.depth = depth + 1;
    for (const auto& member : *object) {
      ++shape.items;
      add(tree_shape(member.value(), depth + 1));
    }
  }
  return shape;
}

// Strings that end in backslashes and hold quotes are where a scan that
// looks for the closing quote goes wrong.
const char* const kStrings[] = {"", "a", "\\", "\\\\", "\"", "a\\\"b", "\\\"", "x\n\"\\", "[{,:}]", "é\x01"};

bj::value random_value(std::mt19937& random, int depth) {
  int kind = static_cast<int>(random() % (depth > 6 ? 5 : 7));
  switch (kind) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return static_cast<std::int64_t>(random()) - (1LL << 31);
    case 3: return static_cast<double>(random()) / 7.0e3;
    case 4: return kStrings[random() % std::size(kStrings)];
    case 5: {
      bj::array array;
      for (int i = static_cast<int>(random() % 5); i > 0; --i) array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      bj::object object;
      for (int i = static_cast<int>(random() % 5); i > 0; --i) {
        object[std::string(kStrings[random() % std::size(kStrings)]) + std::to_string(i)] =
            random_value(random, depth + 1);
      }
      return object;
    }
  }
}

TEST(JsonShape, CountsWhatTheReaderBuilds) {
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    bj::value value = random_value(random, 0);
    std::string compact = to_compact(value);
    std::string pretty = to_pretty(value);
    for (const std::string& text : {compact, pretty, " \r\n\t" + compact + "\n "}) {
      auto parsed = parse_json(text);
      ASSERT_TRUE(parsed.ok()) << text;
      JsonShape expected = tree_shape(parsed.value());
      JsonShape measured = measure_json(text);
      ASSERT_EQ(measured.items, expected.items) << text;
      ASSERT_EQ(measured.depth, expected.depth) << text;
    }
  }
}

TEST(JsonShape, CasesByHand) {
  struct Case {
    std::string text;
    std::size_t items;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"17", 1, 0},
      {"-1.5e+3", 1, 0},
      {"true", 1, 0},
      {R"("a\\")", 1, 0},
      {R"(["a\\\"]", 1])", 3, 1},
      {R"({"k":[1,2,{"x":null}]})", 8, 3},
      {"[1,1,1,1,1]", 6, 1},
      {"{}", 1, 1},
      {std::string(128, '[') + std::string(128, ']'), 128, 128},
      // Not JSON: counted as the bytes look, never above their number.
      {"\"open", 1, 0},
      {"]]]", 0, 0},
      {"[[[", 3, 3},
  };
  for (const Case& c : cases) {
    JsonShape shape = measure_json(c.text);
    EXPECT_EQ(shape.items, c.items) << c.text;
    EXPECT_EQ(shape.depth, c.depth) << c.text;
  }
}

TEST(JsonShape, DenseArrayCountsEveryItem) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += i == 0 ? "0" : ",0";
  text += "]";
  EXPECT_EQ(measure_json(text).items, 100001u);
}

}  // namespace
}  // namespace tolvark::json
