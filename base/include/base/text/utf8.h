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
// U+FEFF, which some programs write at the start of a UTF-8 text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length in bytes of the well-formed sequence that starts at `pos`, or 0 when
// the bytes there are not one.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos);

// Length of the maximal invalid subpart at `pos` (at least 1); only meaningful
// where valid_sequence_length is 0.
std::size_t invalid_sequence_length(std::string_view text, std::size_t pos);

// The two answers above in one inline call for scanning loops: the length of
// the sequence at `p` (whose first byte is 0x80 or above; `end` bounds it)
// and whether it is well formed. When it is not, the length is that of its
// maximal invalid subpart.
inline std::size_t scan_sequence(const unsigned char* p, const unsigned char* end, bool& valid) {
  valid = false;
  unsigned char lead = p[0];
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  auto available = static_cast<std::size_t>(end - p);
  if (available < 2 || p[1] < low || p[1] > high) return 1;
  if (length > 2) {
    if (available < 3 || (p[2] & 0xC0) != 0x80) return 2;
    if (length > 3 && (available < 4 || (p[3] & 0xC0) != 0x80)) return 3;
  }
  valid = true;
  return length;
}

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
