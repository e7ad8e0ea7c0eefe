// The state behind a LoopEngine: its configuration, compiled rules, call
// history and the adapted limits of failing tools. Owned by the LoopEngine
// and serialised with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.h"
#include "loop_detection/history.h"
#include "loop_detection/rules.h"
#include "tolvark/loop_engine.h"

namespace tolvark::loop_detection {

struct LoopEngine::Impl {
  Impl(const LoopDetectionConfig& config, Logging logging);

  // What LoopEngine's operations of the same names do.
  Verdict check_tool_call(std::string_view tool, std::string_view args) const;
  void record_tool_call(std::string_view tool, std::string_view args, bool was_error);
  LoopSnapshot loop_state_snapshot() const;

  const ToolOverride* override_for(std::string_view tool) const;
  // The tool's volatile fields; empty for a tool without an override.
  const std::vector<std::string>& volatile_fields(const ToolOverride* tool_override) const;

  LoopDetectionConfig config;
  Logging logging;
  // The rules that compiled, in configuration order.
  std::vector<CompiledRule> rules;
  StringMap<std::uint32_t> error_counts;
  StringMap<std::uint32_t> adjusted_limits;
  std::uint32_t max_repeats;
  std::uint32_t error_reduction;
  std::uint32_t min_repeats;
  bool adaptive;
  std::unique_ptr<HistoryBackend> history;
  StringMap<ToolOverride> overrides;
};

}  // namespace tolvark::loop_detection
