// The escapes of a JSON string, for the code that reads JSON text itself
// rather than through the reader (reader.h), which decodes them the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvark::json {

// The escape that starts at `text[pos]` (a backslash): appends the UTF-8 of
// what it stands for to `out` and returns its length in `text`: 2 for the
// two-byte escapes (quote, backslash, slash, b, f, n, r, t), 6 for a \uXXXX
// escape (hex digits in either case), 12 for a surrogate pair written as two
// of them. Returns 0 and appends nothing when no valid escape starts there
// (a lone surrogate included).
std::size_t decode_escape(std::string_view text, std::size_t pos, std::string& out);

}  // namespace tolvark::json
