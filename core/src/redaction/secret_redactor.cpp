#include "redaction/secret_redactor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text/utf8.h"
#include "redaction/escaped_text.h"

namespace tolvark::redaction {
namespace {

// Whether `text`, after a byte-order mark and blanks, opens an object, an
// array or a string: a JSON value that may hold a string.
bool opens_string_holder(std::string_view text) {
  std::size_t at = text.starts_with(text::kByteOrderMark) ? text::kByteOrderMark.size() : 0;
  if (opens_container_at(text, at)) return true;
  while (at < text.size() && is_blank(text[at])) ++at;
  return at < text.size() && text[at] == '"';
}

// Where the JSON text at `depth` levels of quoting comes from.
JsonSource source_at(std::size_t depth) { return depth == 0 ? JsonSource::Received : JsonSource::Decoded; }

// Whether `text` holds an object or an array with a string in it.
bool holds_json(std::string_view text, JsonSource source) {
  bool found = false;
  find_json_values(text, source, [&](TextSpan) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace

SecretRedactor::SecretRedactor(const SecurityConfig& config, InvalidPatternReport report)
    : redaction_enabled_(config.redaction_enabled),
      context_detection_(config.context_detection),
      audit_log_(config.audit_log),
      patterns_(config.custom_patterns, report) {}

JsonWalk SecretRedactor::walk_json(std::string_view text, JsonLayout layout, std::size_t depth, std::string& out,
                                   std::vector<RedactionFinding>& findings,
                                   std::vector<RedactionFinding>& field_findings, SecretPatterns::Scratch& scratch,
                                   Check check) const {
  // A private key whose lines became the strings of a list is one secret
  // across those strings: its block is taken whole from the text as written
  // when what is left still reads as JSON (its joints are a string's end, a
  // comma and the next string's start), before the walk sees each string on
  // its own.
  std::string keys_taken;
  std::vector<RedactionFinding> key_findings;
  if (patterns_.redact_private_keys(text, keys_taken, key_findings) &&
      check_json_text(keys_taken, layout, source_at(depth)) == JsonWalk::Done) {
    findings.insert(findings.end(), key_findings.begin(), key_findings.end());
    text = keys_taken;
  }
  // Escapes can spell out a prefix that the text does not show; without them
  // and without a prefix, no string of the text, nor JSON inside one, can
  // match.
  const bool may_match = text.find('\\') != std::string_view::npos || patterns_.may_match(text);
  const JsonSource inner = source_at(depth + 1);
  const StringRedaction strings = [&](std::string_view decoded, std::string& redacted,
                                      std::vector<RedactionFinding>& string_findings) {
    // Without escapes, JSON that holds a string or a prefix, nothing in the
    // string can change.
    if (decoded.find('\\') == std::string_view::npos && !patterns_.may_match(decoded) && !holds_json(decoded, inner)) {
      return false;
    }
    const std::size_t before = string_findings.size();
    std::string walked = redact_text(decoded, depth + 1, string_findings, scratch);
    if (string_findings.size() == before) return false;
    redacted = std::move(walked);
    return true;
  };
  if (may_match && check == Check::First) {
    if (const JsonWalk read = check_json_text(text, layout, source_at(depth)); read != JsonWalk::Done) return read;
  }
  return redact_json_text(text, layout, may_match, strings, out, findings, field_findings, source_at(depth));
}

void SecretRedactor::redact_chunk(std::string_view chunk, std::size_t depth, std::string& out,
                                  std::vector<RedactionFinding>& findings, SecretPatterns::Scratch& scratch) const {
  std::string redacted;
  const bool raw_changed = patterns_.redact_into(chunk, redacted, findings, scratch);
  std::string decoded;
  if (redact_escaped_text(patterns_, raw_changed ? std::string_view(redacted) : chunk, decoded, findings, scratch)) {
    redacted = std::move(decoded);
  } else if (!raw_changed) {
    out += chunk;
    return;
  }
  // A replacement may have taken away what kept a part of the chunk from
  // being JSON (a quote inside a string, say); such JSON is walked now, so
  // that doing it again finds the text as it is. The chunk held no JSON
  // before, so no string is walked twice.
  if (depth <= kMaxQuotingDepth) redacted = redact_json_parts(redacted, depth, findings, false, scratch);
  // Moved rather than copied where it is all of `out`, so that a long text
  // is not held twice.
  if (out.empty()) {
    out = std::move(redacted);
  } else {
    out += redacted;
  }
}

std::string SecretRedactor::redact_json_parts(std::string_view text, std::size_t depth,
                                              std::vector<RedactionFinding>& findings, bool redact_rest,
                                              SecretPatterns::Scratch& scratch) const {
  std::string out;
  std::vector<RedactionFinding> fields;  // stays empty in the AsWritten layout
  if (opens_string_holder(text) &&
      walk_json(text, JsonLayout::AsWritten, depth, out, findings, fields, scratch, Check::First) == JsonWalk::Done) {
    return out;
  }
  std::size_t chunk_start = 0;  // of the text not yet redacted
  auto rest = [&](std::string_view chunk) {
    if (redact_rest) {
      redact_chunk(chunk, depth, out, findings, scratch);
    } else {
      out += chunk;
    }
  };
  // Each JSON value in the text, wherever it stands (a JSON line, JSON in a
  // log line), is walked as any JSON is; the text between goes through
  // redact_chunk().
  find_json_values(text, source_at(depth), [&](TextSpan span) {
    rest(text.substr(chunk_start, span.start - chunk_start));
    // The value reads as JSON, so its walk is done.
    std::string walked;
    walk_json(text.substr(span.start, span.end - span.start), JsonLayout::AsWritten, depth, walked, findings, fields,
              scratch, Check::Skip);
    out += walked;
    chunk_start = span.end;
    return true;
  });
  rest(text.substr(chunk_start));
  return out;
}

std::string SecretRedactor::redact_text(std::string_view text, std::size_t depth,
                                        std::vector<RedactionFinding>& findings,
                                        SecretPatterns::Scratch& scratch) const {
  if (depth > kMaxQuotingDepth) {
    std::string out;
    redact_chunk(text, depth, out, findings, scratch);
    return out;
  }
  return redact_json_parts(text, depth, findings, true, scratch);
}

RedactionResult SecretRedactor::redact_content(std::string_view text) const {
  RedactionResult result;
  if (!redaction_enabled_) {
    result.text = std::string(text);
    return result;
  }
  if (!context_detection_) {
    result.text = patterns_.redact(text, result.findings);
  } else {
    SecretPatterns::Scratch scratch;
    std::vector<RedactionFinding> fields;
    std::string compact;
    // Read through first like every other walk: a text that breaks only at
    // its end must not have each level of quoting below it walked for
    // nothing.
    bool is_json =
        walk_json(text, JsonLayout::Compact, 0, compact, result.findings, fields, scratch, Check::First) ==
        JsonWalk::Done;
    if (!is_json) {
      result.text = redact_text(text, 0, result.findings, scratch);
      // What the patterns replaced may have been all that kept the text from
      // being JSON; it is then written as JSON, so that doing it again finds
      // the text as it is.
      if (!result.findings.empty()) {
        is_json = walk_json(result.text, JsonLayout::Compact, 0, compact, result.findings, fields, scratch,
                            Check::First) == JsonWalk::Done;
      }
    }
    if (is_json) {
      result.findings.insert(result.findings.end(), std::make_move_iterator(fields.begin()),
                             std::make_move_iterator(fields.end()));
      result.text = std::move(compact);
    }
  }
  for (const RedactionFinding& finding : result.findings) {
    ++(finding.kind == FindingKind::Pattern ? result.match_count : result.field_count);
  }
  result.finding_count = result.findings.size();
  if (!audit_log_) result.findings.clear();
  return result;
}

}  // namespace tolvark::redaction
