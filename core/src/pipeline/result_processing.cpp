#include "pipeline/result_processing.h"

#include <utility>

#include "compression/code_compressor.h"
#include "compression/smart_crusher.h"
#include "tolvark/compressors.h"

namespace tolvark::pipeline {
namespace {

using compression::ContentKind;

// Keeps `compressed` unless it equals the redacted text.
void set_compressed(ProcessedResult& out, std::string compressed) {
  if (compressed == out.redacted) return;
  out.compression = ProcessedResult::Compression::Rewritten;
  out.compressed = std::move(compressed);
}

}  // namespace

ProcessedResult process_result(const redaction::SecretRedactor& redactor, const CompressorsConfig& compressors,
                               std::string_view result, double ratio,
                               std::chrono::microseconds parse_time_limit) {
  ProcessedResult out;
  redaction::RedactionResult redaction = redactor.redact_content(result);
  out.redacted = std::move(redaction.text);
  out.redaction_findings = redaction.finding_count;

  // The router hands on where the array's considered items are; nothing
  // builds the array's tree.
  const compression::DetectedContent detected =
      compression::detect_content(out.redacted, compression::kMaxConsideredItems);
  out.kind = detected.kind;

  switch (detected.kind) {
    case ContentKind::JsonArray: {
      auto crushed = compression::select_representative_items(detected.items, ratio);
      if (!crushed.ok()) {
        out.compression = ProcessedResult::Compression::Failed;
      } else {
        set_compressed(out, std::move(crushed).value());
      }
      break;
    }
    case ContentKind::Code:
      if (compressors.code_compressor) {
        set_compressed(out, compression::compress_code_content(
                                out.redacted, compression::detect_code_language(out.redacted), parse_time_limit));
      }
      break;
    case ContentKind::Log:
      if (compressors.log_compressor) set_compressed(out, compression::compress_log_content(out.redacted));
      break;
    case ContentKind::Text:
      if (compressors.text_compressor) set_compressed(out, compression::compress_text_content(out.redacted));
      break;
    case ContentKind::JsonObject:
    case ContentKind::Unknown:
      break;
  }
  return out;
}

}  // namespace tolvark::pipeline
