// The content router: decides what kind of text a tool result is, so that it
// goes to the compressor that suits it. It looks at the text only: a JSON
// parse, then keyword and marker searches in the first five lines.
//
// Stateless; safe to call from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvark::compression {

enum class ContentKind : std::uint8_t { JsonArray, JsonObject, Code, Log, Text, Unknown };

// "json_array", "json_object", "code", "log", "text" or "unknown".
std::string_view name(ContentKind kind);

// The kind of `text`: JsonArray or JsonObject when it parses as one JSON
// value (every value that is not an array counts as JsonObject), otherwise
// Code, Log or Text by its first five lines. Never Unknown; never fails.
ContentKind detect_content_kind(std::string_view text);

struct DetectedContent {
  ContentKind kind = ContentKind::Text;
  // The parsed array when kind is JsonArray, so it need not be parsed again;
  // absent for every other kind.
  std::optional<boost::json::value> json;
};

// detect_content_kind() that also hands back the parsed JSON array.
DetectedContent detect_content(std::string_view text);

// detect_content() for a text that has already been parsed: `parsed` holds
// the value that parsing `text` gives (object members may be in any order),
// or nullopt when `text` is not JSON. Reads at most the first lines of `text`.
DetectedContent detect_parsed_content(std::string_view text, std::optional<boost::json::value> parsed);

}  // namespace tolvark::compression
