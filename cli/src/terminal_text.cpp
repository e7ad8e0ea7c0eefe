/*
 * Makes outside text printable. without_terminal_codes drops escape sequences byte by byte, then
 * printable_text turns control code points into U+FFFD; the padding functions count width in code
 * points through code_point_count.
 */
#include "terminal_text.h"

#include "base/text/utf8.h"

namespace tolvark::cli {
namespace {

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = text::decode_next(text, pos);
    text::append_utf8(is_control(c) ? text::kReplacementChar : c, out);
  }
  return out;
}

std::string without_terminal_codes(std::string_view text) {
  constexpr char kEscape = '\x1b';
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] != kEscape) {
      kept += text[pos++];
      continue;
    }
    ++pos;
    if (pos >= text.size()) break;
    const char kind = text[pos++];
    if (kind == '[') {
      // Parameters and intermediates, up to the final byte (0x40-0x7E).
      while (pos < text.size() && (text[pos] < 0x40 || text[pos] > 0x7E) && text[pos] >= 0x20) ++pos;
      // An unterminated sequence takes the rest of the text.
      if (pos < text.size()) ++pos;
    } else if (kind == ']') {
      // A text command, up to BEL or ESC backslash.
      while (pos < text.size() && text[pos] != '\x07' && text[pos] != kEscape) ++pos;
      if (pos < text.size() && text[pos] == '\x07') {
        ++pos;
      } else if (pos + 1 < text.size() && text[pos + 1] == '\\') {
        pos += 2;
      }
    }
    // Any other escape is ESC and one byte, both dropped.
  }
  // A control byte left over, such as a bare BEL, still ends up as U+FFFD.
  return printable_text(kept);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) text::decode_next(text, pos);
  return count;
}

// "héllo" counts 5 code points though it is 6 bytes, so a width of 7 adds two spaces.
std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t length = code_point_count(text);
  std::string out(length < width ? width - length : 0, ' ');
  out += text;
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t length = code_point_count(text);
  std::string out(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

}  // namespace tolvark::cli
