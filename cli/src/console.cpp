/*
 * Builds title-box text and writes single lines to standard output, flushing each so a reading
 * shell sees it at once.
 */
#include "console.h"

namespace tolvark::cli {
namespace {

// Two spaces, `left`, 49 copies of the three-byte UTF-8 '═', `right` and a line feed.
std::string box_rule(std::string_view left, std::string_view right) {
  std::string rule = "  ";
  rule += left;
  for (int i = 0; i < 49; ++i) rule += "═";
  rule += right;
  rule += '\n';
  return rule;
}

}  // namespace

void print_output_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string title_box(std::string_view title_line) {
  std::string box = box_rule("╔", "╗");
  box += title_line;
  box += '\n';
  box += box_rule("╚", "╝");
  return box;
}

}  // namespace tolvark::cli
