// Text laid out for the terminal: texts that arrive from outside (tool names
// taken from agents' traffic) made harmless to print, and padding to a column
// width counted in code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvark::cli {

// `text` as valid UTF-8 in which every control character (U+0000-U+001F,
// U+007F and U+0080-U+009F) and every invalid byte sequence stands as U+FFFD,
// so printing it can neither move the cursor nor change colours. Each replaced
// character stays one code point wide.
std::string printable_text(std::string_view text);

// `text` without the terminal's escape sequences (colour codes such as
// "\x1b[31m", and any other ESC sequence), then made printable_text.
std::string without_terminal_codes(std::string_view text);

// The number of code points of `text`; each invalid subpart counts as one.
std::size_t code_point_count(std::string_view text);

// `text` right-aligned (spaces before it) or left-aligned (spaces after it) in
// `width` code points. A longer text is returned whole, never cut.
std::string pad_left(std::string_view text, std::size_t width);
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace tolvark::cli
