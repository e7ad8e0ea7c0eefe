#include "tolvark/compressors.h"

#include <algorithm>
#include <array>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/text/unicode.h"
#include "text/lines.h"

namespace tolvark::compression {
namespace {

constexpr std::array<std::string_view, 7> kImportantWords = {"ERROR",     "FATAL", "PANIC", "WARN",
                                                             "EXCEPTION", "TRACE", "FAIL"};
constexpr std::array<std::string_view, 4> kImportantMarks = {"error[", "warning[", "panic!", "panicked"};
constexpr std::array<std::string_view, 3> kBannerStarts = {">>>", "===", "---"};
constexpr std::array<std::string_view, 2> kExitCode = {"exit code", "Exit code"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (std::string_view part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// `text` in upper case (full Unicode mapping), kept in `buffer`; ASCII text,
// the usual case, is mapped in place without a new string.
std::string_view upper_case(std::string_view text, std::string& buffer) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    buffer = text::to_upper(text);
    return buffer;
  }
  buffer.assign(text);
  for (char& c : buffer) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return buffer;
}

// `trimmed` is a line without white space at either end; `buffer` is scratch
// space.
bool is_important(std::string_view trimmed, std::string& buffer) {
  if (contains_any(trimmed, kImportantMarks) || contains_any(trimmed, kExitCode)) return true;
  for (std::string_view start : kBannerStarts) {
    if (trimmed.starts_with(start)) return true;
  }
  return contains_any(upper_case(trimmed, buffer), kImportantWords);
}

bool has_three_lines(std::string_view text) {
  std::size_t start = 0;
  for (int lines = 0; lines < 3; ++lines) {
    if (start >= text.size()) return false;
    text::next_line(text, start);
  }
  return true;
}

}  // namespace

std::string compress_log_content(std::string_view text) {
  if (!has_three_lines(text)) return std::string(text);
  // Open addressing: a text of millions of short distinct lines makes no
  // node per line to chase.
  boost::unordered_flat_set<std::string_view> seen;
  std::size_t duplicates = 0;
  std::string out;
  out.reserve(text.size());
  std::string buffer;
  bool first = true;
  for (std::size_t start = 0; start < text.size();) {
    const std::string_view line = text::next_line(text, start);
    const std::string_view trimmed = text::trim(line);
    if (!is_important(trimmed, buffer) && !seen.insert(trimmed).second) {
      ++duplicates;
      continue;
    }
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  if (duplicates > 0) out += "\n[... " + std::to_string(duplicates) + " duplicate lines suppressed ...]";
  return out;
}

}  // namespace tolvark::compression
