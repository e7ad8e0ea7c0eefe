/*
 * Supplies text pieces that `status` and `report` both append to their output. section_rule draws
 * a heading line, and self_healing_section renders the learning totals and one line per tool,
 * optionally re-sorted. Both return strings ending in a line feed.
 */
#include "commands/report_sections.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "terminal_text.h"

namespace tolvark::cli {
namespace {

// Sort order of the report's tool list: most attempts first.
bool by_total_attempts(const ToolLearning& a, const ToolLearning& b) { return a.total_attempts > b.total_attempts; }

}  // namespace

std::string section_rule(std::string_view title, std::size_t run) {
  std::string rule = fmt::format("  ── {} ", title);
  // Appends `run` copies of the box-drawing dash. A run of 0 leaves just the title and its
  // trailing space.
  for (std::size_t i = 0; i < run; ++i) rule += "─";
  rule += '\n';
  return rule;
}

std::string self_healing_section(const LearningFigures& learning, ToolListing listing) {
  // Returning an empty string lets callers append the section unconditionally.
  if (learning.total_attempts == 0) return {};
  std::string out = "\n" + section_rule("Self-Healing", 32) + "\n";
  out += fmt::format("  Mutation attempts: {}\n", pad_left(std::to_string(learning.total_attempts), 6));
  out += fmt::format("  Successful:        {}\n", pad_left(std::to_string(learning.total_successes), 6));
  out += fmt::format("  Success rate:      {}%\n", pad_left(fmt::format("{:.1f}", learning.success_rate * 100.0), 5));

  // A copy, so that sorting never reorders the caller's LearningFigures.
  std::vector<ToolLearning> tools = learning.by_tool;
  if (listing == ToolListing::ByAttemptsSpaced) {
    out += '\n';
    std::stable_sort(tools.begin(), tools.end(), by_total_attempts);
  }
  for (const auto& tool : tools) {
    // Guards against division by zero for a tool with no attempts. 3 successes out of 4 attempts
    // gives 75.
    double rate = tool.total_attempts == 0
                      ? 0.0
                      : static_cast<double>(tool.successes) / static_cast<double>(tool.total_attempts) * 100.0;
    out += fmt::format("    {} {}/{} ({}%)\n", pad_right(printable_text(tool.tool_name), 20),
                       pad_left(std::to_string(tool.successes), 3), pad_left(std::to_string(tool.total_attempts), 3),
                       pad_left(fmt::format("{:.0f}", rate), 4));
  }
  return out;
}

}  // namespace tolvark::cli
