/*
 * Reads the proxy's admin JSON replies into plain structs without ever failing. The field,
 * unsigned_at, number_at and text_at helpers look a key up only on objects. A missing key or a
 * value of the wrong kind gives 0 or nullopt. Each read_* function fills its struct through these
 * helpers, and unsigned_value is the single gate for counts, taking unsigned integers,
 * non-negative signed integers and whole doubles.
 */
#include "admin_replies.h"

#include <cmath>

#include <fmt/format.h>

#include "base/admin_keys.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

// The value under `key` when `value` is an object that has it.
const boost::json::value* field(const boost::json::value& value, std::string_view key) {
  // For a non-object value this returns nullptr, so callers may pass any value, nested or not.
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::uint64_t unsigned_at(const boost::json::value& value, std::string_view key) {
  const auto* found = field(value, key);
  // A negative or fractional count reads as 0, the same as a missing one.
  return found ? unsigned_value(*found).value_or(0) : 0;
}

std::optional<double> number_value(const boost::json::value& value) {
  if (const auto* n = value.if_double()) return *n;
  if (const auto* n = value.if_int64()) return static_cast<double>(*n);
  if (const auto* n = value.if_uint64()) return static_cast<double>(*n);
  return std::nullopt;
}

std::optional<double> number_at(const boost::json::value& value, std::string_view key) {
  const auto* found = field(value, key);
  return found ? number_value(*found) : std::nullopt;
}

std::optional<std::string> text_at(const boost::json::value& value, std::string_view key) {
  const auto* found = field(value, key);
  const auto* text = found ? found->if_string() : nullptr;
  if (!text) return std::nullopt;
  // The string is built from data and size, so embedded zero bytes are kept.
  return std::string(text->data(), text->size());
}

ToolSavingsRow read_tool_row(const boost::json::value& entry) {
  ToolSavingsRow row;
  // A missing or non-text tool name leaves the default "?".
  if (auto tool = text_at(entry, admin_keys::kTool)) row.tool = std::move(*tool);
  row.call_count = unsigned_at(entry, admin_keys::kCallCount);
  row.tokens_processed = unsigned_at(entry, admin_keys::kTokensProcessed);
  row.tokens_saved = unsigned_at(entry, admin_keys::kTokensSaved);
  row.blocked_count = unsigned_at(entry, admin_keys::kBlockedCount);
  // Unlike the counts, the ratio stays nullopt when it is absent, so it is not shown as 0.
  row.compression_ratio = number_at(entry, admin_keys::kCompressionRatio);
  return row;
}

std::optional<ToolLearning> read_tool_learning(const boost::json::value& entry) {
  auto name = text_at(entry, admin_keys::kToolName);
  const auto* attempts = field(entry, admin_keys::kTotalAttempts);
  const auto* successes = field(entry, admin_keys::kSuccesses);
  // All three fields are required or the entry is dropped.
  if (!name || !attempts || !successes) return std::nullopt;
  auto attempts_value = unsigned_value(*attempts);
  auto successes_value = unsigned_value(*successes);
  // For example, "successes": -1 or 2.5 fails unsigned_value and drops the entry.
  if (!attempts_value || !successes_value) return std::nullopt;
  return ToolLearning{std::move(*name), *attempts_value, *successes_value};
}

}  // namespace

std::string admin_url(std::uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::optional<std::uint64_t> unsigned_value(const boost::json::value& value) {
  if (const auto* n = value.if_uint64()) return *n;
  if (const auto* n = value.if_int64()) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
    return std::nullopt;
  }
  if (const auto* n = value.if_double()) {
    // 2^64 is exact as a double, and the strict < keeps the cast in range. For example, 7.0 gives
    // 7, 7.5 fails the floor test, and NaN fails every comparison.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (*n >= 0.0 && *n < kTwoTo64 && std::floor(*n) == *n) return static_cast<std::uint64_t>(*n);
  }
  return std::nullopt;
}

HealthFigures read_health(const boost::json::value& reply) {
  return HealthFigures{unsigned_at(reply, admin_keys::kUptimeSeconds), health_reply_pid(reply)};
}

StatsSavings read_stats_savings(const boost::json::value& reply) {
  const auto* savings = field(reply, admin_keys::kSavings);
  // Without "savings" all three are 0. A non-object "savings" also gives zeros, because field
  // returns nullptr inside it.
  if (!savings) return {};
  return StatsSavings{unsigned_at(*savings, admin_keys::kTotalCompressionSavingsTokens),
                      unsigned_at(*savings, admin_keys::kTotalLoopSavingsTokens),
                      unsigned_at(*savings, admin_keys::kTotalCallsBlocked)};
}

AttributionFigures read_attribution(const boost::json::value& reply) {
  AttributionFigures figures;
  figures.total_tokens_processed = unsigned_at(reply, admin_keys::kTotalTokensProcessed);
  figures.total_tokens_saved = unsigned_at(reply, admin_keys::kTotalTokensSaved);
  figures.total_calls = unsigned_at(reply, admin_keys::kTotalCalls);
  figures.total_compression_savings = unsigned_at(reply, admin_keys::kTotalCompressionSavings);
  figures.total_loop_savings = unsigned_at(reply, admin_keys::kTotalLoopSavings);
  figures.blocked_calls = unsigned_at(reply, admin_keys::kBlockedCalls);
  figures.error_calls = unsigned_at(reply, admin_keys::kErrorCalls);
  figures.cache_hits = unsigned_at(reply, admin_keys::kCacheHits);
  figures.savings_ratio = number_at(reply, admin_keys::kSavingsRatio).value_or(0.0);
  figures.estimated_cost_saved_usd = number_at(reply, admin_keys::kEstimatedCostSavedUsd).value_or(0.0);
  // An empty array still engages per_tool, which keeps it apart from a missing or non-array
  // "per_tool".
  if (const auto* per_tool = field(reply, admin_keys::kPerTool); per_tool && per_tool->is_array()) {
    figures.per_tool.emplace();
    for (const auto& entry : per_tool->get_array()) figures.per_tool->push_back(read_tool_row(entry));
  }
  // Waste is set only for an object; a present non-object value leaves it nullopt.
  if (const auto* waste = field(reply, admin_keys::kWaste); waste && waste->is_object()) {
    figures.waste = WasteFigures{unsigned_at(*waste, admin_keys::kErrorWasteTokens),
                                 unsigned_at(*waste, admin_keys::kUncompressibleWasteTokens),
                                 unsigned_at(*waste, admin_keys::kUncompressibleCallCount)};
  }
  return figures;
}

std::optional<LearningFigures> read_learning(const boost::json::value& reply) {
  const auto* stats = field(reply, admin_keys::kStats);
  // A missing or non-object "stats" gives nullopt rather than zeros, so callers can tell that no
  // learning data came back.
  if (!stats || !stats->is_object()) return std::nullopt;
  LearningFigures figures;
  figures.total_attempts = unsigned_at(*stats, admin_keys::kTotalAttempts);
  figures.total_successes = unsigned_at(*stats, admin_keys::kTotalSuccesses);
  figures.success_rate = number_at(*stats, admin_keys::kSuccessRate).value_or(0.0);
  if (const auto* by_tool = field(*stats, admin_keys::kByTool); by_tool && by_tool->is_array()) {
    for (const auto& entry : by_tool->get_array()) {
      // Malformed entries are skipped silently while the order of the rest is kept.
      if (auto tool = read_tool_learning(entry)) figures.by_tool.push_back(std::move(*tool));
    }
  }
  return figures;
}

}  // namespace tolvark::cli
