/*
 * Keeps one engine's savings ledger. count_blocked_call and count_compression bump four atomic
 * counters, which savings_totals reads without locks. record_savings updates a per-tool tally map
 * under tallies_mutex_ and a bounded ring of recent per-call records under records_mutex_.
 * savings_summary takes both locks, records first, and rebuilds totals, ratios, waste figures and
 * per-tool rows sorted by tokens saved, pricing tokens at a flat rate. The counters and the
 * records are fed by separate calls, so the two reports need not agree.
 */
#include "telemetry/savings_ledger.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/admin_keys.h"

namespace tolvark::telemetry {
namespace {

// A flat price per million tokens, in dollars.
constexpr double kUsdPerMillionTokens = 0.25;

// Subtraction floored at zero so the unsigned result never wraps: (5, 8) gives 0, not 2^64 - 3.
std::uint64_t saturating_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

SavingsLedger::SavingsLedger(Clock::time_point started) : started_(started) {}

// The two adds are separate atomic operations, so a concurrent savings_totals may see this call
// counted but its tokens not yet added.
void SavingsLedger::count_blocked_call(std::uint64_t loop_savings_tokens) {
  total_calls_blocked_.fetch_add(1);
  total_loop_savings_.fetch_add(loop_savings_tokens);
}

void SavingsLedger::count_compression(std::uint64_t original_tokens, std::uint64_t compressed_tokens) {
  total_original_tokens_.fetch_add(original_tokens);
  total_compressed_tokens_.fetch_add(compressed_tokens);
}

void SavingsLedger::record_savings(std::string_view tool, std::uint64_t original_tokens,
                                   std::uint64_t compressed_tokens, bool blocked, bool is_error) {
  // For example, 1000 original and 300 compressed saves 700, while 300 original and 400 compressed
  // saves 0 instead of wrapping.
  const std::uint64_t saved = blocked ? original_tokens : saturating_difference(original_tokens, compressed_tokens);
  {
    std::lock_guard lock(tallies_mutex_);
    auto it = tallies_.find(tool);
    // The lookup takes the string_view directly; a std::string is built only the first time a tool
    // is seen.
    if (it == tallies_.end()) it = tallies_.emplace(std::string(tool), ToolTally{}).first;
    ToolTally& tally = it->second;
    tally.call_count += 1;
    tally.tokens_saved += saved;
    tally.tokens_processed += original_tokens;
    if (blocked) tally.blocked_count += 1;
    if (is_error) tally.error_count += 1;
    // Blocked calls stay out of the compression sums, so a tool's ratio covers only calls whose
    // results were compressed.
    if (!blocked) {
      tally.compression_input += original_tokens;
      tally.compression_output += compressed_tokens;
    }
  }
  // The tally lock is already released here, so record_savings never holds both mutexes and cannot
  // deadlock with savings_summary.
  std::lock_guard lock(records_mutex_);
  const SavingsRecord record{original_tokens, compressed_tokens, saved, blocked, is_error};
  // The vector grows until it holds kRecentRecordLimit records. After that, each record overwrites
  // the oldest slot and the index wraps: the 10,001st record lands in slot 0 and the 10,002nd in
  // slot 1.
  if (records_.size() < kRecentRecordLimit) {
    records_.push_back(record);
  } else {
    records_[next_record_] = record;
    next_record_ = (next_record_ + 1) % kRecentRecordLimit;
  }
}

SavingsTotals SavingsLedger::savings_totals() const {
  SavingsTotals totals;
  totals.total_loop_savings = total_loop_savings_.load();
  totals.total_calls_blocked = total_calls_blocked_.load();
  totals.total_original_tokens = total_original_tokens_.load();
  totals.total_compressed_tokens = total_compressed_tokens_.load();
  // Derived from two loads taken at different moments, so it is only as consistent as that pair.
  totals.total_compression_savings =
      saturating_difference(totals.total_original_tokens, totals.total_compressed_tokens);
  return totals;
}

SavingsSummary SavingsLedger::savings_summary(Clock::time_point now) const {
  SavingsSummary summary;
  // Records before tallies, the order the class documents; no other method holds both locks.
  std::lock_guard records_lock(records_mutex_);
  std::lock_guard tallies_lock(tallies_mutex_);

  std::uint64_t saved = 0;
  std::uint64_t compression_original = 0;
  std::uint64_t compression_output = 0;
  WasteSummary& waste = summary.waste;
  // Only retained records are walked, so these figures cover at most the latest 10,000 calls,
  // while per_tool below covers every call.
  for (const SavingsRecord& record : records_) {
    summary.total_tokens_processed += record.original_tokens;
    saved += record.saved_tokens;
    if (record.blocked) {
      summary.total_loop_savings += record.saved_tokens;
      waste.blocked_call_count += 1;
    } else {
      summary.total_compression_savings += saturating_difference(record.original_tokens, record.compressed_tokens);
      // Calls with zero original tokens add nothing to the overall compression ratio's sums.
      if (record.original_tokens > 0) {
        compression_original += record.original_tokens;
        compression_output += record.compressed_tokens;
      }
    }
    if (record.is_error) {
      waste.error_call_count += 1;
      waste.error_waste_tokens += record.original_tokens;
    }
    // An allowed, successful call whose output is exactly as large as its input counts as
    // uncompressible waste.
    if (!record.blocked && !record.is_error && record.original_tokens > 0 &&
        record.compressed_tokens == record.original_tokens) {
      waste.uncompressible_call_count += 1;
      waste.uncompressible_waste_tokens += record.original_tokens;
    }
  }
  summary.total_calls = records_.size();
  summary.total_tokens_saved = saved + cache_saved_tokens_;
  summary.total_cache_hits = cache_hits_;
  summary.cache_hits = cache_hits_;
  summary.total_cache_saved_tokens = cache_saved_tokens_;
  waste.blocked_saved_tokens = summary.total_loop_savings;
  summary.blocked_calls = waste.blocked_call_count;
  summary.error_calls = waste.error_call_count;

  // The ratio stays at its default when nothing was processed, avoiding a division by zero; 700
  // saved of 2000 processed gives 0.35.
  if (summary.total_tokens_processed > 0) {
    summary.savings_ratio =
        static_cast<double>(summary.total_tokens_saved) / static_cast<double>(summary.total_tokens_processed);
  }
  // For example, 2000 in and 600 out gives 1 - 0.3 = 0.7. An output larger than its input would
  // give a negative value, so the result is clamped to 0.
  if (compression_original > 0) {
    const double ratio =
        1.0 - static_cast<double>(compression_output) / static_cast<double>(compression_original);
    summary.compression_ratio = std::max(ratio, 0.0);
  }

  summary.per_tool.reserve(tallies_.size());
  for (const auto& [tool, tally] : tallies_) {
    ToolSavings row{tool,           tally.call_count,  tally.tokens_saved, tally.tokens_processed,
                    tally.blocked_count, tally.error_count, std::nullopt};
    // This per-tool ratio is not clamped, so a tool whose outputs outgrew its inputs shows a
    // negative value.
    if (tally.compression_input > 0) {
      row.compression_ratio =
          1.0 - static_cast<double>(tally.compression_output) / static_cast<double>(tally.compression_input);
    }
    summary.per_tool.push_back(std::move(row));
  }
  // Sorted by tokens saved, highest first; the stable sort keeps ties in the map's iteration
  // order.
  std::stable_sort(summary.per_tool.begin(), summary.per_tool.end(),
                   [](const ToolSavings& a, const ToolSavings& b) { return a.tokens_saved > b.tokens_saved; });

  // A `now` at or before the start leaves uptime at its default instead of casting a negative
  // duration to unsigned.
  if (now > started_) {
    summary.uptime_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count());
  }
  // At 0.25 dollars per million, 2,000,000 tokens saved gives 0.50 dollars.
  summary.estimated_cost_saved_usd =
      static_cast<double>(summary.total_tokens_saved) / 1'000'000.0 * kUsdPerMillionTokens;
  summary.estimated_cost_processed_usd =
      static_cast<double>(summary.total_tokens_processed) / 1'000'000.0 * kUsdPerMillionTokens;
  return summary;
}

// Writes one JSON object per row, in the rows' order.
boost::json::array tool_stats_to_json(const std::vector<ToolSavings>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const ToolSavings& row : rows) {
    boost::json::object object;
    object[admin_keys::kTool] = row.tool;
    object[admin_keys::kCallCount] = row.call_count;
    object[admin_keys::kTokensSaved] = row.tokens_saved;
    object[admin_keys::kTokensProcessed] = row.tokens_processed;
    object[admin_keys::kBlockedCount] = row.blocked_count;
    object["error_count"] = row.error_count;
    if (row.compression_ratio) {
      object[admin_keys::kCompressionRatio] = *row.compression_ratio;
    } else {
      object[admin_keys::kCompressionRatio] = nullptr;
    }
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace tolvark::telemetry
