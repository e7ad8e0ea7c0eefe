/*
 * Groups a tool's healing records by strategy and picks the best success rate; best_rated_strategy
 * relies on tally_by_strategy giving each entry at least one record.
 */
#include "healing/strategy_tally.h"

#include <algorithm>

namespace tolvark::healing {

std::vector<StrategyTally> tally_by_strategy(const HealingMemory::Attempts& attempts,
                                             const std::function<double(const HealingAttempt&)>& weight) {
  std::vector<StrategyTally> tallies;
  for (const HealingAttempt& attempt : attempts) {
    auto it = std::find_if(tallies.begin(), tallies.end(),
                           [&](const StrategyTally& t) { return t.strategy == attempt.strategy; });
    if (it == tallies.end()) {
      tallies.push_back({attempt.strategy, 0, 0});
      it = std::prev(tallies.end());
    }
    it->records += 1;
    if (attempt.success) it->successes += 1;
    // highest_weight starts at 0, so it stays 0 when every weight is negative or no weight
    // function is given.
    if (weight) it->highest_weight = std::max(it->highest_weight, weight(attempt));
  }
  return tallies;
}

std::optional<std::pair<std::string, double>> best_rated_strategy(const std::vector<StrategyTally>& tallies) {
  std::optional<std::pair<std::string, double>> best;
  for (const StrategyTally& tally : tallies) {
    const double rate = static_cast<double>(tally.successes) / static_cast<double>(tally.records);
    // Strict comparison keeps the earlier tally on a tie: A with 1 of 2 and B with 2 of 4 both
    // rate 0.5, and A is returned.
    if (!best || rate > best->second) best = std::make_pair(tally.strategy, rate);
  }
  return best;
}

}  // namespace tolvark::healing
