// What an allowed call's result becomes before it is stored and counted:
// redacted, classified by the content router and compressed by its kind.
// This part of the per-call routine depends only on the result text, the
// target ratio and the engine's configuration, which is what lets the
// engine cache it (pipeline/result_cache.h).
//
// Pure functions; safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "compression/code_compressor.h"
#include "compression/content_router.h"
#include "redaction/secret_redactor.h"
#include "tolvark/config.h"

namespace tolvark::pipeline {

struct ProcessedResult {
  enum class Compression : std::uint8_t {
    Failed,     // the compressor refused the text: the call gets no compressed output
    Unchanged,  // the compressed text is `redacted` itself
    Rewritten,  // the compressed text is `compressed`
  };

  std::string redacted;  // the text every later step sees
  compression::ContentKind kind = compression::ContentKind::Text;
  Compression compression = Compression::Unchanged;
  std::string compressed;  // only for Rewritten
  // Findings the redaction made (counted also when the audit log is off).
  std::uint64_t redaction_findings = 0;

  // The compressed text; only meaningful unless Failed.
  const std::string& compressed_text() const {
    return compression == Compression::Rewritten ? compressed : redacted;
  }
};

// Redacts `result` with `redactor`, classifies the redacted text and
// compresses it by its kind:
//   JsonArray  - the representative items at `ratio` (the only compressor
//                that can fail, and the only one that takes the ratio);
//   Code       - the code compressor, in the language detected from the text;
//   Log, Text  - the log or the text compressor;
//   JsonObject - nothing.
// A compressor whose switch in `compressors` is off leaves the text as it is.
// Code whose parse runs past `parse_time_limit` stays as it is. No JSON tree
// is built: the memory it takes is a small multiple of `result` whatever its
// shape. Never fails.
ProcessedResult process_result(const redaction::SecretRedactor& redactor, const CompressorsConfig& compressors,
                               std::string_view result, double ratio,
                               std::chrono::microseconds parse_time_limit = compression::kParseTimeLimit);

}  // namespace tolvark::pipeline
