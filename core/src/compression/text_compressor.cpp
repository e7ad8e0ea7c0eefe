/*
 * Tidies plain text in three passes over the whole text: squeeze_line_feeds shortens runs of line
 * feeds, a line pass drops separator lines, and a second line pass strips each line's trailing
 * white space before both ends are trimmed.
 */
#include "tolvark/compressors.h"

#include "base/text/unicode.h"
#include "text/lines.h"

namespace tolvark::compression {
namespace {

constexpr std::size_t kShortestCompressed = 10;

// Drops every line feed that follows two line feeds in a row.
std::string squeeze_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Counts consecutive line feeds; any other byte, a carriage return included, resets it, so
  // "a\n\n\n\nb" becomes "a\n\nb".
  std::size_t run = 0;
  for (char c : text) {
    if (c != '\n') {
      run = 0;
    } else if (++run > 2) {
      continue;
    }
    out += c;
  }
  return out;
}

bool is_separator(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  // "---" and " *-_ " count as separators; "--" and "-a-" do not.
  return trimmed.size() >= 3 && trimmed.find_first_not_of("*-_") == std::string_view::npos;
}

}  // namespace

std::string compress_text_content(std::string_view text) {
  if (text.size() < kShortestCompressed) return std::string(text);
  const std::string squeezed = squeeze_line_feeds(text);

  std::string kept;
  kept.reserve(squeezed.size());
  bool first = true;
  for (std::size_t start = 0; start < squeezed.size();) {
    const std::string_view line = text::next_line(squeezed, start);
    if (is_separator(line)) continue;
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }

  std::string tidy;
  tidy.reserve(kept.size());
  first = true;
  for (std::size_t start = 0; start < kept.size();) {
    const std::string_view line = text::next_line(kept, start);
    if (!first) tidy += '\n';
    tidy.append(text::trim_end(line));
    first = false;
  }
  return std::string(text::trim(tidy));
}

}  // namespace tolvark::compression
