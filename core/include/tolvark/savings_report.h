// The two reports of what one engine saved: SavingsTotals, its running
// counters since it was built, and SavingsSummary, its recent calls and
// per-tool rows. All token numbers are estimates. Plain values; safe to copy
// between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

namespace tolvark::telemetry {

// One reported row per tool.
struct ToolSavings {
  std::string tool;
  std::uint64_t call_count = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t tokens_processed = 0;
  std::uint64_t blocked_count = 0;
  std::uint64_t error_count = 0;
  // 1 - output/input over the tool's calls that were not blocked; absent when
  // their input was 0. Negative when compression made the results longer.
  std::optional<double> compression_ratio;
};

// The running counters since the engine was built.
struct SavingsTotals {
  std::uint64_t total_compression_savings = 0;  // original - compressed, not below 0
  std::uint64_t total_loop_savings = 0;
  std::uint64_t total_calls_blocked = 0;
  std::uint64_t total_original_tokens = 0;
  std::uint64_t total_compressed_tokens = 0;
};

struct WasteSummary {
  std::uint64_t error_waste_tokens = 0;
  std::uint64_t blocked_saved_tokens = 0;
  std::uint64_t uncompressible_waste_tokens = 0;
  std::uint64_t error_call_count = 0;
  std::uint64_t blocked_call_count = 0;
  std::uint64_t uncompressible_call_count = 0;
};

// Totals, ratios, counts and waste describe the latest 10,000 calls; the
// per-tool rows every call since the ledger was built.
struct SavingsSummary {
  std::uint64_t total_tokens_processed = 0;
  std::uint64_t total_tokens_saved = 0;
  std::uint64_t total_compression_savings = 0;
  std::uint64_t total_loop_savings = 0;
  std::uint64_t total_cache_hits = 0;
  std::uint64_t total_cache_saved_tokens = 0;
  double savings_ratio = 0.0;
  double compression_ratio = 0.0;
  std::uint64_t total_calls = 0;
  std::uint64_t blocked_calls = 0;
  std::uint64_t error_calls = 0;
  std::uint64_t cache_hits = 0;
  WasteSummary waste;
  std::vector<ToolSavings> per_tool;  // most tokens_saved first
  std::uint64_t uptime_seconds = 0;
  double estimated_cost_saved_usd = 0.0;
  double estimated_cost_processed_usd = 0.0;
};

// The rows as a JSON array of objects with the keys blocked_count,
// call_count, compression_ratio (null when absent), error_count,
// tokens_processed, tokens_saved and tool, in the given row order.
boost::json::array tool_stats_to_json(const std::vector<ToolSavings>& rows);

}  // namespace tolvark::telemetry
