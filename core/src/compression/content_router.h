// The content router (detect_content_kind in tolvark/compressors.h) in the
// forms the per-call routine uses: handing back the parsed JSON array, or
// starting from a text it has already parsed.
//
// Stateless; safe to call from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "tolvark/compressors.h"

namespace tolvark::compression {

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
