#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "compression/smart_crusher.h"

namespace tolvark::compression {
namespace {

namespace bj = boost::json;

bj::value parse(std::string_view text) {
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : bj::value();
}

bj::array parse_array(std::string_view text) { return parse(text).as_array(); }

// The items of the array `text` as the router hands them on.
ArrayItems items_of(std::string_view text) { return array_items(text, kMaxConsideredItems); }

std::string crushed(std::string_view text, double ratio) {
  auto result = crush_json_content(text, ratio);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : "";
}

// An array of `count` objects {"id": i}; each id is a feature of its own item
// only, and the shared key gives every item one common feature.
std::string numbered_items(int count) {
  bj::array items;
  for (int i = 0; i < count; ++i) items.push_back(bj::object{{"id", i}});
  return json::to_compact(items);
}

std::vector<std::int64_t> ids_of(std::string_view text) {
  std::vector<std::int64_t> ids;
  for (const auto& item : parse_array(text)) ids.push_back(item.at("id").as_int64());
  return ids;
}

TEST(SmartCrusher, ShortArraysAndObjectsComeBackAsGiven) {
  const char* unchanged[] = {
      "[]", " [ ] ", "[ 1 ]", "[{\"b\": 1, \"a\": 2}, null]\n", "{\"b\": [1, 2, 3, 4], \"a\": 1}",
      "{}",
  };
  for (const char* text : unchanged) EXPECT_EQ(crushed(text, 0.3), text);
}

TEST(SmartCrusher, RefusesScalarsAndTextThatIsNotJson) {
  for (const char* text : {"\"word\"", "42", "-1.5", "true", "false", "null", " 7 "}) {
    auto result = crush_json_content(text, 0.3);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error(), "unsupported type for smart crusher") << text;
  }
  for (const char* text : {"", "not json", "[1, 2,]", "[1] [2]", "{\"a\": }"}) {
    auto result = crush_json_content(text, 0.3);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_TRUE(result.error().starts_with("parse error: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("parse error: ").size());
  }
}

// Items are written compactly from their own text: numbers keep the digits
// they were written with, also beyond what a double holds.
TEST(SmartCrusher, SelectionRewritesShortArraysCompactly) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {"[ {\"b\": 1, \"a\": [ true ]} ]", "[{\"a\":[true],\"b\":1}]"},
      {"[ 1.50, \"x y\" ]", "[1.50,\"x y\"]"},
      {"[123456789012345678901234567890, {\"n\": 18446744073709551616, \"m\": -0}]",
       "[123456789012345678901234567890,{\"m\":-0,\"n\":18446744073709551616}]"},
      {"[\"a,]\\\"b\", [1, [2], {\"k\": \"}\"}]]", "[\"a,]\\\"b\",[1,[2],{\"k\":\"}\"}]]"},
  };
  for (const auto& c : cases) {
    auto result = select_representative_items(items_of(c.input), 0.05);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), c.output) << c.input;
  }
}

TEST(SmartCrusher, KeepsTheTargetShareOfItems) {
  struct Case {
    std::size_t considered;
    double ratio;
    std::size_t kept;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {10, 0.3, 3},   {200, 0.3, 60}, {5, 0.05, 1},  {3, 1.0, 3},   {3, 7.5, 3},
      {7, 0.3, 3},    // 2.1 rounds up
      {100, 0.07, 8},  // 0.07 * 100 is 7.000000000000001 in double precision
      {100, 0.29, 29}, // and 0.29 * 100 is 28.999999999999996
      {200, 0.05, 10}, {200, 0.1, 20}, {200, 0.2, 40}, {3, 0.0, 1}, {3, -2.0, 1},
      {3, nan, 1},    {4, inf, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_item_count(c.considered, c.ratio), c.kept)
        << c.considered << " items at " << c.ratio;
  }
}

TEST(SmartCrusher, IdenticalItemsStillFillTheTarget) {
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "{\"a\": 1, \"b\": \"x\"}";
  ten += "]";
  EXPECT_EQ(crushed(ten, 0.3), "[{\"a\":1,\"b\":\"x\"},{\"a\":1,\"b\":\"x\"},{\"a\":1,\"b\":\"x\"}]");
  // Nothing new after the first pick, so ties decide: the lowest indexes.
  EXPECT_EQ(pick_representative_indexes(items_of(ten), 0.3),
            (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SmartCrusher, NeverLooksPastTheFirst200Items) {
  std::string five_hundred = numbered_items(500);
  std::vector<std::int64_t> ids = ids_of(crushed(five_hundred, 0.3));
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_LT(ids.back(), 200);
  // Every item adds exactly one new feature (its id) after the first, so the
  // lowest indexes win each tie.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i));
}

TEST(SmartCrusher, PicksTheItemWithTheMostFeaturesFirst) {
  // Three items at 0.05 keep one: the one with the most features.
  EXPECT_EQ(crushed(R"([{"a":1},{"a":1,"b":2,"c":[null]},{"d":true}])", 0.05),
            R"([{"a":1,"b":2,"c":[null]}])");
  // One long sentence outweighs several short values.
  EXPECT_EQ(crushed(R"([{"t":"x","u":"y","v":"z"},{"t":"one two three four five six seven"},{"t":"q"}])",
                    0.05),
            R"([{"t":"one two three four five six seven"}])");
  // Repeated words count once: five words, two distinct, lose to three.
  EXPECT_EQ(crushed(R"(["go go go go stop", "a b c", "z"])", 0.05), R"(["a b c"])");
}

TEST(SmartCrusher, LaterPicksFavourWhatIsNotCoveredYetAndKeepInputOrder) {
  // Item 3 is the largest and goes first. Item 0 is next in size but adds
  // nothing new; item 1 adds three features (x, p, q) and item 2 one, so the
  // second pick is item 1. Output order is input order, not pick order.
  const char* text = R"([
      {"a":1,"b":2,"c":3},
      {"a":1,"x":"p q"},
      {"y":1},
      {"a":1,"b":2,"c":3,"d":4},
      {"a":1}
  ])";
  EXPECT_EQ(pick_representative_indexes(items_of(text), 0.4), (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(select_representative_items(items_of(text), 0.4).value(),
            R"([{"a":1,"x":"p q"},{"a":1,"b":2,"c":3,"d":4}])");
}

TEST(SmartCrusher, TiesGoToTheLowestIndex) {
  struct Case {
    const char* items;
    double ratio;
    std::vector<std::size_t> picks;
  };
  const Case cases[] = {
      // All three add one feature each.
      {R"([{"a":1},{"b":1},{"c":1}])", 0.3, {0}},
      {R"([{"a":1},{"b":1},{"c":1}])", 1.0, {0, 1, 2}},
      // After item 2 (three features) items 0 and 3 both add one.
      {R"([{"k":"p"},{"k":"q r"},{"k":"q r s"},{"k":"t"}])", 0.5, {2, 0}},
      // Equal first counts: item 1 comes before item 3.
      {R"([1,{"a":1,"b":2},2,{"c":1,"d":2}])", 0.5, {1, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_representative_indexes(items_of(c.items), c.ratio), c.picks) << c.items;
  }
}

TEST(SmartCrusher, FeaturesOfEachKindOfValue) {
  struct Case {
    const char* item;
    FeatureSet features;
  };
  const Case cases[] = {
      {"null", {"null"}},
      {"true", {"bool:true"}},
      {"false", {"bool:false"}},
      {"-12", {"num:-12"}},
      {"18446744073709551615", {"num:18446744073709551615"}},
      {"1.50", {"num:1.5"}},
      {"1e16", {"num:1e16"}},
      {"2.0", {"num:2.0"}},
      {"\"\"", {}},
      {"\"  a\\tb\\n a  \"", {"word:a", "word:b"}},
      // Ideographic space and no-break space separate words; a zero-width
      // space does not.
      {"\"x\u3000y\u00A0z w\u200Bv\"", {"word:x", "word:y", "word:z", "word:w\u200Bv"}},
      {"[]", {"[array]"}},
      {"[1, [1, \"1\"], null]", {"[array]", "num:1", "word:1", "null"}},
      {"{}", {}},
      {R"({"b":{"a":false},"c":"a"})", {"key:b", "key:a", "bool:false", "key:c", "word:a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_features(parse(c.item)), c.features) << c.item;
    EXPECT_EQ(item_features(std::string_view(c.item)), c.features) << c.item;
  }
}

// Of an object's members with equal keys only the last one is in the value
// the reader builds, so only its features count, at any depth; a feature
// that a dropped member shares with a kept one stays.
TEST(SmartCrusher, FeaturesFromTextLeaveOutMembersThatALaterKeyReplaces) {
  const char* const items[] = {
      R"({"a":"x y","a":"z"})",
      R"({"a":"z","b":1,"a":"x y"})",
      R"({"a":{"a":1,"a":2,"c":[3,3]},"b":[{"d":"p","d":"q"}],"a":{"e":"x"}})",
      R"({"a":0,"a":0,"b":0})",
      R"({"a":[0,0],"b":0,"a":1})",
      R"([{"a":{"a":{"a":"deep"}},"a":"top"},{"a":1,"a":{}}])",
      R"({"k":"w","k":"w w","j":{"k":"w","k":"v"}})",
  };
  for (const char* item : items) EXPECT_EQ(item_features(std::string_view(item)), item_features(parse(item))) << item;
  EXPECT_TRUE(item_features(std::string_view("[1,")).empty());
}

TEST(SmartCrusher, DeeplyNestedItemsDoNotExhaustTheStack) {
  bj::value deep = bj::value("leaf");
  for (int i = 0; i < 20000; ++i) {
    bj::array outer;
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(item_features(deep), (FeatureSet{"[array]", "word:leaf"}));
  // Let go of the nesting one level at a time.
  while (deep.is_array() && !deep.get_array().empty()) {
    bj::value inner = std::move(deep.get_array()[0]);
    deep = std::move(inner);
  }
}

TEST(SmartCrusher, CountsOnlyUncoveredFeatures) {
  FeatureSet features{"key:a", "num:1", "word:x"};
  EXPECT_EQ(count_new_features(features, {}), 3u);
  EXPECT_EQ(count_new_features(features, {"num:1", "null"}), 2u);
  EXPECT_EQ(count_new_features({}, {"num:1"}), 0u);
}

// The plain greedy selection: every pick recounts every remaining item's
// features against the covered set and keeps the first highest count.
std::vector<std::size_t> plain_greedy(const bj::array& items, double ratio) {
  std::vector<std::size_t> picks;
  if (items.size() <= 2) {
    for (std::size_t i = 0; i < items.size(); ++i) picks.push_back(i);
    return picks;
  }
  std::size_t n = std::min<std::size_t>(items.size(), 200);
  std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(std::ceil(std::max(ratio * n, 1.0))));
  std::vector<FeatureSet> features;
  for (std::size_t i = 0; i < n; ++i) features.push_back(item_features(items[i]));
  FeatureSet covered;
  std::vector<std::size_t> remaining;
  for (std::size_t i = 0; i < n; ++i) remaining.push_back(i);
  while (picks.size() < k && !remaining.empty()) {
    std::size_t best_at = 0;
    std::size_t best_count = count_new_features(features[remaining[0]], covered);
    for (std::size_t r = 1; r < remaining.size(); ++r) {
      std::size_t count = count_new_features(features[remaining[r]], covered);
      if (count > best_count) {
        best_count = count;
        best_at = r;
      }
    }
    picks.push_back(remaining[best_at]);
    covered.insert(features[remaining[best_at]].begin(), features[remaining[best_at]].end());
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_at));
  }
  return picks;
}

bj::value random_value(std::mt19937& rng, int depth) {
  // Small vocabularies make features overlap and counts tie often.
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
  static const char* const kKeys[] = {"id", "name", "path", "size", "tags", "meta"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  switch (depth > 2 ? pick(4) : pick(6)) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 0;
    case 2:
      return pick(3) == 0 ? bj::value(pick(8) + 0.5) : bj::value(pick(12));
    case 3: {
      std::string text;
      for (int w = pick(5); w > 0; --w) text += std::string(kWords[pick(6)]) + (pick(3) ? " " : "\t");
      return bj::value(text);
    }
    case 4: {
      bj::array array;
      for (int i = pick(4); i > 0; --i) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      bj::object object;
      for (int i = pick(4); i > 0; --i) object[kKeys[pick(6)]] = random_value(rng, depth + 1);
      return object;
    }
  }
}

TEST(SmartCrusher, IndexedSelectionPicksExactlyAsThePlainGreedyForm) {
  std::mt19937 rng(20240611);
  const double ratios[] = {0.05, 0.1, 0.2, 0.3, 0.5, 1.0};
  for (int round = 0; round < 300; ++round) {
    bj::array items;
    std::size_t count = round < 20 ? static_cast<std::size_t>(round) : rng() % 260;
    for (std::size_t i = 0; i < count; ++i) items.push_back(random_value(rng, 0));
    double ratio = ratios[rng() % std::size(ratios)];
    const std::string text = json::to_compact(items);
    ASSERT_EQ(pick_representative_indexes(items_of(text), ratio), plain_greedy(items, ratio))
        << "round " << round << ", " << count << " items at " << ratio << ": "
        << json::to_compact(items);
  }
}

}  // namespace
}  // namespace tolvark::compression
