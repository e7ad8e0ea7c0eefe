// Healing memory: per tool, which healing strategy was suggested and whether
// the agent's next call of that tool went through, plus the suggestions that
// are still waiting for their outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.h"

namespace tolvark::healing {

// Records kept per tool; the oldest goes first.
inline constexpr std::size_t kAttemptsPerTool = 50;

// One remembered outcome of a suggested strategy.
struct HealingAttempt {
  std::string tool;
  // "parameter_tweak", "tool_substitution", "decomposition", "rephrase",
  // "remembered" or "instinct".
  std::string strategy;
  std::optional<std::string> args_hash;  // 64 hexadecimal digits
  std::optional<std::string> error;      // the failed call's output
  std::chrono::steady_clock::time_point recorded_at;
  bool success = false;
};

// A strategy suggested for a tool whose outcome is not known yet.
struct PendingSuggestion {
  std::string tool;
  std::string strategy;
};

// One tool's learning figures.
struct ToolLearningStats {
  std::string tool_name;
  std::uint64_t total_attempts = 0;
  std::uint64_t successes = 0;
  double success_rate = 0.0;
  std::optional<std::string> best_strategy;  // highest success rate
};

// Thread-safe: the attempts and the pending suggestions each sit behind their
// own mutex, held for one operation; no operation holds both.
class HealingMemory {
 public:
  using Attempts = std::deque<HealingAttempt>;

  HealingMemory() = default;
  HealingMemory(const HealingMemory&) = delete;
  HealingMemory& operator=(const HealingMemory&) = delete;

  // Appends `attempt` to its tool's records; past kAttemptsPerTool the
  // oldest record is dropped.
  void record_attempt(HealingAttempt attempt);

  // Remembers `strategy` as the pending suggestion for `tool`, replacing any
  // earlier one for that tool.
  void set_pending(std::string_view tool, std::string_view strategy);

  // Every pending suggestion, in no particular order; none remain afterwards.
  std::vector<PendingSuggestion> drain_pending_suggestions();

  // Calls `visit` with the records of `tool`, oldest first, while holding the
  // attempts lock, and returns true; returns false without calling it when
  // the tool has no records. `visit` must not call back into the memory.
  bool visit_attempts(std::string_view tool, const std::function<void(const Attempts&)>& visit) const;

  // One entry per tool that has records, in no particular order.
  std::vector<ToolLearningStats> healing_memory_stats() const;

 private:
  mutable std::mutex attempts_mutex_;
  StringMap<Attempts> attempts_;  // guarded by attempts_mutex_
  mutable std::mutex pending_mutex_;
  StringMap<std::string> pending_;  // guarded by pending_mutex_
};

}  // namespace tolvark::healing
