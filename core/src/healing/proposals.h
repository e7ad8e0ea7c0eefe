// Strategy proposals: candidate healing strategies for one blocked call, each
// with the advice text the agent will see, ranked by score. Pure functions of
// their input; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvark::healing {

// The circumstances of one blocked call.
struct HealingContext {
  std::string_view tool;
  std::string_view args;      // the argument text as received
  double error_rate = 0.0;    // share of failed calls in the call history
  std::uint32_t repeat_count = 0;  // the tool's calls in the call history
  bool is_error = false;      // whether the call failed
};

struct StrategyProposal {
  std::string hint;      // the advice, before any mode prefix
  std::string strategy;  // "parameter_tweak", "tool_substitution", "decomposition", "rephrase", "remembered"
  double confidence = 0.0;
  double weight = 0.0;

  double score() const { return confidence - 0.5 * weight; }
};

// Every proposal that applies to `context`, highest score first; proposals
// with equal scores keep the order of the rules that made them. At most two
// proposals share a strategy.
std::vector<StrategyProposal> propose_healing_strategies(const HealingContext& context);

}  // namespace tolvark::healing
