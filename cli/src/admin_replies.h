// The figures that `status` and `report` read from the proxy's admin replies.
// Every key is optional: a missing key, or a value of the wrong kind, reads as
// zero, empty or absent as each field says, and never as an error. Texts are
// kept as received; they are made printable where they are printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tolvark::cli {

// From GET /health.
struct HealthFigures {
  std::uint64_t uptime_seconds = 0;
  std::optional<std::uint32_t> pid;  // under "config" -> "pid"
};

// The "savings" object of GET /admin/stats.
struct StatsSavings {
  std::uint64_t compression = 0;  // total_compression_savings_tokens
  std::uint64_t loop = 0;         // total_loop_savings_tokens
  std::uint64_t blocked = 0;      // total_calls_blocked
};

// One entry of the attribution's "per_tool" list.
struct ToolSavingsRow {
  std::string tool = "?";
  std::uint64_t call_count = 0;
  std::uint64_t tokens_processed = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t blocked_count = 0;
  std::optional<double> compression_ratio;
};

// The attribution's "waste" object.
struct WasteFigures {
  std::uint64_t error_waste_tokens = 0;
  std::uint64_t uncompressible_waste_tokens = 0;
  std::uint64_t uncompressible_call_count = 0;
};

// From GET /admin/attribution; all zeros and empty when it did not answer.
struct AttributionFigures {
  std::uint64_t total_tokens_processed = 0;
  std::uint64_t total_tokens_saved = 0;
  std::uint64_t total_calls = 0;
  std::uint64_t total_compression_savings = 0;
  std::uint64_t total_loop_savings = 0;
  std::uint64_t blocked_calls = 0;
  std::uint64_t error_calls = 0;
  std::uint64_t cache_hits = 0;
  double savings_ratio = 0.0;
  double estimated_cost_saved_usd = 0.0;
  // In the reply's order. Nullopt when "per_tool" is not an array; an entry
  // that is not an object reads as a row with every key missing.
  std::optional<std::vector<ToolSavingsRow>> per_tool;
  std::optional<WasteFigures> waste;  // nullopt when "waste" is not an object
};

// One entry of the learning reply's "by_tool" list.
struct ToolLearning {
  std::string tool_name;
  std::uint64_t total_attempts = 0;
  std::uint64_t successes = 0;
};

// The "stats" object of GET /admin/learning.
struct LearningFigures {
  std::uint64_t total_attempts = 0;
  std::uint64_t total_successes = 0;
  double success_rate = 0.0;
  // In the reply's order; entries lacking a text "tool_name" or an unsigned
  // "total_attempts" or "successes" are left out.
  std::vector<ToolLearning> by_tool;
};

// "http://127.0.0.1:<port>" followed by `path`, such as "/admin/stats".
std::string admin_url(std::uint16_t port, std::string_view path);

// A JSON number that is a non-negative integer (also when written with a
// fraction of zero, such as 7.0) and fits in 64 bits; nullopt otherwise.
std::optional<std::uint64_t> unsigned_value(const boost::json::value& value);

HealthFigures read_health(const boost::json::value& reply);
StatsSavings read_stats_savings(const boost::json::value& reply);
AttributionFigures read_attribution(const boost::json::value& reply);

// Nullopt when the reply carries no "stats" object.
std::optional<LearningFigures> read_learning(const boost::json::value& reply);

}  // namespace tolvark::cli
