// UTF-8 decoding and repair. Invalid input is never refused: each maximal
// invalid subpart (the longest prefix of a well-formed sequence, or one stray
// byte) stands for one U+FFFD, as Unicode recommends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvark::text {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length in bytes of the well-formed sequence that starts at `pos`, or 0 when
// the bytes there are not one.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos);

// Length of the maximal invalid subpart at `pos` (at least 1); only meaningful
// where valid_sequence_length is 0.
std::size_t invalid_sequence_length(std::string_view text, std::size_t pos);

// Decodes the code point at `pos` and moves `pos` past it; an invalid subpart
// decodes as U+FFFD. `pos` must be below text.size().
char32_t decode_next(std::string_view text, std::size_t& pos);

// Decodes the code point that ends just before `end` and moves `end` back to
// its first byte; an invalid byte decodes as U+FFFD and moves back one byte.
char32_t decode_prev(std::string_view text, std::size_t& end);

bool is_valid_utf8(std::string_view text);

// `text` with every invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

void append_utf8(char32_t code_point, std::string& out);

}  // namespace tolvark::text
