// A tool's healing records grouped by strategy, and the strategy they rate
// best. Pure functions of their input; safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvark/healing_memory.h"

namespace tolvark::healing {

// Records of one strategy among a tool's records.
struct StrategyTally {
  std::string strategy;
  std::uint64_t records = 0;
  std::uint64_t successes = 0;
  double highest_weight = 0.0;  // the largest weight of its records
};

// The records grouped by strategy, in the order of each strategy's first
// record. `weight` gives each record its weight; without it every weight is 0.
std::vector<StrategyTally> tally_by_strategy(const HealingMemory::Attempts& attempts,
                                             const std::function<double(const HealingAttempt&)>& weight = {});

// The strategy with the highest success rate, also when that rate is 0; the
// first one in `tallies` wins a tie. Nullopt only when `tallies` is empty.
std::optional<std::pair<std::string, double>> best_rated_strategy(const std::vector<StrategyTally>& tallies);

}  // namespace tolvark::healing
