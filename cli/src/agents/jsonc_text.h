// Finding one's way in a JSON text that may hold comments and trailing
// commas (the form of OpenCode's opencode.json), so that it can be edited as
// text: a span of ours put in, the same span taken out, every other byte as
// the user wrote it. The scanner reads the text as it stands and never
// rewrites it. Plain functions on their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace tolvark::cli {

// A half-open range of byte positions [begin, end).
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One "key": value member of an object.
struct JsoncMember {
  std::string key;    // decoded from its JSON string
  TextSpan key_span;  // the key with its quotes
  TextSpan value;     // the value as written
};

// An object's braces and its members in order.
struct JsoncObject {
  std::size_t open = 0;   // the position of "{"
  std::size_t close = 0;  // the position of the matching "}"
  std::vector<JsoncMember> members;

  // The first member named `key`, and how many members bear that name.
  const JsoncMember* find(std::string_view key) const;
  std::size_t count(std::string_view key) const;
};

// The positions of every comment ("//" through the end of its line, without
// the line end; "/*" through "*/") outside strings, in order. An unclosed
// comment runs to the end of the text.
std::vector<TextSpan> jsonc_comments(std::string_view text);

// The object whose "{" stands at `open`, read member by member; nested
// values are skipped whole. Nullopt when the text there is not a well-formed
// object (the scanner stops at the first thing it does not expect, and is
// bounded by the length of the text).
std::optional<JsoncObject> jsonc_object_at(std::string_view text, std::size_t open);

// The position of the first byte that is neither white space nor part of a
// comment at or after `from`; the text's length when there is none.
std::size_t jsonc_next_token(std::string_view text, std::size_t from);

// `text` parsed as JSON that may hold comments and trailing commas (as
// VS Code and OpenCode read their files), nested as deep as the JSON reader
// allows. The error says what is wrong and where: "syntax error at line 3,
// column 5".
Result<boost::json::value> parse_jsonc(std::string_view text);

// The spans in `text` that a program marked with comments of its own: each
// from a comment equal to one of `begins` through the first comment equal to
// `end` after it, in order. Only comments count (a marker text inside a
// string is not one).
std::vector<TextSpan> jsonc_marked_spans(std::string_view text, const std::vector<std::string_view>& begins,
                                         std::string_view end);

// `text` without the spans, given in order and apart.
std::string without_spans(std::string_view text, const std::vector<TextSpan>& spans);

// The spaces and tabs that begin the line holding position `pos`.
std::string_view line_indent(std::string_view text, std::size_t pos);

}  // namespace tolvark::cli
