/*
 * Splits text into views of the input. split_lines only loops next_line until the cursor reaches
 * the end, so both follow one rule for line ends.
 */
#include "text/lines.h"

namespace tolvark::text {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) lines.push_back(next_line(text, start));
  return lines;
}

std::string_view next_line(std::string_view text, std::size_t& start) {
  const std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) {
    const std::string_view line = text.substr(start);
    start = text.size();
    return line;
  }
  std::size_t stop = end;
  // The guard keeps an empty line from reaching before `start`. For "a\r\nb" from 0, the line is
  // "a" and start becomes 3.
  if (stop > start && text[stop - 1] == '\r') --stop;
  const std::string_view line = text.substr(start, stop - start);
  start = end + 1;
  return line;
}

}  // namespace tolvark::text
