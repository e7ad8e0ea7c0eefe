/*
 * Keeps a per-tool history of healing attempts and a per-tool pending strategy suggestion. Each
 * sits behind its own mutex, so recording attempts and setting suggestions never wait on each
 * other.
 */
#include "tolvark/healing_memory.h"

#include <utility>

#include "healing/strategy_tally.h"

namespace tolvark::healing {

void HealingMemory::record_attempt(HealingAttempt attempt) {
  std::lock_guard lock(attempts_mutex_);
  auto it = attempts_.find(attempt.tool);
  if (it == attempts_.end()) it = attempts_.emplace(attempt.tool, Attempts{}).first;
  it->second.push_back(std::move(attempt));
  // Each tool keeps at most kAttemptsPerTool attempts, and the oldest one is dropped once a new
  // one passes the limit.
  if (it->second.size() > kAttemptsPerTool) it->second.pop_front();
}

void HealingMemory::set_pending(std::string_view tool, std::string_view strategy) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(tool);
  if (it == pending_.end()) {
    pending_.emplace(std::string(tool), std::string(strategy));
  } else {
    // A later suggestion for the same tool replaces the earlier one.
    it->second.assign(strategy);
  }
}

std::vector<PendingSuggestion> HealingMemory::drain_pending_suggestions() {
  StringMap<std::string> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping under the lock empties the pending map and lets the copy below run without holding
    // the lock.
    taken.swap(pending_);
  }
  std::vector<PendingSuggestion> out;
  out.reserve(taken.size());
  for (auto& [tool, strategy] : taken) out.push_back({tool, std::move(strategy)});
  return out;
}

bool HealingMemory::visit_attempts(std::string_view tool, const std::function<void(const Attempts&)>& visit) const {
  std::lock_guard lock(attempts_mutex_);
  auto it = attempts_.find(tool);
  // An unknown tool or an empty history skips the visitor and returns false.
  if (it == attempts_.end() || it->second.empty()) return false;
  // The visitor runs while attempts_mutex_ is held, so it must not call any method here that takes
  // that same lock.
  visit(it->second);
  return true;
}

std::vector<ToolLearningStats> HealingMemory::healing_memory_stats() const {
  std::lock_guard lock(attempts_mutex_);
  std::vector<ToolLearningStats> out;
  out.reserve(attempts_.size());
  for (const auto& [tool, attempts] : attempts_) {
    if (attempts.empty()) continue;
    ToolLearningStats stats;
    stats.tool_name = tool;
    stats.total_attempts = attempts.size();
    stats.successes = static_cast<std::uint64_t>(
        std::count_if(attempts.begin(), attempts.end(), [](const HealingAttempt& a) { return a.success; }));
    // Empty histories are skipped above, so total_attempts is never zero here.
    stats.success_rate = static_cast<double>(stats.successes) / static_cast<double>(stats.total_attempts);
    if (auto best = best_rated_strategy(tally_by_strategy(attempts))) stats.best_strategy = best->first;
    out.push_back(std::move(stats));
  }
  return out;
}

}  // namespace tolvark::healing
