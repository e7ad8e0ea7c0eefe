// The texts of the live console display: coloured lines for each judged tool
// call and the status line with the running savings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvark/tool_call_event.h"

namespace tolvark::proxy::console {

// The ten spinner frames, in order.
inline constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                    "⠴", "⠦", "⠧", "⠇", "⠏"};

// Goes to the start of the line and clears it (removes the status line).
inline constexpr std::string_view kClearLine = "\r\x1b[K";

// What the display shows of one judged call.
struct CallView {
  std::string_view tool_name;
  std::string_view verdict;  // "allow", "block" or "inject"
  std::optional<std::uint64_t> original_tokens;
  std::optional<std::uint64_t> compressed_tokens;
  std::uint64_t latency_us = 0;
};

// What is shown of `event`; the view refers into it.
CallView call_view(const ToolCallEvent& event);

// Text wrapped in colour escapes; always written, whatever NO_COLOR says.
std::string yellow(std::string_view text);
std::string cyan(std::string_view text);
std::string green(std::string_view text);
std::string bold(std::string_view text);
std::string bold_green(std::string_view text);

// The header line and the detail line of one call, each without its line
// break.
struct CallLines {
  std::string header;
  std::string detail;
};
CallLines format_call(const CallView& call);

// The whole output for one call: clear the line, header, break, detail, break.
std::string call_output(const CallView& call);

// Tokens saved in all: compression savings (never below 0) plus loop savings.
std::uint64_t saved_tokens(std::uint64_t original_tokens, std::uint64_t compressed_tokens,
                           std::uint64_t loop_savings);

// The status line (without the leading carriage return): spinner frame,
// "Mega-Architecture Savings:", cost, tokens and time saved.
std::string format_status(std::string_view frame, std::uint64_t saved);

}  // namespace tolvark::proxy::console
