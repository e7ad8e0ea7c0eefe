#include "redaction/secret_redactor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/reader.h"
#include "base/text/utf8.h"
#include "redaction/escaped_text.h"

namespace tolvark::redaction {
namespace {

// Whether what stands at `at` in `text`, after blanks, opens an object or an
// array: a brace before a key or its closing brace, or a bracket before a
// value or its closing bracket. Text such as "[REDACTED]" does not.
bool opens_container_at(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == text.size() || (text[at] != '{' && text[at] != '[')) return false;
  const char open = text[at++];
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == text.size()) return false;
  const char next = text[at];
  if (open == '{') return next == '"' || next == '}';
  return std::string_view("]{[\"-0123456789tfn").find(next) != std::string_view::npos;
}

// Whether `text`, after a byte-order mark and blanks, opens an object or an
// array.
bool opens_container(std::string_view text) {
  return opens_container_at(text, text.starts_with(text::kByteOrderMark) ? text::kByteOrderMark.size() : 0);
}

// Whether a line of `text` (the first after a byte-order mark) opens an
// object or an array after blanks.
bool may_hold_json(std::string_view text) {
  if (opens_container(text)) return true;
  for (std::size_t at = text.find_first_of("{["); at != std::string_view::npos; at = text.find_first_of("{[", at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && text[begin - 1] != '\n' && is_blank(text[begin - 1])) --begin;
    if (begin > 0 && text[begin - 1] == '\n' && opens_container_at(text, at)) return true;
  }
  return false;
}

}  // namespace

SecretRedactor::SecretRedactor(const SecurityConfig& config, InvalidPatternReport report)
    : redaction_enabled_(config.redaction_enabled),
      context_detection_(config.context_detection),
      audit_log_(config.audit_log),
      patterns_(config.custom_patterns, report) {}

JsonWalk SecretRedactor::walk_json(std::string_view text, JsonLayout layout, std::size_t depth, std::string& out,
                                   std::vector<RedactionFinding>& findings,
                                   std::vector<RedactionFinding>& field_findings,
                                   SecretPatterns::Scratch& scratch) const {
  // Escapes can spell out a prefix that the text does not show; without them
  // and without a prefix, no string of the text, nor JSON inside one, can
  // match.
  const bool may_match = text.find('\\') != std::string_view::npos || patterns_.may_match(text);
  const StringRedaction strings = [&](std::string_view decoded, std::string& redacted,
                                      std::vector<RedactionFinding>& string_findings) {
    // Without escapes, a line that may be JSON or a prefix, nothing in the
    // string can change.
    if (decoded.find('\\') == std::string_view::npos && !may_hold_json(decoded) && !patterns_.may_match(decoded)) {
      return false;
    }
    const std::size_t before = string_findings.size();
    std::string walked = redact_text(decoded, depth + 1, string_findings, scratch);
    if (string_findings.size() == before) return false;
    redacted = std::move(walked);
    return true;
  };
  return redact_json_text(text, layout, may_match, strings, out, findings, field_findings);
}

void SecretRedactor::redact_chunk(std::string_view chunk, std::size_t depth, std::string& out,
                                  std::vector<RedactionFinding>& findings, SecretPatterns::Scratch& scratch) const {
  std::string raw;
  const bool raw_changed = patterns_.redact_into(chunk, raw, findings, scratch);
  const std::string_view current = raw_changed ? std::string_view(raw) : chunk;
  std::string decoded;
  const bool decoded_changed = redact_escaped_text(patterns_, current, decoded, findings, scratch);
  const std::string_view redacted = decoded_changed ? std::string_view(decoded) : current;
  // A replacement may have taken away what kept a line from being JSON (a
  // quote inside a string, say); such a line is walked now, so that doing it
  // again finds the text as it is.
  if ((raw_changed || decoded_changed) && depth <= kMaxQuotingDepth) {
    out += redact_json_parts(redacted, depth, findings, false, scratch);
  } else {
    out += redacted;
  }
}

std::string SecretRedactor::redact_json_parts(std::string_view text, std::size_t depth,
                                              std::vector<RedactionFinding>& findings, bool redact_rest,
                                              SecretPatterns::Scratch& scratch) const {
  std::string out;
  std::vector<RedactionFinding> fields;  // stays empty in the AsWritten layout
  if (opens_container(text) &&
      walk_json(text, JsonLayout::AsWritten, depth, out, findings, fields, scratch) == JsonWalk::Done) {
    return out;
  }
  auto rest = [&](std::string_view chunk) {
    if (redact_rest) {
      redact_chunk(chunk, depth, out, findings, scratch);
    } else {
      out += chunk;
    }
  };
  // Lines that begin, after blanks, with '{' or '[' are found from those
  // characters, which ordinary text has few of.
  const bool single_line = text.find('\n') == std::string_view::npos;
  std::size_t brace = single_line ? std::string_view::npos : text.find('{');
  std::size_t bracket = single_line ? std::string_view::npos : text.find('[');
  std::size_t chunk_start = 0;  // of the text not yet redacted
  for (;;) {
    const std::size_t at = std::min(brace, bracket);
    if (at == std::string_view::npos) break;
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::size_t begin = at;
    while (begin > 0 && text[begin - 1] != '\n' && is_blank(text[begin - 1])) --begin;
    if ((begin == 0 || text[begin - 1] == '\n') && opens_container_at(text, at)) {
      std::size_t end = line_end;
      while (end > at && is_blank(text[end - 1])) --end;
      std::string walked;
      if (walk_json(text.substr(at, end - at), JsonLayout::AsWritten, depth, walked, findings, fields, scratch) ==
          JsonWalk::Done) {
        rest(text.substr(chunk_start, at - chunk_start));
        out += walked;
        chunk_start = end;
      }
    }
    // The rest of this line cannot start a JSON line.
    if (brace < line_end) brace = text.find('{', line_end);
    if (bracket < line_end) bracket = text.find('[', line_end);
  }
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

RedactionResult SecretRedactor::redact_content(std::string_view text) const { return redact(text, nullptr); }

RedactionResult SecretRedactor::redact_content(std::string_view text, JsonPass& json_pass) const {
  return redact(text, &json_pass);
}

RedactionResult SecretRedactor::redact(std::string_view text, JsonPass* json_pass) const {
  if (json_pass != nullptr) *json_pass = JsonPass{};
  RedactionResult result;
  if (!redaction_enabled_) {
    result.text = std::string(text);
    return result;
  }
  if (!context_detection_) {
    result.text = patterns_.redact(text, result.findings);
  } else {
    if (json_pass != nullptr) json_pass->ran = true;
    SecretPatterns::Scratch scratch;
    std::vector<RedactionFinding> fields;
    std::string compact;
    bool is_json = walk_json(text, JsonLayout::Compact, 0, compact, result.findings, fields, scratch) == JsonWalk::Done;
    if (!is_json) {
      result.text = redact_text(text, 0, result.findings, scratch);
      // What the patterns replaced may have been all that kept the text from
      // being JSON; it is then written as JSON, so that doing it again finds
      // the text as it is.
      if (!result.findings.empty()) {
        is_json = walk_json(result.text, JsonLayout::Compact, 0, compact, result.findings, fields, scratch) ==
                  JsonWalk::Done;
      }
    }
    if (is_json) {
      result.findings.insert(result.findings.end(), std::make_move_iterator(fields.begin()),
                             std::make_move_iterator(fields.end()));
      result.text = std::move(compact);
      if (json_pass != nullptr) {
        auto parsed = json::parse_json(result.text);
        if (parsed.ok()) json_pass->value = std::move(parsed).value();
      }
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
