/*
 * Builds the console texts: a coloured header and detail line for each judged call, chosen by its
 * verdict, and the status line pricing the running savings. Token counts become dollars and
 * seconds through two fixed rates; colours are ANSI escapes wrapped around the text.
 */
#include "console/console_lines.h"

#include <fmt/format.h>

namespace tolvark::proxy::console {

namespace {

// 1,000 tokens cost $0.015, so 20,000 saved tokens show as $0.30.
constexpr double kDollarsPerThousandTokens = 0.015;
// 1,000 tokens count as 20 seconds; 500 tokens print as 10.0s.
constexpr double kSecondsPerThousandTokens = 20.0;

std::string wrap(std::string_view before, std::string_view text, std::string_view after) {
  std::string out;
  // Reserving the summed size lets the three appends run without reallocating.
  out.reserve(before.size() + text.size() + after.size());
  out.append(before).append(text).append(after);
  return out;
}

std::string dollars(double tokens, int decimals) {
  return fmt::format("${:.{}f}", tokens / 1000.0 * kDollarsPerThousandTokens, decimals);
}

std::string seconds(double tokens) { return fmt::format("{:.1f}s", tokens * kSecondsPerThousandTokens / 1000.0); }

}  // namespace

std::string yellow(std::string_view text) { return wrap("\x1b[33m", text, "\x1b[39m"); }
std::string cyan(std::string_view text) { return wrap("\x1b[36m", text, "\x1b[39m"); }
std::string green(std::string_view text) { return wrap("\x1b[32m", text, "\x1b[39m"); }
std::string bold(std::string_view text) { return wrap("\x1b[1m", text, "\x1b[0m"); }
// Closes the colour first, then the bold, reversing the order of opening.
std::string bold_green(std::string_view text) { return wrap("\x1b[1m\x1b[32m", text, "\x1b[39m\x1b[0m"); }

CallView call_view(const ToolCallEvent& event) {
  return CallView{event.tool_name, event.verdict, event.original_tokens, event.compressed_tokens, event.latency_us};
}

CallLines format_call(const CallView& call) {
  CallLines lines;
  double latency_ms = static_cast<double>(call.latency_us) / 1000.0;
  // Any verdict other than block or allow falls to the inject branch.
  if (call.verdict == "block") {
    lines.header = fmt::format("🟥 BLOCK ({})", bold(call.tool_name));
    // A block counts its whole original size as saved; with no count it shows $0.0000 and 0.0s.
    auto tokens = static_cast<double>(call.original_tokens.value_or(0));
    lines.detail = fmt::format("└─ Loop Detected! Saved: {} | {}", yellow(seconds(tokens)), green(dollars(tokens, 4)));
  } else if (call.verdict == "allow") {
    lines.header = fmt::format("🟩 ALLOW ({})", bold(call.tool_name));
    if (call.original_tokens && call.compressed_tokens) {
      std::uint64_t o = *call.original_tokens;
      std::uint64_t c = *call.compressed_tokens;
      // Savings appear only when compression shrank the call; equal or larger sizes show just the
      // original count.
      if (o > c) {
        lines.detail = fmt::format("└─ Latency: {:.1f}ms | Original: {} → Compressed: {} tok (Saved {})", latency_ms,
                                   o, c, green(dollars(static_cast<double>(o - c), 4)));
      } else {
        lines.detail = fmt::format("└─ Latency: {:.1f}ms | Tokens: {}", latency_ms, o);
      }
    } else {
      lines.detail = fmt::format("└─ Latency: {:.1f}ms", latency_ms);
    }
  } else {
    lines.header = fmt::format("🟪 INJECT ({})", bold(call.tool_name));
    lines.detail = fmt::format("└─ Latency: {:.1f}ms | Context injected", latency_ms);
  }
  return lines;
}

std::string call_output(const CallView& call) {
  CallLines lines = format_call(call);
  return fmt::format("{}{}\n{}\n", kClearLine, lines.header, lines.detail);
}

std::uint64_t saved_tokens(std::uint64_t original_tokens, std::uint64_t compressed_tokens,
                           std::uint64_t loop_savings) {
  // Clamped at zero so a larger compressed total cannot wrap the unsigned subtraction; 100, 120
  // and 5 give 5.
  std::uint64_t compression = original_tokens > compressed_tokens ? original_tokens - compressed_tokens : 0;
  return compression + loop_savings;
}

std::string format_status(std::string_view frame, std::uint64_t saved) {
  auto tokens = static_cast<double>(saved);
  return fmt::format("{} Mega-Architecture Savings: {} | {} | {}", cyan(frame), bold_green(dollars(tokens, 2)),
                     cyan(fmt::format("{} tok", saved)), yellow(seconds(tokens)));
}

}  // namespace tolvark::proxy::console
