// The code compressor: replaces the bodies of functions and classes in source
// text with "/* ... */", keeping signatures, declarations, imports and
// top-level statements. It parses with tree-sitter (Rust, Python, and the
// JavaScript grammar also for TypeScript) and never fails: whenever it cannot
// do better it returns the text unchanged.
//
// Safe to call from any thread; each thread reuses its own parsers (see
// compression/parser_cache.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvark::compression {

// What replaces each elided body.
inline constexpr std::string_view kElisionMarker = "/* ... */";

// Texts shorter than this, or with fewer lines, are returned unchanged.
inline constexpr std::size_t kMinCodeBytes = 30;
inline constexpr std::size_t kMinCodeLines = 6;

// Bodies shorter than this many bytes are kept.
inline constexpr std::size_t kMinElidedBodyBytes = 5;

// How long one parse may take before the text is returned unchanged. The
// engine is held for the whole parse, and some inputs parse in time that grows
// with the square of their length, so the limit is short.
inline constexpr std::chrono::microseconds kParseTimeLimit = std::chrono::seconds(1);

// Guesses the language of `text` from its first line ("#!/" interpreter
// line) and then from how its first 10 non-empty lines begin; falls back to
// "rust" when the whole text contains "::" or "fn ". Returns "rust",
// "python", "javascript" or "unknown".
std::string_view detect_code_language(std::string_view text);

// `text` with the bodies of its functions and classes replaced by
// kElisionMarker, parsed with the grammar that `language_name` selects
// ("rust"; "python"; "javascript", "typescript", "js", "ts"). Returns `text`
// unchanged when it is short, when the name selects no grammar, when the
// runtime refuses the grammar, when the parse yields no tree (including a
// parse that runs past `time_limit`) and when there is nothing to elide.
std::string compress_code_content(std::string_view text, std::string_view language_name,
                                  std::chrono::microseconds time_limit = kParseTimeLimit);

}  // namespace tolvark::compression
