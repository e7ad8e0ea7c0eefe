#include "admin_replies.h"

#include <cmath>

#include <fmt/format.h>

#include "proxy_control.h"

namespace tolvark::cli {
namespace {

// The value under `key` when `value` is an object that has it.
const boost::json::value* field(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::uint64_t unsigned_at(const boost::json::value& value, std::string_view key) {
  const auto* found = field(value, key);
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
  return std::string(text->data(), text->size());
}

ToolSavingsRow read_tool_row(const boost::json::value& entry) {
  ToolSavingsRow row;
  if (auto tool = text_at(entry, "tool")) row.tool = std::move(*tool);
  row.call_count = unsigned_at(entry, "call_count");
  row.tokens_processed = unsigned_at(entry, "tokens_processed");
  row.tokens_saved = unsigned_at(entry, "tokens_saved");
  row.blocked_count = unsigned_at(entry, "blocked_count");
  row.compression_ratio = number_at(entry, "compression_ratio");
  return row;
}

std::optional<ToolLearning> read_tool_learning(const boost::json::value& entry) {
  auto name = text_at(entry, "tool_name");
  const auto* attempts = field(entry, "total_attempts");
  const auto* successes = field(entry, "successes");
  if (!name || !attempts || !successes) return std::nullopt;
  auto attempts_value = unsigned_value(*attempts);
  auto successes_value = unsigned_value(*successes);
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
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (*n >= 0.0 && *n < kTwoTo64 && std::floor(*n) == *n) return static_cast<std::uint64_t>(*n);
  }
  return std::nullopt;
}

HealthFigures read_health(const boost::json::value& reply) {
  return HealthFigures{unsigned_at(reply, "uptime_seconds"), health_reply_pid(reply)};
}

StatsSavings read_stats_savings(const boost::json::value& reply) {
  const auto* savings = field(reply, "savings");
  if (!savings) return {};
  return StatsSavings{unsigned_at(*savings, "total_compression_savings_tokens"),
                      unsigned_at(*savings, "total_loop_savings_tokens"), unsigned_at(*savings, "total_calls_blocked")};
}

AttributionFigures read_attribution(const boost::json::value& reply) {
  AttributionFigures figures;
  figures.total_tokens_processed = unsigned_at(reply, "total_tokens_processed");
  figures.total_tokens_saved = unsigned_at(reply, "total_tokens_saved");
  figures.total_calls = unsigned_at(reply, "total_calls");
  figures.total_compression_savings = unsigned_at(reply, "total_compression_savings");
  figures.total_loop_savings = unsigned_at(reply, "total_loop_savings");
  figures.blocked_calls = unsigned_at(reply, "blocked_calls");
  figures.error_calls = unsigned_at(reply, "error_calls");
  figures.cache_hits = unsigned_at(reply, "cache_hits");
  figures.savings_ratio = number_at(reply, "savings_ratio").value_or(0.0);
  figures.estimated_cost_saved_usd = number_at(reply, "estimated_cost_saved_usd").value_or(0.0);
  if (const auto* per_tool = field(reply, "per_tool"); per_tool && per_tool->is_array()) {
    figures.per_tool.emplace();
    for (const auto& entry : per_tool->get_array()) figures.per_tool->push_back(read_tool_row(entry));
  }
  if (const auto* waste = field(reply, "waste"); waste && waste->is_object()) {
    figures.waste =
        WasteFigures{unsigned_at(*waste, "error_waste_tokens"), unsigned_at(*waste, "uncompressible_waste_tokens"),
                     unsigned_at(*waste, "uncompressible_call_count")};
  }
  return figures;
}

std::optional<LearningFigures> read_learning(const boost::json::value& reply) {
  const auto* stats = field(reply, "stats");
  if (!stats || !stats->is_object()) return std::nullopt;
  LearningFigures figures;
  figures.total_attempts = unsigned_at(*stats, "total_attempts");
  figures.total_successes = unsigned_at(*stats, "total_successes");
  figures.success_rate = number_at(*stats, "success_rate").value_or(0.0);
  if (const auto* by_tool = field(*stats, "by_tool"); by_tool && by_tool->is_array()) {
    for (const auto& entry : by_tool->get_array()) {
      if (auto tool = read_tool_learning(entry)) figures.by_tool.push_back(std::move(*tool));
    }
  }
  return figures;
}

}  // namespace tolvark::cli
