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

}  // namespace tolvark::cli
