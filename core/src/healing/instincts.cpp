#include "healing/instincts.h"

#include <cmath>
#include <type_traits>

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "base/json/reader.h"

namespace tolvark::healing {
namespace {

// ParamExceeds: a numeric member is compared with the threshold; in every
// other case the argument text is searched for the parameter name as a key.
bool param_exceeds(const ParamExceedsCondition& condition, std::string_view args) {
  const auto parsed = json::parse_json(args);
  if (parsed.ok()) {
    if (const auto* object = parsed.value().if_object()) {
      if (const auto* member = object->if_contains(condition.param); member && member->is_number()) {
        return member->to_number<double>() > condition.threshold;
      }
    }
  }
  const std::string& name = condition.param;
  return args.find("\"" + name + "\":") != std::string_view::npos ||
         args.find(name + ":") != std::string_view::npos || args.find(name + "=") != std::string_view::npos;
}

// `value` rounded to the nearest whole number, an exact half to the even one.
double round_half_even(double value) {
  const double below = std::floor(value);
  const double fraction = value - below;  // exact for every finite double
  if (fraction < 0.5) return below;
  if (fraction > 0.5) return below + 1.0;
  return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

}  // namespace

bool instinct_applies(const InstinctRuleDef& rule, const InstinctInput& input) {
  if (rule.tool != "*" && rule.tool != input.tool) return false;
  return std::visit(
      [&input](const auto& condition) {
        using C = std::decay_t<decltype(condition)>;
        if constexpr (std::is_same_v<C, AlwaysCondition>) {
          return true;
        } else if constexpr (std::is_same_v<C, OnErrorCondition>) {
          return input.is_error;
        } else if constexpr (std::is_same_v<C, OnRepeatCondition>) {
          return input.repeat_count >= condition.min_repeats;
        } else {
          return param_exceeds(condition, input.args);
        }
      },
      rule.condition);
}

const InstinctRuleDef* winning_instinct(const std::vector<InstinctRuleDef>& rules, const InstinctInput& input) {
  const InstinctRuleDef* winner = nullptr;
  for (const InstinctRuleDef& rule : rules) {
    if (!instinct_applies(rule, input)) continue;
    if (!winner || rule.confidence > winner->confidence) winner = &rule;
  }
  return winner;
}

std::string instinct_hint(const InstinctRuleDef& rule) {
  double percent = round_half_even(rule.confidence * 100.0);
  if (percent == 0.0) percent = 0.0;  // no "-0"
  return fmt::format("[Instinct] {} (confidence: {:.0f}%)", rule.action, percent);
}

}  // namespace tolvark::healing
