#include "redaction/secret_redactor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "redaction/escaped_text.h"

namespace tolvark::redaction {
namespace {

// Whether `text`, after blanks, opens an object or an array.
bool opens_container(std::string_view text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_blank);
  return first != text.end() && (*first == '{' || *first == '[');
}

// Redacts the parsed JSON `value`, read from `source`, into `result`: the
// pattern findings, then the field findings, and the compact text.
void redact_parsed(const SecretPatterns& patterns, std::string_view source, boost::json::value& value,
                   RedactionResult& result) {
  std::vector<RedactionFinding> fields;
  redact_json_value(patterns, source, value, result.findings, fields);
  result.findings.insert(result.findings.end(), fields.begin(), fields.end());
  result.text = json::to_compact(value);
}

}  // namespace

SecretRedactor::SecretRedactor(const SecurityConfig& config, InvalidPatternReport report)
    : redaction_enabled_(config.redaction_enabled),
      context_detection_(config.context_detection),
      audit_log_(config.audit_log),
      patterns_(config.custom_patterns, report) {}

void SecretRedactor::redact_chunk(std::string_view chunk, std::string& out, RedactionResult& result,
                                  SecretPatterns::Scratch& scratch) const {
  std::string raw;
  const std::string_view current = patterns_.redact_into(chunk, raw, result.findings, scratch) ? raw : chunk;
  std::string decoded;
  out += redact_escaped_text(patterns_, current, decoded, result.findings, scratch) ? decoded : current;
}

std::string SecretRedactor::redact_json_parts(std::string_view text, RedactionResult& result,
                                              bool redact_rest) const {
  std::string out;
  // JSON but for the reader's depth or number limits.
  if (opens_container(text) && redact_json_text(patterns_, text, out, result.findings)) return out;
  SecretPatterns::Scratch scratch;
  auto rest = [&](std::string_view chunk) {
    if (redact_rest) {
      redact_chunk(chunk, out, result, scratch);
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
    if (begin == 0 || text[begin - 1] == '\n') {
      std::size_t end = line_end;
      while (end > at && is_blank(text[end - 1])) --end;
      std::string walked;
      if (redact_json_text(patterns_, text.substr(at, end - at), walked, result.findings)) {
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

std::string SecretRedactor::redact_non_json(std::string_view text, RedactionResult& result) const {
  const std::size_t found = result.findings.size();
  std::string out = redact_json_parts(text, result, true);
  // A replacement may have taken away what kept a line from being JSON (a
  // control character in a string, say); such a line is walked now.
  if (result.findings.size() != found) out = redact_json_parts(out, result, false);
  return out;
}

RedactionResult SecretRedactor::redact_content(std::string_view text) const {
  JsonPass json_pass;
  return redact_content(text, json_pass);
}

RedactionResult SecretRedactor::redact_content(std::string_view text, JsonPass& json_pass) const {
  json_pass = JsonPass{};
  RedactionResult result;
  if (!redaction_enabled_) {
    result.text = std::string(text);
    return result;
  }
  if (!context_detection_) {
    result.text = patterns_.redact(text, result.findings);
  } else {
    json_pass.ran = true;
    auto parsed = json::parse_json(text);
    if (parsed.ok()) {
      redact_parsed(patterns_, text, parsed.value(), result);
      json_pass.value = std::move(parsed).value();
    } else {
      result.text = redact_non_json(text, result);
      // What the patterns replaced may have been all that kept the text from
      // being JSON; it is then redacted as JSON, so that doing it again
      // finds the text as it is.
      if (!result.findings.empty()) {
        auto reparsed = json::parse_json(result.text);
        if (reparsed.ok()) {
          const std::string source = std::move(result.text);
          redact_parsed(patterns_, source, reparsed.value(), result);
          json_pass.value = std::move(reparsed).value();
        }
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
