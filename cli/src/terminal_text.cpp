#include "terminal_text.h"

#include "base/text/utf8.h"

namespace tolvark::cli {
namespace {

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

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) text::decode_next(text, pos);
  return count;
}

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
