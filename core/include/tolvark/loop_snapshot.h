// LoopSnapshot: a summary of a loop engine's call history at one moment. A
// plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tolvark::loop_detection {

// Per-tool entry counts, ordered by tool name.
using ToolCounts = std::map<std::string, std::uint64_t, std::less<>>;

struct LoopSnapshot {
  ToolCounts tool_counts;          // entries per tool, over all arguments and outcomes
  std::uint64_t total_calls = 0;   // entries in the window
  double error_rate = 0.0;         // share of failed entries; 0.0 for an empty window
  std::uint32_t current_max_repeats = 0;  // the configured max_repeats, never an adapted value
};

}  // namespace tolvark::loop_detection
