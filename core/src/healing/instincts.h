// Instinct rules: configured advice for a tool under a condition, the first
// source of an injection hint. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvark/config.h"

namespace tolvark::healing {

// What an instinct condition looks at in one blocked call.
struct InstinctInput {
  std::string_view tool;
  std::string_view args;  // the argument text as received
  bool is_error = false;
  std::uint32_t repeat_count = 0;
};

// Whether `rule` applies to the call: its tool is "*" or the call's tool
// exactly, and its condition holds.
bool instinct_applies(const InstinctRuleDef& rule, const InstinctInput& input);

// The applying rule with the highest confidence; an earlier rule keeps a tie.
// Null when no rule applies.
const InstinctRuleDef* winning_instinct(const std::vector<InstinctRuleDef>& rules, const InstinctInput& input);

// "[Instinct] {action} (confidence: {pct}%)", pct being the confidence times
// 100 to the nearest whole number, an exact half to the even neighbour.
std::string instinct_hint(const InstinctRuleDef& rule);

}  // namespace tolvark::healing
