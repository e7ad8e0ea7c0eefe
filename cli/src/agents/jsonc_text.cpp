/*
 * Reads JSON that may hold comments and trailing commas by byte position without changing it, and
 * hands the same text to Boost.JSON's stream parser for a full check. jsonc_next_token, which
 * skips white space and comments, underlies both the member walk in jsonc_object_at and the skip
 * over nested values in past_value. jsonc_comments feeds jsonc_marked_spans, whose spans
 * without_spans then cuts out. Every position is a byte offset into the text that was scanned, so
 * spans and members hold only for that exact text.
 */
#include "agents/jsonc_text.h"

#include <algorithm>
#include <string>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "base/json/reader.h"

namespace tolvark::cli {
namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One past the string whose opening quote stands at `open`; nullopt when it
// does not end.
std::optional<std::size_t> past_string(std::string_view text, std::size_t open) {
  // A backslash skips the byte after it, so \" does not end the string; a backslash as the last
  // byte runs the loop past the end, giving nullopt.
  for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return std::nullopt;
}

// One past the comment that starts at `start` ("//" or "/*").
std::size_t past_comment(std::string_view text, std::size_t start) {
  // Callers reach this only through starts_comment, which guarantees the second byte exists. A
  // line comment stops before its "\n", which stays with the text.
  if (text[start + 1] == '/') {
    std::size_t line_end = text.find('\n', start);
    return line_end == std::string_view::npos ? text.size() : line_end;
  }
  std::size_t close = text.find("*/", start + 2);
  return close == std::string_view::npos ? text.size() : close + 2;
}

bool starts_comment(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && text[pos] == '/' && (text[pos + 1] == '/' || text[pos + 1] == '*');
}

// One past the value that starts at `start`; nullopt when none does.
std::optional<std::size_t> past_value(std::string_view text, std::size_t start) {
  if (start >= text.size()) return std::nullopt;
  char first = text[start];
  if (first == '"') return past_string(text, start);
  if (first == '{' || first == '[') {
    // Each opener pushes its closer, and each closer must match the last one pushed. For "{[1]}"
    // at 0, '}' and ']' are pushed, ']' at 3 pops one, and '}' at 4 empties the stack, giving 5. A
    // mismatch such as "{]" gives nullopt.
    std::string closers;  // the brackets still to close, innermost last
    for (std::size_t pos = start; pos < text.size();) {
      pos = jsonc_next_token(text, pos);
      if (pos >= text.size()) return std::nullopt;
      char c = text[pos];
      if (c == '"') {
        auto end = past_string(text, pos);
        if (!end) return std::nullopt;
        pos = *end;
        continue;
      }
      if (c == '{' || c == '[') closers += c == '{' ? '}' : ']';
      if (c == '}' || c == ']') {
        if (closers.empty() || closers.back() != c) return std::nullopt;
        closers.pop_back();
        if (closers.empty()) return pos + 1;
      }
      // Bytes of numbers and literals inside nested values pass one at a time, unchecked.
      ++pos;
    }
    return std::nullopt;
  }
  // A bare scalar runs up to the next delimiter, so "true," ends at the comma; the word itself is
  // not checked here.
  std::size_t pos = start;
  while (pos < text.size() && !is_json_blank(text[pos]) && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
         text[pos] != ':' && text[pos] != '"' && !starts_comment(text, pos)) {
    ++pos;
  }
  // No value at all, as in "key": followed directly by a comma, fails.
  if (pos == start) return std::nullopt;
  return pos;
}

}  // namespace

const JsoncMember* JsoncObject::find(std::string_view key) const {
  for (const JsoncMember& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

std::size_t JsoncObject::count(std::string_view key) const {
  std::size_t found = 0;
  // Duplicate keys are all counted, while find returns only the first of them.
  for (const JsoncMember& member : members) found += member.key == key ? 1 : 0;
  return found;
}

std::size_t jsonc_next_token(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    if (is_json_blank(text[pos])) {
      ++pos;
    } else if (starts_comment(text, pos)) {
      pos = past_comment(text, pos);
    } else {
      break;
    }
  }
  return pos < text.size() ? pos : text.size();
}

std::vector<TextSpan> jsonc_comments(std::string_view text) {
  std::vector<TextSpan> comments;
  for (std::size_t pos = 0; pos < text.size();) {
    // Strings are skipped whole, so the "//" in a URL string is not a comment; an unclosed string
    // ends the scan.
    if (text[pos] == '"') {
      pos = past_string(text, pos).value_or(text.size());
    } else if (starts_comment(text, pos)) {
      std::size_t end = past_comment(text, pos);
      comments.push_back({pos, end});
      pos = end;
    } else {
      ++pos;
    }
  }
  return comments;
}

std::optional<JsoncObject> jsonc_object_at(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '{') return std::nullopt;
  JsoncObject object;
  object.open = open;
  for (std::size_t pos = open + 1;;) {
    pos = jsonc_next_token(text, pos);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') {
      object.close = pos;
      return object;
    }
    if (text[pos] != '"') return std::nullopt;
    auto key_end = past_string(text, pos);
    if (!key_end) return std::nullopt;
    auto key = json::parse_json(text.substr(pos, *key_end - pos));
    if (!key || !key->is_string()) return std::nullopt;
    std::size_t colon = jsonc_next_token(text, *key_end);
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
    std::size_t value = jsonc_next_token(text, colon + 1);
    auto value_end = past_value(text, value);
    if (!value_end) return std::nullopt;
    object.members.push_back({std::string(key->as_string()), {pos, *key_end}, {value, *value_end}});
    pos = jsonc_next_token(text, *value_end);
    if (pos >= text.size()) return std::nullopt;
    // After a comma the next pass may meet "}", which accepts a trailing comma; a comma right
    // after "{" or a second comma fails the '"' check.
    if (text[pos] == ',') {
      ++pos;
    } else if (text[pos] != '}') {
      return std::nullopt;
    }
  }
}

Result<boost::json::value> parse_jsonc(std::string_view text) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  options.max_depth = json::kMaxJsonDepth;
  boost::json::stream_parser parser({}, options);
  boost::json::error_code error;
  std::size_t used = parser.write(text.data(), text.size(), error);
  // finish runs only after a clean write and catches cut-off text such as "{".
  if (!error) parser.finish(error);
  if (!error) return parser.release();
  std::string_view read = text.substr(0, used);
  std::size_t line_start = read.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return Error{fmt::format("{} at line {}, column {}", error.message(), 1 + std::count(read.begin(), read.end(), '\n'),
                           used - line_start + 1)};
}

std::vector<TextSpan> jsonc_marked_spans(std::string_view text, const std::vector<std::string_view>& begins,
                                         std::string_view end) {
  std::vector<TextSpan> spans;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t begin = kNone;
  for (const TextSpan& comment : jsonc_comments(text)) {
    std::string_view body = text.substr(comment.begin, comment.end - comment.begin);
    // A begin counts only while no span is open, and an end only while one is. A second begin
    // inside an open span, an end without a begin, and a begin that never closes add nothing.
    // Bodies must equal a marker byte for byte.
    if (begin == kNone && std::find(begins.begin(), begins.end(), body) != begins.end()) {
      begin = comment.begin;
    } else if (begin != kNone && body == end) {
      spans.push_back({begin, comment.end});
      begin = kNone;
    }
  }
  return spans;
}

std::string without_spans(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  std::size_t from = 0;
  for (const TextSpan& span : spans) {
    // The spans must be sorted and apart, as jsonc_marked_spans returns them.
    out.append(text.substr(from, span.begin - from));
    from = span.end;
  }
  out.append(text.substr(from));
  return out;
}

std::string_view line_indent(std::string_view text, std::size_t pos) {
  // Searching from pos - 1 keeps a "\n" at pos itself from counting as this line's start, and pos
  // 0 avoids the underflow.
  std::size_t start = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

}  // namespace tolvark::cli
