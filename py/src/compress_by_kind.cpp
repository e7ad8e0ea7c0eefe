/*
 * Maps a content-type hint to a content kind and sends one text to the compressor for that kind,
 * with the text compressor taking Text and Unknown. compress_by_detected_kind passes
 * compress_by_kind the kind that the content router detects and the Normal budget's ratio, so the
 * module function and the instance method go through one dispatch.
 */
#include "compress_by_kind.h"

#include "base/text/unicode.h"
#include "tolvark/compressors.h"
#include "tolvark/pipeline.h"

namespace tolvark::python {

using compression::ContentKind;

ContentKind kind_from_hint(std::string_view hint) {
  // The trimmed view points into `lowered`, so that string must outlive `word`; for example "
  // JSON " lowers to "  json ", trims to "json" and gives JsonArray.
  std::string lowered = text::to_lower(hint);
  std::string_view word = text::trim(lowered);
  if (word == "json_array" || word == "json") return ContentKind::JsonArray;
  if (word == "json_object") return ContentKind::JsonObject;
  if (word == "code") return ContentKind::Code;
  if (word == "log" || word == "logs") return ContentKind::Log;
  return ContentKind::Text;
}

std::string compress_by_kind(std::string_view content, ContentKind kind, double target_ratio,
                             std::chrono::microseconds parse_time_limit) {
  switch (kind) {
    case ContentKind::JsonArray:
    case ContentKind::JsonObject: {
      Result<std::string> crushed = compression::crush_json_content(content, target_ratio);
      return crushed.ok() ? std::move(crushed).value() : std::string(content);
    }
    case ContentKind::Code:
      return compression::compress_code_content(content, compression::detect_code_language(content),
                                                parse_time_limit);
    case ContentKind::Log:
      return compression::compress_log_content(content);
    case ContentKind::Text:
    case ContentKind::Unknown:
      // Text and Unknown leave the switch instead of returning, so they reach the text compressor
      // below; any enum value not listed here ends up there too.
      break;
  }
  return compression::compress_text_content(content);
}

std::string compress_by_detected_kind(std::string_view content, std::chrono::microseconds parse_time_limit) {
  return compress_by_kind(content, compression::detect_content_kind(content),
                          pipeline::target_ratio(CompressionBudget::Normal), parse_time_limit);
}

}  // namespace tolvark::python
