#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "telemetry/savings_ledger.h"

namespace tolvark::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Call {
  std::string tool;
  std::uint64_t original;
  std::uint64_t compressed;
  bool blocked;
  bool is_error;
};

void record_all(SavingsLedger& ledger, const std::vector<Call>& calls) {
  for (const Call& c : calls) ledger.record_savings(c.tool, c.original, c.compressed, c.blocked, c.is_error);
}

const ToolSavings* row_of(const SavingsSummary& summary, const std::string& tool) {
  for (const auto& row : summary.per_tool) {
    if (row.tool == tool) return &row;
  }
  return nullptr;
}

TEST(SavingsLedger, FreshLedgerIsAllZero) {
  const auto start = Clock::now();
  SavingsLedger ledger(start);
  const SavingsTotals totals = ledger.savings_totals();
  EXPECT_EQ(totals.total_compression_savings + totals.total_loop_savings + totals.total_calls_blocked +
                totals.total_original_tokens + totals.total_compressed_tokens,
            0u);
  const SavingsSummary summary = ledger.savings_summary(start);
  EXPECT_EQ(summary.total_calls, 0u);
  EXPECT_EQ(summary.total_tokens_processed, 0u);
  EXPECT_EQ(summary.total_tokens_saved, 0u);
  EXPECT_EQ(summary.savings_ratio, 0.0);
  EXPECT_EQ(summary.compression_ratio, 0.0);
  EXPECT_EQ(summary.estimated_cost_saved_usd, 0.0);
  EXPECT_TRUE(summary.per_tool.empty());
  EXPECT_EQ(summary.uptime_seconds, 0u);
}

// Each case records a few calls and checks the summary and the rows.
TEST(SavingsLedger, SummaryTable) {
  struct Expected {
    std::uint64_t total_calls, processed, saved, compression_savings, loop_savings;
    double savings_ratio, compression_ratio;
    std::uint64_t blocked_calls, error_calls, error_waste, uncompressible_calls, uncompressible_waste;
    std::uint64_t row_saved, row_processed, row_blocked, row_errors;
    std::optional<double> row_ratio;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    Expected want;
  };
  const Case cases[] = {
      {"blocked call of 10 tokens", {{"t", 10, 0, true, false}},
       {1, 10, 10, 0, 10, 1.0, 0.0, 1, 0, 0, 0, 0, 10, 10, 1, 0, std::nullopt}},
      {"compressed 100 to 60", {{"t", 100, 60, false, false}},
       {1, 100, 40, 40, 0, 0.4, 0.4, 0, 0, 0, 0, 0, 40, 100, 0, 0, 0.4}},
      {"compression made it longer", {{"t", 100, 120, false, false}},
       {1, 100, 0, 0, 0, 0.0, 0.0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 1.0 - 120.0 / 100.0}},
      {"unchanged is uncompressible", {{"t", 100, 100, false, false}},
       {1, 100, 0, 0, 0, 0.0, 0.0, 0, 0, 0, 1, 100, 0, 100, 0, 0, 0.0}},
      {"unchanged with error is error waste", {{"t", 100, 100, false, true}},
       {1, 100, 0, 0, 0, 0.0, 0.0, 0, 1, 100, 0, 0, 0, 100, 0, 1, 0.0}},
      {"no result", {{"t", 0, 0, false, false}},
       {1, 0, 0, 0, 0, 0.0, 0.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt}},
      {"blocked with error counts twice", {{"t", 8, 0, true, true}},
       {1, 8, 8, 0, 8, 1.0, 0.0, 1, 1, 8, 0, 0, 8, 8, 1, 1, std::nullopt}},
      {"mixed", {{"t", 100, 60, false, false}, {"t", 20, 0, true, false}, {"t", 50, 50, false, true}},
       {3, 170, 60, 40, 20, 60.0 / 170.0, 1.0 - 110.0 / 150.0, 1, 1, 50, 0, 0, 60, 170, 1, 1, 1.0 - 110.0 / 150.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavingsLedger ledger;
    record_all(ledger, c.calls);
    const SavingsSummary s = ledger.savings_summary();
    const Expected& w = c.want;
    EXPECT_EQ(s.total_calls, w.total_calls);
    EXPECT_EQ(s.total_tokens_processed, w.processed);
    EXPECT_EQ(s.total_tokens_saved, w.saved);
    EXPECT_EQ(s.total_compression_savings, w.compression_savings);
    EXPECT_EQ(s.total_loop_savings, w.loop_savings);
    EXPECT_EQ(s.waste.blocked_saved_tokens, w.loop_savings);
    EXPECT_DOUBLE_EQ(s.savings_ratio, w.savings_ratio);
    EXPECT_DOUBLE_EQ(s.compression_ratio, w.compression_ratio);
    EXPECT_EQ(s.blocked_calls, w.blocked_calls);
    EXPECT_EQ(s.waste.blocked_call_count, w.blocked_calls);
    EXPECT_EQ(s.error_calls, w.error_calls);
    EXPECT_EQ(s.waste.error_call_count, w.error_calls);
    EXPECT_EQ(s.waste.error_waste_tokens, w.error_waste);
    EXPECT_EQ(s.waste.uncompressible_call_count, w.uncompressible_calls);
    EXPECT_EQ(s.waste.uncompressible_waste_tokens, w.uncompressible_waste);
    EXPECT_EQ(s.total_cache_hits + s.cache_hits + s.total_cache_saved_tokens, 0u);
    ASSERT_EQ(s.per_tool.size(), 1u);
    const ToolSavings& row = s.per_tool[0];
    EXPECT_EQ(row.call_count, c.calls.size());
    EXPECT_EQ(row.tokens_saved, w.row_saved);
    EXPECT_EQ(row.tokens_processed, w.row_processed);
    EXPECT_EQ(row.blocked_count, w.row_blocked);
    EXPECT_EQ(row.error_count, w.row_errors);
    ASSERT_EQ(row.compression_ratio.has_value(), w.row_ratio.has_value());
    if (w.row_ratio) {
      EXPECT_DOUBLE_EQ(*row.compression_ratio, *w.row_ratio);
    }
  }
}

TEST(SavingsLedger, CountersFloorCompressionSavingsAtZero) {
  SavingsLedger ledger;
  ledger.count_compression(100, 60);
  ledger.count_blocked_call(7);
  ledger.count_blocked_call(3);
  SavingsTotals totals = ledger.savings_totals();
  EXPECT_EQ(totals.total_compression_savings, 40u);
  EXPECT_EQ(totals.total_loop_savings, 10u);
  EXPECT_EQ(totals.total_calls_blocked, 2u);
  EXPECT_EQ(totals.total_original_tokens, 100u);
  EXPECT_EQ(totals.total_compressed_tokens, 60u);

  ledger.count_compression(10, 90);
  totals = ledger.savings_totals();
  EXPECT_EQ(totals.total_original_tokens, 110u);
  EXPECT_EQ(totals.total_compressed_tokens, 150u);
  EXPECT_EQ(totals.total_compression_savings, 0u);
}

TEST(SavingsLedger, RecentRecordsStopAtTenThousandButTalliesDoNot) {
  SavingsLedger ledger;
  // The first record is the only blocked one; it must be the one pushed out.
  ledger.record_savings("grep", 1000, 0, true, false);
  for (std::size_t i = 1; i < kRecentRecordLimit; ++i) ledger.record_savings("grep", 4, 1, false, false);
  SavingsSummary s = ledger.savings_summary();
  EXPECT_EQ(s.total_calls, 10'000u);
  EXPECT_EQ(s.blocked_calls, 1u);

  ledger.record_savings("grep", 4, 1, false, false);
  s = ledger.savings_summary();
  EXPECT_EQ(s.total_calls, 10'000u);
  EXPECT_EQ(s.blocked_calls, 0u);
  EXPECT_EQ(s.total_loop_savings, 0u);
  EXPECT_EQ(s.total_tokens_processed, 40'000u);
  ASSERT_EQ(s.per_tool.size(), 1u);
  EXPECT_EQ(s.per_tool[0].call_count, 10'001u);
  EXPECT_EQ(s.per_tool[0].blocked_count, 1u);
  EXPECT_EQ(s.per_tool[0].tokens_saved, 1000u + 10'000u * 3);

  // The ring keeps turning: the next record replaces the oldest compressed one.
  ledger.record_savings("grep", 50, 0, true, false);
  s = ledger.savings_summary();
  EXPECT_EQ(s.total_calls, 10'000u);
  EXPECT_EQ(s.blocked_calls, 1u);
  EXPECT_EQ(s.total_tokens_processed, 40'000u - 4 + 50);
}

TEST(SavingsLedger, RowsComeMostSavedFirstAndKeepEveryTool) {
  SavingsLedger ledger;
  record_all(ledger, {{"small", 10, 5, false, false},
                      {"big", 1000, 100, false, false},
                      {"none", 0, 0, false, false},
                      {"middle", 50, 0, true, false}});
  const SavingsSummary s = ledger.savings_summary();
  ASSERT_EQ(s.per_tool.size(), 4u);
  EXPECT_EQ(s.per_tool[0].tool, "big");
  EXPECT_EQ(s.per_tool[1].tool, "middle");
  EXPECT_EQ(s.per_tool[2].tool, "small");
  EXPECT_EQ(s.per_tool[3].tool, "none");
  EXPECT_EQ(row_of(s, "middle")->tokens_saved, 50u);
}

TEST(SavingsLedger, UptimeAndCost) {
  const auto start = Clock::now();
  SavingsLedger ledger(start);
  ledger.record_savings("t", 4'000'000, 0, true, false);
  ledger.record_savings("t", 4'000'000, 4'000'000, false, false);
  const SavingsSummary s = ledger.savings_summary(start + seconds(90) + milliseconds(999));
  EXPECT_EQ(s.uptime_seconds, 90u);
  EXPECT_DOUBLE_EQ(s.estimated_cost_saved_usd, 1.0);
  EXPECT_DOUBLE_EQ(s.estimated_cost_processed_usd, 2.0);
  EXPECT_DOUBLE_EQ(s.savings_ratio, 0.5);
}

TEST(SavingsLedger, ToolStatsJsonHasSortedKeysAndNullRatio) {
  const std::vector<ToolSavings> rows = {
      {"read_file", 3, 40, 100, 0, 1, 0.4},
      {"ls", 1, 10, 10, 1, 0, std::nullopt},
      {"wide", 1, 0, 100, 0, 0, -0.2},
  };
  EXPECT_EQ(json::to_compact(tool_stats_to_json(rows)),
            "[{\"blocked_count\":0,\"call_count\":3,\"compression_ratio\":0.4,\"error_count\":1,"
            "\"tokens_processed\":100,\"tokens_saved\":40,\"tool\":\"read_file\"},"
            "{\"blocked_count\":1,\"call_count\":1,\"compression_ratio\":null,\"error_count\":0,"
            "\"tokens_processed\":10,\"tokens_saved\":10,\"tool\":\"ls\"},"
            "{\"blocked_count\":0,\"call_count\":1,\"compression_ratio\":-0.2,\"error_count\":0,"
            "\"tokens_processed\":100,\"tokens_saved\":0,\"tool\":\"wide\"}]");
  EXPECT_EQ(json::to_compact(tool_stats_to_json({})), "[]");
}

}  // namespace
}  // namespace tolvark::telemetry
