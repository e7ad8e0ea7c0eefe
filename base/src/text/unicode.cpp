/*
 * Classifies white space by code point, and trims or case-maps UTF-8 text. Trimming walks code
 * points from the front with decode_next and from the back with decode_prev, and returns views
 * into the caller's text. Case mapping copies ASCII with a fixed offset of 32. It looks up every
 * other code point in a sorted table whose entries give up to three code points, and encodes the
 * result again with append_utf8.
 */
#include "base/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text/utf8.h"

namespace tolvark::text {
namespace {

// One table entry; slots of to after the mapping are zero, so a code point maps to one, two or
// three code points.
struct CaseMapping {
  char32_t from;
  char32_t to[3];
};

#include "text/case_tables.inc"

template <std::size_t N>
std::string map_case(std::string_view text, const CaseMapping (&table)[N], bool upper) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (upper && b >= 'a' && b <= 'z') b -= 32;
      if (!upper && b >= 'A' && b <= 'Z') b += 32;
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    char32_t cp = decode_next(text, pos);
    // The binary search needs the table sorted by from. A code point without an entry is copied
    // unchanged, and a bad sequence comes out as the replacement character.
    auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                               [](const CaseMapping& m, char32_t c) { return m.from < c; });
    if (it == std::end(table) || it->from != cp) {
      append_utf8(cp, out);
      continue;
    }
    for (char32_t mapped : it->to) {
      if (mapped == 0) break;
      append_utf8(mapped, out);
    }
  }
  return out;
}

}  // namespace

bool is_white_space(char32_t c) {
  // Below 0x21, only space and tab through carriage return count.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // decode_next moves a copy of the position, so the first non-space character is not consumed.
    if (!is_white_space(decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t prev = end;
    if (!is_white_space(decode_prev(text, prev))) break;
    end = prev;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_upper(std::string_view text) { return map_case(text, kUpperMappings, true); }
std::string to_lower(std::string_view text) { return map_case(text, kLowerMappings, false); }

}  // namespace tolvark::text
