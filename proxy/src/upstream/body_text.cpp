/*
 * Turns reply bodies into valid UTF-8 text. The charset parameter of the Content-Type chooses a
 * windows-1252 byte mapping; otherwise a byte order mark is stripped and invalid sequences are
 * repaired. `body_excerpt` cuts the decoded text so that its JSON-escaped form stays within a
 * limit, and it appends a note giving the original size.
 */
#include "upstream/body_text.h"

#include <array>

#include <fmt/format.h>

#include "base/json/writer.h"
#include "base/text/utf8.h"
#include "http/ascii.h"

namespace tolvark::proxy {

namespace {

// Compared exactly against the lowercased value from `charset_of`. ASCII and Latin-1 labels are
// decoded as windows-1252 too.
constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
    "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
    "us-ascii",       "windows-1252", "x-cp1252",
};

// Code points of the bytes 0x80 to 0x9F in windows-1252; the five bytes it
// leaves undefined map to the C1 controls of the same value.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::string_view kExcerptCut = " [... cut: the reply had {} bytes]";

bool is_windows_1252(std::string_view label) {
  for (std::string_view known : kWindows1252Labels) {
    if (label == known) return true;
  }
  return false;
}

}  // namespace

// `text/html; Charset="UTF-8"` gives "utf-8": the text after each ';' is trimmed, the name is
// lowercased and compared, and the quotes are stripped. The first charset parameter wins; with
// none, the result is empty.
std::string charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    // For the last parameter `semicolon` is npos, so substr takes the rest.
    std::string_view parameter = http::trim_blanks(content_type.substr(0, semicolon));
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (http::lower_ascii(http::trim_blanks(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = http::trim_blanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return http::lower_ascii(value);
  }
  return {};
}

std::string decode_body_text(std::string body, std::string_view content_type) {
  if (is_windows_1252(charset_of(content_type))) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        out += c;
      } else {
        // Bytes 0xA0 to 0xFF become the code point of the same value: 0xE9 gives U+00E9, two UTF-8
        // bytes. 0x80 gives U+20AC, three bytes.
        text::append_utf8(byte < 0xA0 ? kWindows1252High[byte - 0x80] : char32_t{byte}, out);
      }
    }
    return out;
  }
  // The byte order mark is stripped only on this path, not for the windows-1252 labels.
  if (body.starts_with(text::kByteOrderMark)) body.erase(0, text::kByteOrderMark.size());
  return text::is_valid_utf8(body) ? std::move(body) : text::to_valid_utf8(body);
}

std::string body_excerpt(std::string_view body, std::string_view content_type, std::size_t limit) {
  // Each byte read is at least one byte written: no more than `limit` of
  // them can show. A character that the cut would split is left out whole.
  std::string_view head = body.substr(0, limit);
  // For "a" C3 A9 with limit 2, the head "a" C3 is followed by A9, a continuation byte, so C3 is
  // dropped. Then C3 follows the cut, which is not a continuation byte, and the loop stops.
  for (std::size_t back = 0; head.size() < body.size() && back < 3 && !head.empty(); ++back) {
    if ((static_cast<unsigned char>(body[head.size()]) & 0xC0) != 0x80) break;
    head.remove_suffix(1);
  }
  std::string text = decode_body_text(std::string(head), content_type);
  std::size_t shown = 0;
  std::size_t written = 0;
  std::string escaped;
  while (shown < text.size()) {
    std::size_t next = shown;
    text::decode_next(text, next);
    escaped.clear();
    json::write_string(std::string_view(text).substr(shown, next - shown), escaped);
    // The escaped length counts what the character costs in JSON: a quotation mark costs 2, plain
    // 'a' costs 1.
    const std::size_t cost = escaped.size() - 2;  // without the quotation marks
    if (written + cost > limit) break;
    written += cost;
    shown = next;
  }
  // When the whole body fits, it is returned without the cut note.
  if (shown == text.size() && head.size() == body.size()) return text;
  text.resize(shown);
  // The note is added after the limit, for example " [... cut: the reply had 5000 bytes]".
  text += fmt::format(kExcerptCut, body.size());
  return text;
}

}  // namespace tolvark::proxy
