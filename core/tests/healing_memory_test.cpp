/*
 * Checks the per-tool healing memory. It keeps a bounded history of attempts per tool and one
 * pending suggestion per tool, which a drain hands out and clears. It also gives per-tool
 * statistics that name the best strategy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tolvark/healing_memory.h"

namespace tolvark::healing {
namespace {

HealingAttempt attempt(const std::string& tool, const std::string& strategy, bool success) {
  // Both optional fields are left empty; only tool, strategy and success matter to these tests.
  return {tool, strategy, std::nullopt, std::nullopt, std::chrono::steady_clock::now(), success};
}

TEST(HealingMemory, KeepsTheLatestFiftyRecordsPerTool) {
  HealingMemory memory;
  // 51 attempts on one tool pass the cap of kAttemptsPerTool, 50 per the test name, so the oldest,
  // "s0", is dropped.
  for (int i = 0; i < 51; ++i) memory.record_attempt(attempt("grep", "s" + std::to_string(i), false));
  memory.record_attempt(attempt("ls", "rephrase", true));
  // visit_attempts hands the records to the callback and returns whether the tool had any.
  bool visited = memory.visit_attempts("grep", [](const HealingMemory::Attempts& records) {
    ASSERT_EQ(records.size(), kAttemptsPerTool);
    EXPECT_EQ(records.front().strategy, "s1");
    EXPECT_EQ(records.back().strategy, "s50");
  });
  EXPECT_TRUE(visited);
  // For an unknown tool the callback must not run.
  EXPECT_FALSE(memory.visit_attempts("cat", [](const HealingMemory::Attempts&) { FAIL(); }));
}

TEST(HealingMemory, LaterPendingSuggestionReplacesEarlierAndDrainEmpties) {
  HealingMemory memory;
  memory.set_pending("grep", "rephrase");
  memory.set_pending("ls", "instinct");
  // A second suggestion for grep replaces the first rather than adding to it.
  memory.set_pending("grep", "decomposition");
  auto pending = memory.drain_pending_suggestions();
  // The drain order is not fixed, so the test sorts by tool.
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.tool < b.tool; });
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].tool, "grep");
  EXPECT_EQ(pending[0].strategy, "decomposition");
  EXPECT_EQ(pending[1].tool, "ls");
  EXPECT_EQ(pending[1].strategy, "instinct");
  // Draining empties the pending set.
  EXPECT_TRUE(memory.drain_pending_suggestions().empty());
}

TEST(HealingMemory, StatsPerToolWithBestStrategy) {
  HealingMemory memory;
  EXPECT_TRUE(memory.healing_memory_stats().empty());
  // rephrase 1/3, decomposition 2/2, instinct 0/1.
  for (bool ok : {false, true, false}) memory.record_attempt(attempt("grep", "rephrase", ok));
  for (bool ok : {true, true}) memory.record_attempt(attempt("grep", "decomposition", ok));
  memory.record_attempt(attempt("grep", "instinct", false));
  memory.record_attempt(attempt("ls", "rephrase", false));

  // grep has 6 attempts and 3 successes, a rate of 0.5. Decomposition at 2 of 2 is best, ahead of
  // rephrase at 1 of 3 and instinct at 0 of 1.
  auto stats = memory.healing_memory_stats();
  std::sort(stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.tool_name < b.tool_name; });
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].tool_name, "grep");
  EXPECT_EQ(stats[0].total_attempts, 6u);
  EXPECT_EQ(stats[0].successes, 3u);
  EXPECT_DOUBLE_EQ(stats[0].success_rate, 0.5);
  EXPECT_EQ(stats[0].best_strategy, std::optional<std::string>("decomposition"));
  // Only failures: the best strategy still exists, at rate 0.
  EXPECT_EQ(stats[1].tool_name, "ls");
  // The exact 0.0 holds because no success was recorded for ls.
  EXPECT_EQ(stats[1].success_rate, 0.0);
  EXPECT_EQ(stats[1].best_strategy, std::optional<std::string>("rephrase"));
}

}  // namespace
}  // namespace tolvark::healing
