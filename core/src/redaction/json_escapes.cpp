/*
 * Decodes the JSON escape at a given position, appends its UTF-8 form to `out` and returns how
 * many bytes of text it spanned (2, 6 or 12), or 0 with `out` unchanged when no valid escape
 * starts there.
 */
#include "redaction/json_escapes.h"

#include "base/text/utf8.h"

namespace tolvark::redaction {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `pos`, or -1.
long unicode_unit(std::string_view text, std::size_t pos) {
  // Six bytes: a backslash, 'u' and four hex digits, read most significant first.
  if (text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

std::size_t decode_json_escape(std::string_view text, std::size_t pos, std::string& out) {
  if (pos + 1 >= text.size() || text[pos] != '\\') return 0;
  switch (text[pos + 1]) {
    case '"': out += '"'; return 2;
    case '\\': out += '\\'; return 2;
    case '/': out += '/'; return 2;
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    default: break;
  }
  const long unit = unicode_unit(text, pos);
  if (unit < 0) return 0;
  if (unit < 0xD800 || unit > 0xDFFF) {
    text::append_utf8(static_cast<char32_t>(unit), out);
    return 6;
  }
  // A low surrogate first, or a high one without a low escape right after it, is not decoded.
  if (unit > 0xDBFF) return 0;
  const long low = unicode_unit(text, pos + 6);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  text::append_utf8(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00),
                    out);
  return 12;
}

}  // namespace tolvark::redaction
