// The engine's compressors, each usable on its own: the kind of a text, and
// the compressor for each kind. The per-call routine (tolvark/pipeline.h)
// redacts a result first and then picks among these by the kind it finds;
// these functions neither redact nor count.
//
// All are pure functions that keep no state between calls; safe to call from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvark::compression {

// What kind of text a tool result is, so that it goes to the compressor that
// suits it.
enum class ContentKind : std::uint8_t { JsonArray, JsonObject, Code, Log, Text, Unknown };

// "json_array", "json_object", "code", "log", "text" or "unknown".
std::string_view name(ContentKind kind);

// The kind of `text`, from the text alone: JsonArray or JsonObject when it
// parses as one JSON value (every value that is not an array counts as
// JsonObject), otherwise Code, Log or Text by keyword and marker searches in
// its first five lines. Never Unknown; never fails.
ContentKind detect_content_kind(std::string_view text);

// How long one parse of the code compressor may take before the text is
// returned unchanged. The engine is held for the whole parse, and some inputs
// parse in time that grows with the square of their length, so the limit is
// short. The parser notices the limit only between its steps, and at the end
// of a text that leaves it deep in unfinished constructs one step wraps up
// the whole stack, so a call can run some tenths of a second past the limit;
// the limit leaves room for that within 1.5 s for one call.
inline constexpr std::chrono::microseconds kParseTimeLimit = std::chrono::milliseconds(750);

// Guesses the language of `text` from its first line ("#!/" interpreter
// line) and then from how its first 10 non-empty lines begin; falls back to
// "rust" when the whole text contains "::" or "fn ". Returns "rust",
// "python", "javascript" or "unknown".
std::string_view detect_code_language(std::string_view text);

// The code compressor: `text` with the bodies of its functions and classes
// replaced by "/* ... */", keeping signatures, declarations, imports and
// top-level statements, parsed with the tree-sitter grammar that
// `language_name` selects ("rust"; "python"; "javascript", "typescript",
// "js", "ts"). Returns `text` unchanged when it is short, when it is longer
// than 1 MiB or holds a NUL byte (neither is parsed), when the name selects
// no grammar, when the runtime refuses the grammar, when the parse
// yields no tree (including a parse that runs past `time_limit`) and when
// there is nothing to elide. Each thread reuses its own parsers.
std::string compress_code_content(std::string_view text, std::string_view language_name,
                                  std::chrono::microseconds time_limit = kParseTimeLimit);

// The log compressor: keeps each line that is important (errors, warnings,
// failures, banners) or whose text, trimmed of white space, has not been seen
// on an earlier unimportant line; joins the kept lines with line feeds and,
// when lines were dropped, appends "\n[... N duplicate lines suppressed ...]".
// A text of fewer than three lines comes back unchanged. Never fails.
std::string compress_log_content(std::string_view text);

// The text compressor: a text of 10 bytes or more with every run of three or
// more line feeds cut to two, lines made only of "*", "-" and "_" (at least
// three bytes once trimmed) removed, each line's trailing white space
// removed, lines joined with line feeds, and white space trimmed at both
// ends. A shorter text comes back unchanged. Never fails.
std::string compress_text_content(std::string_view text);

// The JSON smart crusher on the JSON text `text`:
//   - not JSON: error "parse error: " and the reader's message;
//   - an array of 3 or more items: ceil(ratio * n) of its first n (at most
//     200) items, at least one, picked to cover the most distinct keys, words
//     and values, as a compact JSON array (keys sorted) in their input order;
//   - an array of 0 to 2 items, or an object: `text` unchanged;
//   - a string, number, boolean or null: error
//     "unsupported type for smart crusher".
Result<std::string> crush_json_content(std::string_view text, double ratio);

}  // namespace tolvark::compression
