// The log compressor: drops repeated lines of a log while keeping every line
// that looks important (errors, warnings, failures, banners), and says how
// many lines it dropped.
//
// A pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvark::compression {

// Keeps each line that is important or whose text, trimmed of white space, has
// not been seen on an earlier unimportant line; joins the kept lines with line
// feeds and, when lines were dropped, appends
// "\n[... N duplicate lines suppressed ...]". A text of fewer than three lines
// comes back unchanged. Never fails.
std::string compress_log_content(std::string_view text);

}  // namespace tolvark::compression
