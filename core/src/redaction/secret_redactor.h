// SecretRedactor: removes credentials from a tool result before it is
// classified, compressed and stored. When the text is JSON, the secret
// patterns run over each of its decoded strings (object keys included) and
// the string values of fields with sensitive names are replaced; the JSON is
// then written back once, compact with sorted keys. Any other text goes
// through the patterns as it is, then with the escapes of JSON strings
// decoded (JSON inside a log line); its lines that are JSON values of their
// own (one JSON value per line), and a text that is JSON but for the
// reader's depth and number limits, are redacted string by string like JSON
// but keep their layout.
//
// Built once from the security settings, then read-only: safe to use from
// several threads at once.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "redaction/json_redaction.h"
#include "redaction/redaction_result.h"
#include "redaction/secret_patterns.h"
#include "tolvark/config.h"

namespace tolvark::redaction {

// The JSON pass of one redaction, handed on to callers that classify the text
// next so that it is not parsed again.
struct JsonPass {
  // Whether the JSON pass ran (redaction and context detection on).
  bool ran = false;
  // When it ran and the text was JSON: the redacted value, whose compact form
  // is the redacted text. Nullopt otherwise.
  std::optional<boost::json::value> value;
};

class SecretRedactor {
 public:
  // Copies the switches of `config` and compiles its patterns; custom
  // patterns that do not compile are left out, with one warning each when
  // `report` is Warn. Never fails.
  SecretRedactor(const SecurityConfig& config, InvalidPatternReport report);

  SecretRedactor(const SecretRedactor&) = delete;
  SecretRedactor& operator=(const SecretRedactor&) = delete;

  // The redacted form of `text` with what was found. With redaction off the
  // text comes back unchanged with nothing found. With context detection on,
  // a text that is JSON comes back as compact JSON with sorted keys, whether
  // or not anything was replaced; valid JSON in gives valid JSON out. Without
  // context detection only the patterns run, over the text as it is.
  // Redacting the result again changes nothing, unless a custom pattern
  // matches inside "[REDACTED]" or what replacing its matches leaves. Never
  // fails.
  RedactionResult redact_content(std::string_view text) const;

  // The same, also handing back what the JSON pass found in `json_pass`.
  RedactionResult redact_content(std::string_view text, JsonPass& json_pass) const;

  bool redaction_enabled() const { return redaction_enabled_; }
  bool context_detection() const { return context_detection_; }
  bool audit_log() const { return audit_log_; }
  const SecretPatterns& patterns() const { return patterns_; }

 private:
  // The context-detection pass over a text that is not one JSON value.
  std::string redact_non_json(std::string_view text, RedactionResult& result) const;
  // Walks the JSON in `text`: the whole text when it is JSON but for the
  // reader's limits, else each line that is a JSON value. The rest goes
  // through redact_chunk() when `redact_rest`, else stays as it is.
  std::string redact_json_parts(std::string_view text, RedactionResult& result, bool redact_rest) const;
  // The patterns over `chunk`, a run of lines that are not JSON values: as
  // it is, then with JSON string escapes decoded. Appends the result to `out`.
  void redact_chunk(std::string_view chunk, std::string& out, RedactionResult& result,
                    SecretPatterns::Scratch& scratch) const;

  bool redaction_enabled_;
  bool context_detection_;
  bool audit_log_;
  SecretPatterns patterns_;
};

}  // namespace tolvark::redaction
