/*
 * Decodes the one JSON backslash escape at an offset, appending its UTF-8 bytes to a string and
 * returning how many input bytes it spans (0 when none starts there).
 */
#include "base/json/escapes.h"

#include "json/unescape.h"

namespace tolvark::json {

std::size_t decode_escape(std::string_view text, std::size_t pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '\\') return 0;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  char decoded[4];
  char* w = decoded;
  const std::size_t length = detail::unescape(begin + pos, begin + text.size(), w);
  // Only the bytes unescape wrote, counted by how far it moved `w`, are appended.
  out.append(decoded, static_cast<std::size_t>(w - decoded));
  return length;
}

}  // namespace tolvark::json
