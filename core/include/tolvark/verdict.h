// The verdict on one tool call, and the engine-wide loop state that the
// per-call routine rewrites after every verdict. Plain values.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvark::loop_detection {

enum class Verdict : std::uint8_t { Allow = 0, Warn = 1, BlockRetry = 2, BlockHalt = 3 };

// A call is blocked when its verdict is BlockRetry or BlockHalt.
constexpr bool is_blocked(Verdict verdict) { return verdict >= Verdict::BlockRetry; }

// The variant name: "Allow", "Warn", "BlockRetry" or "BlockHalt".
constexpr std::string_view format_verdict(Verdict verdict) {
  switch (verdict) {
    case Verdict::Allow: return "Allow";
    case Verdict::Warn: return "Warn";
    case Verdict::BlockRetry: return "BlockRetry";
    case Verdict::BlockHalt: return "BlockHalt";
  }
  return "Allow";
}

// None: no loop suspected. Detected: a loop is suspected. ErrorLoop: a warned
// or retried call failed, or a call was halted.
enum class LoopState : std::uint8_t { None = 0, Detected = 1, ErrorLoop = 2 };

// The variant name: "None", "Detected" or "ErrorLoop".
constexpr std::string_view format_loop_state(LoopState state) {
  switch (state) {
    case LoopState::None: return "None";
    case LoopState::Detected: return "Detected";
    case LoopState::ErrorLoop: return "ErrorLoop";
  }
  return "None";
}

}  // namespace tolvark::loop_detection
