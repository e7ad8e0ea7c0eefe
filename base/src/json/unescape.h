// The decoding of one escape in a JSON string, written once for the reader
// (which decodes into a buffer of its own) and for decode_escape (escapes.h).
// Internal to json/.
#pragma once

#include <array>
#include <cstddef>

namespace tolvark::json::detail {

// What the byte after a backslash stands for, or 0 (for 'u' and for bytes
// that may not follow a backslash).
inline constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Four hex digits at `p` (which has four bytes), or -1.
inline long hex4(const unsigned char* p) {
  int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes the UTF-8 of `cp` at `w` (up to 4 bytes) and returns its length.
inline std::size_t encode_utf8(char32_t cp, char* w) {
  if (cp < 0x80) {
    w[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    w[0] = static_cast<char>(0xC0 | (cp >> 6));
    w[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (cp >> 12));
    w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  w[0] = static_cast<char>(0xF0 | (cp >> 18));
  w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  w[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// A \u escape at `q` (one, or a surrogate pair as two) in text that ends at
// `end`: see unescape.
__attribute__((noinline)) inline std::size_t unescape_unicode(const unsigned char* q, const unsigned char* end,
                                                              char*& w) {
  if (end - q < 6 || q[1] != 'u') return 0;
  long unit = hex4(q + 2);
  if (unit < 0) return 0;
  if (unit < 0xD800 || unit > 0xDFFF) {
    w += encode_utf8(static_cast<char32_t>(unit), w);
    return 6;
  }
  // Only a high surrogate followed by an escaped low one.
  if (unit > 0xDBFF || end - q < 12 || q[6] != '\\' || q[7] != 'u') return 0;
  long low = hex4(q + 8);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  w += encode_utf8(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00),
                   w);
  return 12;
}

// The escape at `q` (a backslash) in text that ends at `end`: writes what it
// stands for at `w` (which needs 4 bytes of room), moves `w` past it and
// returns the number of input bytes it takes (2, 6, or 12 for a surrogate
// pair); 0, with nothing written, when no valid escape starts there (a lone
// surrogate included).
inline std::size_t unescape(const unsigned char* q, const unsigned char* end, char*& w) {
  if (end - q >= 2) {
    if (char c = kUnescaped[q[1]]; c != 0) {
      *w++ = c;
      return 2;
    }
  }
  return unescape_unicode(q, end, w);
}

}  // namespace tolvark::json::detail
