// The keys of the proxy's admin replies that the front end reads: the proxy
// writes them (GET /health, /admin/stats, /admin/attribution and
// /admin/learning) and `status`, `report` and `doctor` read them back. One
// list, so that the two programs cannot drift apart.
#pragma once

#include <string_view>

namespace tolvark::admin_keys {

// GET /health.
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kUptimeSeconds = "uptime_seconds";
// An object that holds a process identifier under kPid; the front end looks
// for it in /health, where this proxy writes no "config".
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kPid = "pid";

// GET /admin/stats: the "savings" object.
inline constexpr std::string_view kSavings = "savings";
inline constexpr std::string_view kTotalCompressionSavingsTokens = "total_compression_savings_tokens";
inline constexpr std::string_view kTotalLoopSavingsTokens = "total_loop_savings_tokens";
inline constexpr std::string_view kTotalCallsBlocked = "total_calls_blocked";

// GET /admin/attribution.
inline constexpr std::string_view kTotalTokensProcessed = "total_tokens_processed";
inline constexpr std::string_view kTotalTokensSaved = "total_tokens_saved";
inline constexpr std::string_view kTotalCalls = "total_calls";
inline constexpr std::string_view kTotalCompressionSavings = "total_compression_savings";
inline constexpr std::string_view kTotalLoopSavings = "total_loop_savings";
inline constexpr std::string_view kBlockedCalls = "blocked_calls";
inline constexpr std::string_view kErrorCalls = "error_calls";
inline constexpr std::string_view kCacheHits = "cache_hits";
inline constexpr std::string_view kSavingsRatio = "savings_ratio";
inline constexpr std::string_view kEstimatedCostSavedUsd = "estimated_cost_saved_usd";
inline constexpr std::string_view kPerTool = "per_tool";
inline constexpr std::string_view kWaste = "waste";
// The "waste" object.
inline constexpr std::string_view kErrorWasteTokens = "error_waste_tokens";
inline constexpr std::string_view kUncompressibleWasteTokens = "uncompressible_waste_tokens";
inline constexpr std::string_view kUncompressibleCallCount = "uncompressible_call_count";
// Each row of "per_tool".
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kCallCount = "call_count";
inline constexpr std::string_view kTokensProcessed = "tokens_processed";
inline constexpr std::string_view kTokensSaved = "tokens_saved";
inline constexpr std::string_view kBlockedCount = "blocked_count";
inline constexpr std::string_view kCompressionRatio = "compression_ratio";

// GET /admin/learning: the "stats" object and the rows of its "by_tool".
inline constexpr std::string_view kStats = "stats";
inline constexpr std::string_view kTotalAttempts = "total_attempts";
inline constexpr std::string_view kTotalSuccesses = "total_successes";
inline constexpr std::string_view kSuccessRate = "success_rate";
inline constexpr std::string_view kByTool = "by_tool";
inline constexpr std::string_view kToolName = "tool_name";
inline constexpr std::string_view kSuccesses = "successes";

}  // namespace tolvark::admin_keys
