#include "compression/content_router.h"

#include <array>
#include <string>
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

std::string join(const std::vector<std::string_view>& lines, char separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out.append(lines[i]);
  }
  return out;
}

ContentKind kind_by_lines(std::string_view text) {
  const std::vector<std::string_view> lines = first_lines(text);
  if (lines.size() < 2) return ContentKind::Text;
  const std::string code_view = join(lines, '\n');
  for (std::string_view keyword : kCodeKeywords) {
    if (contains(code_view, keyword)) return ContentKind::Code;
  }
  const std::string log_view = join(lines, ' ');
  if (contains(log_view, "T")) return ContentKind::Log;
  if (contains(log_view, "-") && contains(log_view, ":")) return ContentKind::Log;
  for (std::string_view marker : kLogMarkers) {
    if (contains(log_view, marker)) return ContentKind::Log;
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
