// The loop engine: judges a tool call before it runs its course (configured
// rules first, then how often the same call already sits in the shared
// history window) and records each call afterwards, lowering a failing
// tool's repeat limit while it keeps failing.
//
// A LoopEngine is not safe for concurrent use: its holder serialises all
// calls. The const operations (check_tool_call, loop_state_snapshot) change
// nothing and may run side by side while no call is being recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tolvark/config.h"
#include "tolvark/loop_snapshot.h"
#include "tolvark/verdict.h"

namespace tolvark::loop_detection {

// Whether the engine writes its log lines. The Python module builds its
// engines silent.
enum class Logging : std::uint8_t { On, Off };

class LoopEngine {
 public:
  // Builds the engine from a copy of `config`. The history window is
  // history_window when set, else twice max_repeats, and at least 1. A Regex
  // rule that does not compile is left out with a warning; the other rules
  // keep their order. Never fails, whatever the values.
  explicit LoopEngine(const LoopDetectionConfig& config, Logging logging = Logging::On);
  ~LoopEngine();

  LoopEngine(LoopEngine&&) noexcept;
  LoopEngine& operator=(LoopEngine&&) noexcept;
  LoopEngine(const LoopEngine&) = delete;
  LoopEngine& operator=(const LoopEngine&) = delete;

  // The verdict on calling `tool` with the argument text `args`; changes
  // nothing, so the call judged is never part of its own count. Allow when
  // detection is disabled; BlockHalt when the first matching rule says Block;
  // otherwise the repeat count of the same tool and canonical arguments
  // against the tool's threshold decides (Allow below it, else Warn,
  // BlockRetry or BlockHalt for Lenient, Balanced or Strict).
  Verdict check_tool_call(std::string_view tool, std::string_view args) const;

  // Appends the call to the history, whatever its verdict was, and keeps the
  // tool's adapted limit: each failure lowers it, one success restores the
  // configured limit.
  void record_tool_call(std::string_view tool, std::string_view args, bool was_error);

  // The current summary of the history window.
  LoopSnapshot loop_state_snapshot() const;

  const LoopDetectionConfig& config() const;
  // The tool's adapted limit while it has one (after a failure, until its
  // next success).
  std::optional<std::uint32_t> adjusted_limit(std::string_view tool) const;

  // The engine's parts (call history, compiled rules): a type complete only
  // inside the engine library, for its own code and tests.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The same as constructing a LoopEngine.
inline LoopEngine build_loop_engine(const LoopDetectionConfig& config, Logging logging = Logging::On) {
  return LoopEngine(config, logging);
}

}  // namespace tolvark::loop_detection
