// Line splitting shared by the content router and the line compressors.
#pragma once

#include <string_view>
#include <vector>

namespace tolvark::text {

// Splits at each line feed; a carriage return directly before a line feed goes
// with it, a final line feed does not start another (empty) line, and an empty
// text has no lines. A carriage return at the very end of a text that does not
// end in a line feed stays part of the last line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The line of `text` that starts at `start` (< text.size()), split as
// split_lines splits; `start` moves past it. Walking a text this way keeps no
// list of its lines, which for a text of line feeds is sixteen bytes a byte.
std::string_view next_line(std::string_view text, std::size_t& start);

}  // namespace tolvark::text
