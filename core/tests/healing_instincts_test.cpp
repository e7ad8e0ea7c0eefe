/*
 * Checks when an instinct rule applies to a tool call, which applying rule wins by confidence, and
 * how the hint text shows that confidence as a whole percent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "healing/instincts.h"

namespace tolvark::healing {
namespace {

InstinctRuleDef rule(std::string tool, InstinctCondition condition, double confidence = 0.8,
                     std::string action = "do it") {
  // The aggregate order is tool, condition, action and confidence, which differs from this
  // helper's parameter order.
  return {std::move(tool), std::move(condition), std::move(action), confidence};
}

TEST(Instincts, ConditionTable) {
  const InstinctRuleDef limit_over_100 = rule("*", ParamExceedsCondition{"limit", 100});
  struct Case {
    const char* name;
    InstinctRuleDef rule;
    InstinctInput input;
    bool applies;
  };
  // Each input is a tool name, argument text, error flag and repeat count. The tool "*" matches
  // any name; other names must match exactly, with case. OnRepeat applies from its count up.
  // ParamExceeds needs a number strictly above the bound, so 100 fails and 100.5 passes. For a
  // string value or array arguments, the quoted key followed directly by a colon is enough, as is
  // non-JSON text holding "limit=" or "limit:". A space before the colon hides the key.
  const Case cases[] = {
      {"always", rule("*", AlwaysCondition{}), {"grep", "{}", false, 0}, true},
      {"tool must match exactly", rule("Grep", AlwaysCondition{}), {"grep", "{}", false, 0}, false},
      {"named tool", rule("grep", AlwaysCondition{}), {"grep", "{}", false, 0}, true},
      {"on error without error", rule("*", OnErrorCondition{}), {"grep", "{}", false, 9}, false},
      {"on error with error", rule("*", OnErrorCondition{}), {"grep", "{}", true, 0}, true},
      {"repeat below", rule("*", OnRepeatCondition{3}), {"grep", "{}", false, 2}, false},
      {"repeat at", rule("*", OnRepeatCondition{3}), {"grep", "{}", false, 3}, true},
      {"param above", limit_over_100, {"grep", R"({"limit":150})", false, 0}, true},
      {"param equal", limit_over_100, {"grep", R"({"limit":100})", false, 0}, false},
      {"param fraction above", limit_over_100, {"grep", R"({"limit":100.5})", false, 0}, true},
      {"param negative", limit_over_100, {"grep", R"({"limit":-150})", false, 0}, false},
      {"param as text finds quoted key", limit_over_100, {"grep", R"({"limit":"5"})", false, 0}, true},
      {"param missing", limit_over_100, {"grep", R"({"count":500})", false, 0}, false},
      {"not JSON with name=", limit_over_100, {"grep", "limit=5", false, 0}, true},
      {"not JSON with name:", limit_over_100, {"grep", "limit: 5", false, 0}, true},
      {"not JSON without the name", limit_over_100, {"grep", "size=5", false, 0}, false},
      {"array mentioning the key", limit_over_100, {"grep", R"([{"limit":1}])", false, 0}, true},
      {"spaced key is not found", limit_over_100, {"grep", R"(["limit" : 1])", false, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instinct_applies(c.rule, c.input), c.applies) << c.name;
  }
}

// Only a strictly higher confidence replaces the current winner, so among equal rules the first in
// the list wins.
TEST(Instincts, HighestConfidenceWinsAndTiesKeepTheFirst) {
  const InstinctInput input{"grep", "{}", false, 0};
  std::vector<InstinctRuleDef> rules = {rule("*", AlwaysCondition{}, 0.8, "first"),
                                        rule("*", AlwaysCondition{}, 0.8, "second")};
  EXPECT_EQ(winning_instinct(rules, input)->action, "first");
  rules[1].confidence = 0.9;
  EXPECT_EQ(winning_instinct(rules, input)->action, "second");
  // A rule that does not apply is ignored whatever its confidence.
  rules.push_back(rule("*", OnErrorCondition{}, 1.0, "not applying"));
  EXPECT_EQ(winning_instinct(rules, input)->action, "second");
  // nullptr means no rule applies.
  EXPECT_EQ(winning_instinct({rule("ls", AlwaysCondition{})}, input), nullptr);
}

TEST(Instincts, HintPercentRoundsHalfToEven) {
  // Confidence times 100 is rounded half to even: 0.125 gives 12 while 0.015 gives 2. -0.004 gives
  // "0" with no minus sign, and 2.5 gives 250, unclamped.
  const std::pair<double, const char*> cases[] = {
      {0.85, "85"}, {0.8, "80"}, {0.125, "12"}, {0.135, "14"}, {0.005, "0"}, {0.015, "2"},
      {1.0, "100"}, {0.999, "100"}, {-0.3, "-30"}, {-0.004, "0"}, {2.5, "250"},
  };
  for (const auto& [confidence, percent] : cases) {
    EXPECT_EQ(instinct_hint(rule("*", AlwaysCondition{}, confidence, "Use rg.")),
              std::string("[Instinct] Use rg. (confidence: ") + percent + "%)")
        << confidence;
  }
}

}  // namespace
}  // namespace tolvark::healing
