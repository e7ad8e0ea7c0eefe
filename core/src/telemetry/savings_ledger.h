// What one engine saved: four running counters, per-tool tallies over every
// call, and the records of the latest 10,000 calls, with the two reports
// derived from them (tolvark/savings_report.h: SavingsTotals from the
// counters, SavingsSummary from the tallies and records). All token numbers
// are estimates made by the caller; the ledger only adds, counts and divides
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/string_map.h"
#include "tolvark/savings_report.h"

namespace tolvark::telemetry {

using Clock = std::chrono::steady_clock;

// Number of per-call records a ledger keeps; the oldest goes first.
inline constexpr std::size_t kRecentRecordLimit = 10'000;

// The savings ledger of one engine.
//
// Thread-safe: the counters are atomic and read without locks; the tallies
// and the recent records each sit behind their own mutex, and no operation
// holds them in the opposite order (summary takes records, then tallies).
class SavingsLedger {
 public:
  // An empty ledger whose uptime counts from `started`.
  explicit SavingsLedger(Clock::time_point started = Clock::now());
  SavingsLedger(const SavingsLedger&) = delete;
  SavingsLedger& operator=(const SavingsLedger&) = delete;

  // Counts one blocked call whose result the agent was spared.
  void count_blocked_call(std::uint64_t loop_savings_tokens);
  // Counts one compressed result, before and after compression.
  void count_compression(std::uint64_t original_tokens, std::uint64_t compressed_tokens);

  // Adds one judged call to its tool's tally and to the recent records. A
  // blocked call saves all its original tokens; an allowed one what
  // compression removed, never below 0.
  void record_savings(std::string_view tool, std::uint64_t original_tokens, std::uint64_t compressed_tokens,
                      bool blocked, bool is_error);

  // The counters as read now. A call being counted at the same moment may
  // show in some counters and not yet in others.
  SavingsTotals savings_totals() const;

  // The summary of the recent records and every tool's tally, with the
  // uptime measured up to `now`.
  SavingsSummary savings_summary(Clock::time_point now = Clock::now()) const;

 private:
  struct ToolTally {
    std::uint64_t call_count = 0;
    std::uint64_t tokens_saved = 0;
    std::uint64_t tokens_processed = 0;
    std::uint64_t blocked_count = 0;
    std::uint64_t error_count = 0;
    std::uint64_t compression_input = 0;
    std::uint64_t compression_output = 0;
  };
  struct SavingsRecord {
    std::uint64_t original_tokens = 0;
    std::uint64_t compressed_tokens = 0;
    std::uint64_t saved_tokens = 0;
    bool blocked = false;
    bool is_error = false;
  };

  std::atomic<std::uint64_t> total_original_tokens_{0};
  std::atomic<std::uint64_t> total_compressed_tokens_{0};
  std::atomic<std::uint64_t> total_calls_blocked_{0};
  std::atomic<std::uint64_t> total_loop_savings_{0};

  mutable std::mutex tallies_mutex_;
  StringMap<ToolTally> tallies_;  // guarded by tallies_mutex_

  mutable std::mutex records_mutex_;
  // A ring once full: next_record_ is where the next record goes (the oldest).
  std::vector<SavingsRecord> records_;  // guarded by records_mutex_
  std::size_t next_record_ = 0;         // guarded by records_mutex_

  // Nothing increases the cache counters; they are reported as 0.
  std::uint64_t cache_hits_ = 0;
  std::uint64_t cache_saved_tokens_ = 0;
  const Clock::time_point started_;
};

}  // namespace tolvark::telemetry
