/*
 * Builds the JSON replies of the admin routes from the shared engine in AppState. Each handler
 * awaits the pipeline's lock, copies the snapshots, totals or rules it needs, unlocks, and only
 * then builds the JSON and answers with json_response. The helpers in the anonymous namespace turn
 * those copies into JSON pieces. savings_summary_to_json is also exported, and handle_attribution
 * sends exactly its output. Keys shared with other code come from admin_keys; the rest are
 * literals written here.
 */
#include "handlers/admin.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/admin_keys.h"
#include "tolvark/healing_memory.h"
#include "tolvark/verdict.h"

namespace tolvark::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Fixed values of the health reply: the service name and its status.
constexpr std::string_view kServiceName = "tolvark-proxy";
constexpr std::string_view kStatusOk = "ok";
// Notes sent word for word with the learning and instincts replies.
constexpr std::string_view kLearningNote = "Learning memory uses in-memory HealingMemory with args_hash matching.";
constexpr std::string_view kInstinctsNote = "Instincts are loaded from config and are in-memory only.";

// One member per tool, named after the tool. bj::object's operator[] assigns, so a tool listed
// twice keeps its last count.
bj::object tool_counts_to_json(const loop_detection::LoopSnapshot& snapshot) {
  bj::object counts;
  for (const auto& [tool, count] : snapshot.tool_counts) counts[tool] = count;
  return counts;
}

// An absent text becomes JSON null rather than a missing key, so every row has the same keys.
bj::value optional_text(const std::optional<std::string>& text) {
  if (text) return bj::value(*text);
  return nullptr;
}

// One object per tool, in the order of `stats`. The reserve sizes the array once for all the rows.
bj::array learning_by_tool(const std::vector<healing::ToolLearningStats>& stats) {
  bj::array out;
  out.reserve(stats.size());
  for (const auto& tool : stats) {
    out.push_back(bj::object{{admin_keys::kToolName, tool.tool_name},
                             {admin_keys::kTotalAttempts, tool.total_attempts},
                             {admin_keys::kSuccesses, tool.successes},
                             {"success_rate", tool.success_rate},
                             {"best_strategy", optional_text(tool.best_strategy)}});
  }
  return out;
}

}  // namespace

// A straight copy of the summary's fields: no value is computed here, so ratios and costs appear
// as the summary holds them.
bj::object savings_summary_to_json(const telemetry::SavingsSummary& summary) {
  const telemetry::WasteSummary& waste = summary.waste;
  return bj::object{
      {admin_keys::kTotalTokensProcessed, summary.total_tokens_processed},
      {admin_keys::kTotalTokensSaved, summary.total_tokens_saved},
      {admin_keys::kTotalCompressionSavings, summary.total_compression_savings},
      {admin_keys::kTotalLoopSavings, summary.total_loop_savings},
      {"total_cache_hits", summary.total_cache_hits},
      {"total_cache_saved_tokens", summary.total_cache_saved_tokens},
      {admin_keys::kSavingsRatio, summary.savings_ratio},
      {"compression_ratio", summary.compression_ratio},
      {admin_keys::kTotalCalls, summary.total_calls},
      {admin_keys::kBlockedCalls, summary.blocked_calls},
      {admin_keys::kErrorCalls, summary.error_calls},
      {admin_keys::kCacheHits, summary.cache_hits},
      {admin_keys::kWaste, bj::object{{admin_keys::kErrorWasteTokens, waste.error_waste_tokens},
                                      {"blocked_saved_tokens", waste.blocked_saved_tokens},
                                      {admin_keys::kUncompressibleWasteTokens, waste.uncompressible_waste_tokens},
                                      {"error_call_count", waste.error_call_count},
                                      {"blocked_call_count", waste.blocked_call_count},
                                      {admin_keys::kUncompressibleCallCount, waste.uncompressible_call_count}}},
      {admin_keys::kPerTool, telemetry::tool_stats_to_json(summary.per_tool)},
      {admin_keys::kUptimeSeconds, summary.uptime_seconds},
      {admin_keys::kEstimatedCostSavedUsd, summary.estimated_cost_saved_usd},
      {"estimated_cost_processed_usd", summary.estimated_cost_processed_usd},
  };
}

// The loop state and its snapshot are read under one lock, so they describe the same history
// window.
asio::awaitable<http::Response> handle_health(std::shared_ptr<AppState> state) {
  auto engine = co_await state->pipeline->lock();
  loop_detection::LoopSnapshot snapshot = (*engine)->loop_state_snapshot();
  loop_detection::LoopState loop_state = (*engine)->loop_state();
  // Released before the clock is read and the JSON is built, so other users of the engine wait
  // only for the two copies.
  engine.unlock();
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state->started_at);
  bj::object pipeline{{"current_loop_state", loop_detection::format_loop_state(loop_state)},
                      {"max_repeats", snapshot.current_max_repeats},
                      {"tool_count", static_cast<std::uint64_t>(snapshot.tool_counts.size())},
                      {"total_calls_tracked", snapshot.total_calls}};
  bj::object reply{{"pipeline", std::move(pipeline)},
                   {admin_keys::kService, kServiceName},
                   {admin_keys::kStatus, kStatusOk},
                   {admin_keys::kUptimeSeconds, static_cast<std::uint64_t>(std::max<std::int64_t>(0, uptime.count()))}};
  co_return http::json_response(200, reply);
}

// The totals, snapshot and summary are copied under one lock. The repeat limit is read from the
// configuration in force now, not from the engine.
asio::awaitable<http::Response> handle_stats(std::shared_ptr<AppState> state) {
  auto engine = co_await state->pipeline->lock();
  telemetry::SavingsTotals totals = (*engine)->savings_totals();
  loop_detection::LoopSnapshot snapshot = (*engine)->loop_state_snapshot();
  telemetry::SavingsSummary summary = (*engine)->savings_summary();
  engine.unlock();
  std::uint32_t max_repeats = state->config->load()->loop_detection.max_repeats;
  auto session_count = static_cast<std::uint64_t>(state->sessions->size());

  bj::object reply{
      {"config", bj::object{{"max_repeats", max_repeats}, {"session_count", session_count}}},
      {"loop_state", bj::object{{"tool_counts", tool_counts_to_json(snapshot)}, {"total_calls", snapshot.total_calls}}},
      {admin_keys::kSavings, bj::object{{"blocked_by_tool", telemetry::tool_stats_to_json(summary.per_tool)},
                                        {admin_keys::kTotalCallsBlocked, totals.total_calls_blocked},
                                        {"total_compressed_tokens", totals.total_compressed_tokens},
                                        {admin_keys::kTotalCompressionSavingsTokens, totals.total_compression_savings},
                                        {admin_keys::kTotalLoopSavingsTokens, totals.total_loop_savings},
                                        {"total_original_tokens", totals.total_original_tokens}}},
  };
  co_return http::json_response(200, reply);
}

// Holds the lock only while the summary is copied.
asio::awaitable<http::Response> handle_attribution(std::shared_ptr<AppState> state) {
  auto engine = co_await state->pipeline->lock();
  telemetry::SavingsSummary summary = (*engine)->savings_summary();
  engine.unlock();
  co_return http::json_response(200, savings_summary_to_json(summary));
}

asio::awaitable<http::Response> handle_learning(std::shared_ptr<AppState> state) {
  auto engine = co_await state->pipeline->lock();
  // One reading of the memory, so the list and the totals agree.
  std::vector<healing::ToolLearningStats> stats = (*engine)->healing_memory().healing_memory_stats();
  engine.unlock();
  // The totals are summed from the same copy the per-tool list is built from.
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  for (const auto& tool : stats) {
    attempts += tool.total_attempts;
    successes += tool.successes;
  }
  // Zero attempts gives 0.0 instead of dividing by zero. For example, 3 successes in 4 attempts
  // gives 0.75.
  double success_rate = attempts == 0 ? 0.0 : static_cast<double>(successes) / static_cast<double>(attempts);
  bj::object reply{{"note", kLearningNote},
                   {admin_keys::kStats, bj::object{{admin_keys::kByTool, learning_by_tool(stats)},
                                                   {admin_keys::kSuccessRate, success_rate},
                                                   {admin_keys::kTotalAttempts, attempts},
                                                   {admin_keys::kTotalSuccesses, successes}}}};
  co_return http::json_response(200, reply);
}

// Builds the rows while the lock is held; leaving the inner block releases it before the reply is
// built.
asio::awaitable<http::Response> handle_instincts(std::shared_ptr<AppState> state) {
  bj::array rules;
  {
    auto engine = co_await state->pipeline->lock();
    for (const InstinctRuleDef& rule : (*engine)->instinct_rules()) {
      rules.push_back(bj::object{{"confidence", rule.confidence}, {"tool_name", rule.tool}});
    }
  }
  // The total is the number of rows copied, so it always matches the length of `rules`.
  auto total = static_cast<std::uint64_t>(rules.size());
  bj::object reply{{"note", kInstinctsNote}, {"rules", std::move(rules)}, {"total", total}};
  co_return http::json_response(200, reply);
}

}  // namespace tolvark::proxy
