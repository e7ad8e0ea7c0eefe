#include "compression/content_router.h"

#include <algorithm>
#include <array>
#include <vector>

#include "text/lines.h"

namespace tolvark::compression {
namespace {

constexpr std::size_t kLinesLooked = 5;

constexpr std::array<std::string_view, 25> kCodeKeywords = {
    "fn ",     "def ",  "function ", "class ", "impl ",  "import ", "pub ",       "let ", "const ",
    "var ",    "if ",   "else ",     "for ",   "while ", "return ", "match ",     "use ", "mod ",
    "struct ", "enum ", "trait ",    "async ", "await ", "pub fn",  "pub struct",
};

constexpr std::array<std::string_view, 13> kLogMarkers = {
    "[INFO]", "[WARN]", "[ERROR]", "[DEBUG]", "[TRACE]", "INFO:", "WARN:",
    "ERROR:", "DEBUG:", "202",     "2024",    "2025",    "2026",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first kLinesLooked lines of `text`, split without reading further.
std::vector<std::string_view> first_lines(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < kLinesLooked && end < text.size(); ++count) {
    const std::size_t feed = text.find('\n', end);
    end = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  return text::split_lines(text.substr(0, end));
}

bool any_line_contains(const std::vector<std::string_view>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) { return contains(line, part); });
}

// The first lines are looked at as if joined (by a line feed for the code
// keywords, a blank for the log markers); no keyword or marker holds either,
// so none can span two lines and each line is searched on its own.
ContentKind kind_by_lines(std::string_view text) {
  const std::vector<std::string_view> lines = first_lines(text);
  if (lines.size() < 2) return ContentKind::Text;
  for (std::string_view keyword : kCodeKeywords) {
    if (any_line_contains(lines, keyword)) return ContentKind::Code;
  }
  if (any_line_contains(lines, "T")) return ContentKind::Log;
  if (any_line_contains(lines, "-") && any_line_contains(lines, ":")) return ContentKind::Log;
  for (std::string_view marker : kLogMarkers) {
    if (any_line_contains(lines, marker)) return ContentKind::Log;
  }
  return ContentKind::Text;
}

}  // namespace

std::string_view name(ContentKind kind) {
  switch (kind) {
    case ContentKind::JsonArray: return "json_array";
    case ContentKind::JsonObject: return "json_object";
    case ContentKind::Code: return "code";
    case ContentKind::Log: return "log";
    case ContentKind::Text: return "text";
    case ContentKind::Unknown: break;
  }
  return "unknown";
}

DetectedContent detect_content(std::string_view text, std::size_t item_limit) {
  switch (scan_json(text).shape) {
    case JsonShape::NotJson: break;
    case JsonShape::Array: return {ContentKind::JsonArray, array_items(text, item_limit)};
    case JsonShape::Other: return {ContentKind::JsonObject, {}};
  }
  return {kind_by_lines(text), {}};
}

ContentKind detect_content_kind(std::string_view text) { return detect_content(text).kind; }

}  // namespace tolvark::compression
