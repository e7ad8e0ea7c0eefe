// Compressing one text by a content kind, as the module's compress method and
// compress_text function do: unlike the per-call pipeline, no redaction, no
// compressor switch, no store and no counting.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tolvark/compressors.h"

namespace tolvark::python {

// The kind a content-type hint asks for, looked up after full Unicode
// lower-casing and trimming of white space: "json_array" and "json" give
// JsonArray, "json_object" JsonObject, "code" Code, "log" and "logs" Log,
// every other text Text.
compression::ContentKind kind_from_hint(std::string_view hint);

// `content` compressed as `kind`: JsonArray and JsonObject through the smart
// crusher with `target_ratio` (content that the crusher refuses comes back
// unchanged); Code in the language detect_code_language finds, unchanged when
// its parse runs past `parse_time_limit`; Log through the log compressor;
// every other kind through the text compressor. Always gives a text.
std::string compress_by_kind(std::string_view content, compression::ContentKind kind, double target_ratio,
                             std::chrono::microseconds parse_time_limit = compression::kParseTimeLimit);

// `content` compressed as the module's compress_text function does it: by the
// kind the content router finds, at ratio 0.3 (no loop state exists there).
std::string compress_by_detected_kind(std::string_view content,
                                      std::chrono::microseconds parse_time_limit = compression::kParseTimeLimit);

}  // namespace tolvark::python
