// Compressing one text by a content kind, as the module's compress method and
// compress_text function do: unlike the per-call pipeline, no redaction, no
// compressor switch, no store and no counting.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "compression/content_router.h"

namespace tolvark::python {

// The kind a content-type hint asks for, looked up after full Unicode
// lower-casing and trimming of white space: "json_array" and "json" give
// JsonArray, "json_object" JsonObject, "code" Code, "log" and "logs" Log,
// every other text Text.
compression::ContentKind kind_from_hint(std::string_view hint);

// `content` compressed as `kind`: JsonArray and JsonObject through the smart
// crusher with `target_ratio` (content that the crusher refuses comes back
// unchanged); Code in the language detect_code_language finds; Log through the
// log compressor; every other kind through the text compressor. Always gives
// a text.
std::string compress_by_kind(std::string_view content, compression::ContentKind kind, double target_ratio);

}  // namespace tolvark::python
