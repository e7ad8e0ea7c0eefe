// The text compressor: tidies plain text by squeezing runs of blank lines and
// removing separator lines and trailing white space.
//
// A pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvark::compression {

// A text of 10 bytes or more with: every run of three or more line feeds cut
// to two, lines made only of "*", "-" and "_" (at least three bytes once
// trimmed) removed, each line's trailing white space removed, lines joined
// with line feeds, and white space trimmed at both ends. A shorter text comes
// back unchanged. Never fails.
std::string compress_text_content(std::string_view text);

}  // namespace tolvark::compression
