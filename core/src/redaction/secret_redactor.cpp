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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

std::string SecretRedactor::redact_non_json(std::string_view text, RedactionResult& result) const {
  std::string out;
  const bool single_line = text.find('\n') == std::string_view::npos;
  // JSON but for the reader's depth or number limits.
  if (opens_container(text) && redact_json_text(patterns_, text, out, result.findings)) return out;
  SecretPatterns::Scratch scratch;
  std::size_t chunk_start = 0;  // of the text not yet redacted
  for (std::size_t pos = 0; pos < text.size() && !single_line;) {
    std::size_t line_end = text.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::size_t begin = pos;
    std::size_t end = line_end;
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    std::string walked;
    if (begin < end && (text[begin] == '{' || text[begin] == '[') &&
        redact_json_text(patterns_, text.substr(begin, end - begin), walked, result.findings)) {
      redact_chunk(text.substr(chunk_start, begin - chunk_start), out, result, scratch);
      out += walked;
      chunk_start = end;
    }
    pos = line_end + 1;
  }
  redact_chunk(text.substr(chunk_start), out, result, scratch);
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
      if (result.text != text) {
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
