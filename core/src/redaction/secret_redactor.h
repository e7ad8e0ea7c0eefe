// SecretRedactor: removes credentials from a tool result before it is
// classified, compressed and stored. Two passes: the secret patterns, whose
// matches become "[REDACTED]", then, when the text is JSON, a walk that
// replaces the string values of fields with sensitive names. Writing the JSON
// back decodes its escapes ("\/", "\u0041"), which can spell out a secret
// the patterns did not see; so a text the walk rewrote goes through the
// patterns once more.
//
// Built once from the security settings, then read-only: safe to use from
// several threads at once.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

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
  // or not a field was replaced, and with the pattern matches of that form
  // (which counts them like the others) also replaced. Redacting the result
  // again changes nothing, unless a custom pattern matches across a line
  // break or inside "[REDACTED]". Never fails.
  RedactionResult redact_content(std::string_view text) const;

  // The same, also handing back what the JSON pass found in `json_pass`.
  RedactionResult redact_content(std::string_view text, JsonPass& json_pass) const;

  bool redaction_enabled() const { return redaction_enabled_; }
  bool context_detection() const { return context_detection_; }
  bool audit_log() const { return audit_log_; }
  const SecretPatterns& patterns() const { return patterns_; }

 private:
  // Runs the patterns over `rewritten`, the JSON pass's compact form of the
  // text, adding their findings to `result`; on a match, `rewritten` becomes
  // the redacted form and `json_pass` its value (none when it is no longer
  // JSON).
  void redact_revealed(std::string& rewritten, RedactionResult& result, JsonPass& json_pass) const;

  bool redaction_enabled_;
  bool context_detection_;
  bool audit_log_;
  SecretPatterns patterns_;
};

// True for the 38 field names whose string values the JSON walk replaces
// (compared byte for byte, so "Password" is not one).
bool is_sensitive_key(std::string_view key);

}  // namespace tolvark::redaction
