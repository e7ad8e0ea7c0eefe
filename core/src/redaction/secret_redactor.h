// SecretRedactor: removes credentials from a tool result before it is
// classified, compressed and stored. Every text gets one treatment: a text
// that is one JSON value, and each JSON value (an object or an array that
// holds a string) wherever it stands in any other text (a JSON line, JSON in
// a log line), is walked string by string, and each decoded string, object
// keys included, gets the same treatment again, so a secret caught in plain
// text is caught inside a JSON string at any depth of quoting (up to
// kMaxQuotingDepth); the rest of the text gets the secret patterns as it is
// written, then with the escapes of JSON strings decoded. In a walked JSON
// value the string values of fields with sensitive names are replaced. A
// whole text that is JSON comes back compact with sorted keys and its
// numbers as written; any other JSON keeps its layout.
//
// Built once from the security settings, then read-only: safe to use from
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "redaction/json_redaction.h"
#include "redaction/redaction_result.h"
#include "redaction/secret_patterns.h"
#include "tolvark/config.h"

namespace tolvark::redaction {

// Levels of JSON text held in JSON strings (the text of a JSON string that
// is itself in a JSON string is at level 2) that are still walked as JSON;
// the text of a string one level deeper gets the patterns and the
// decoded-escape view only. Each level at least doubles the escaping of a
// quote, so deeper quoting is rare.
//
// The work stays linear in the text for each level: at a level, a string is
// handed to the next level only from JSON already read to its end (read
// through once first, without decoding, where it may not be JSON), and the
// JSON values of a text, and the text between them, are apart; so each
// string is treated once per level (at most twice at the top: a text that
// the patterns made JSON is walked again to be written compact), and the
// work is at most a constant times the text times the levels.
inline constexpr std::size_t kMaxQuotingDepth = 8;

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
  // or not anything was replaced, its numbers as written; valid JSON in gives
  // valid JSON out, and no member is lost. Without
  // context detection only the patterns run, over the text as it is.
  // Redacting the result again changes nothing, unless a custom pattern
  // matches inside "[REDACTED]" or what replacing its matches leaves. Never
  // fails.
  RedactionResult redact_content(std::string_view text) const;

  bool redaction_enabled() const { return redaction_enabled_; }
  bool context_detection() const { return context_detection_; }
  bool audit_log() const { return audit_log_; }
  const SecretPatterns& patterns() const { return patterns_; }

 private:
  // The treatment of `text` at `depth` levels of quoting (0 for a whole
  // tool result) when it is not walked as compact JSON.
  std::string redact_text(std::string_view text, std::size_t depth, std::vector<RedactionFinding>& findings,
                          SecretPatterns::Scratch& scratch) const;
  // Walks the JSON in `text`: the whole text when it is JSON in the AsWritten
  // layout, else each JSON value in it (find_json_values()). The rest goes
  // through redact_chunk() when `redact_rest`, else stays as it is. Findings
  // come in the order of the text.
  std::string redact_json_parts(std::string_view text, std::size_t depth, std::vector<RedactionFinding>& findings,
                                bool redact_rest, SecretPatterns::Scratch& scratch) const;
  // The patterns over `chunk`, text that holds no JSON value: as it is, then
  // with JSON string escapes decoded; JSON that the replacements made is then
  // walked. Appends the result to `out`.
  void redact_chunk(std::string_view chunk, std::size_t depth, std::string& out,
                    std::vector<RedactionFinding>& findings, SecretPatterns::Scratch& scratch) const;
  // Whether walk_json() reads the text through before any string goes one
  // level deeper: Skip only for text already read, or where a broken walk is
  // retried a bounded number of times.
  enum class Check : std::uint8_t { First, Skip };
  // Walks the JSON text `text` at `depth`, each decoded string through
  // redact_text() one level deeper.
  JsonWalk walk_json(std::string_view text, JsonLayout layout, std::size_t depth, std::string& out,
                     std::vector<RedactionFinding>& findings, std::vector<RedactionFinding>& field_findings,
                     SecretPatterns::Scratch& scratch, Check check) const;

  bool redaction_enabled_;
  bool context_detection_;
  bool audit_log_;
  SecretPatterns patterns_;
};

}  // namespace tolvark::redaction
