// Unicode white space and case mapping, independent of the C locale.
#pragma once

#include <string>
#include <string_view>

namespace tolvark::text {

// True for the 25 code points with the Unicode White_Space property (blank,
// tab, line feed, vertical tab, form feed, carriage return, U+0085, no-break
// space, the U+2000 range, line and paragraph separators, ideographic space...).
bool is_white_space(char32_t code_point);

// `text` without leading and/or trailing White_Space characters. Invalid UTF-8
// is never white space, so trimming stops at it.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode case mappings (one character may become up to three, so ß
// upper-cases to SS). The result is valid UTF-8; invalid input bytes become
// U+FFFD. Final-sigma context is not applied: lower-cased text is only ever
// compared with ASCII words.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

}  // namespace tolvark::text
