// The healing step: the injection hint handed back to an agent for a blocked
// tool call. Self-healing is tried first (an instinct rule, else a strategy
// remembered in the healing memory, else a strategy proposal); otherwise the
// hint is the loop-compression coupling's template for the current loop state
// and a fixed advice text chosen by the share of failed calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvark/config.h"
#include "tolvark/healing_memory.h"
#include "tolvark/verdict.h"

namespace tolvark::healing {

// One blocked call, as the pipeline sees it after recording it.
struct BlockedCall {
  std::string_view tool;
  std::string_view args;       // the argument text as received
  std::string_view args_hash;  // its argument hash, 64 hexadecimal digits
  std::optional<std::string_view> result;
  bool is_error = false;
  double error_rate = 0.0;          // of the call history, this call included
  std::uint32_t repeat_count = 0;   // the tool's calls in that history
  loop_detection::LoopState loop_state = loop_detection::LoopState::None;  // as rewritten for this call
};

// Returns the injection hint for `call`, or nullopt when no source gives one.
// A hint from self-healing leaves its strategy as the tool's pending
// suggestion in `memory` (set_pending at most once); the coupling hint, taken
// from the action of `coupling` for the call's loop state whether or not the
// coupling is enabled, writes nothing. Only reads `memory` otherwise; holds at
// most one of its locks at a time.
std::optional<std::string> build_injection_hint(const BlockedCall& call, const SelfHealingConfig& self_healing,
                                                const LoopCompressionCoupling& coupling, HealingMemory& memory);

}  // namespace tolvark::healing
