// Checks the redactor's promises on any input. The first byte chooses how
// the rest is used:
//   0: the rest is the text itself;
//   1: the rest picks a built-in secret kind and an encoder's escaping, and
//      what follows is written, with the secret, into a JSON string (as a
//      value, or as a key when the pick is odd);
//   2: the same, and the JSON text is then held in a JSON string, once or
//      more (as MCP content, as captured output, as one of its lines), up to
//      the levels of quoting that are walked.
// Whatever the text: redacting the result again changes nothing, valid JSON
// in gives valid JSON out, and the redaction holds and allocates no more
// than fixed multiples of the text. For modes 1 and 2 the secret, caught in
// plain text, is caught in the JSON too, at every level. Any failure aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_bound.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "redaction/secret_redactor.h"
#include "tolvark/config.h"

namespace {

using tolvark::redaction::InvalidPatternReport;
using tolvark::redaction::SecretRedactor;

const SecretRedactor& redactor() {
  static const SecretRedactor instance(tolvark::SecurityConfig{}, InvalidPatternReport::Silent);
  return instance;
}

void require(bool condition) {
  if (!condition) std::abort();
}

const std::vector<std::string>& secrets() {
  static const std::vector<std::string> list = {
      "AKIAIOSFODNN7EXAMPLE",
      "aws_secret_access_key=\"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"",
      "ghp_aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gSaZ3k",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJ_adQssw5c-Ok",
      "-----BEGIN\tRSA PRIVATE KEY-----",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\n-----END OPENSSH PRIVATE KEY-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: 1\n\nlQOYBGN0aXZlAQgAzB3kR1\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----",
      "sk-ant-api03-aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gS-aZ3kAA",
      "AIzaSyA-aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6g",
      "xoxb-1234567890-1234567890123-aZ3kQ9mB1xR7pL0vT5nC2wY8",
      "https://hooks.slack.com/services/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",
      "heroku_api_key: \"01234567-89ab-cdef-0123-456789abcdef\"",
      "API_KEY=\"abcdefghijklmnopqrstuvwx12\"",
  };
  return list;
}

// `text` as a JSON string's contents: the writer's escaping, then, by
// `style`, slashes escaped or some ASCII characters as \u escapes.
std::string spell(std::string_view text, unsigned style) {
  std::string quoted;
  tolvark::json::write_string(text, quoted);
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '\\') {  // an escape the writer made: kept whole
      const std::size_t length = inner[i + 1] == 'u' ? 6 : 2;
      out.append(inner.substr(i, length));
      i += length - 1;
    } else if (c == '/' && (style & 1)) {
      out += "\\/";
    } else if ((style & 2) && static_cast<unsigned char>(c) < 0x80 && (i + style) % 3 == 0) {
      const char* digits = kHex + ((style & 4) ? 16 : 0);
      out += "\\u00";
      out += digits[(c >> 4) & 15];
      out += digits[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a key or string anywhere in `value` holds `text`, also inside the
// JSON text that a string holds, to `levels` levels.
bool holds(const boost::json::value& value, std::string_view text, unsigned levels = 0) {
  auto string_holds = [&](std::string_view string) {
    if (string.find(text) != std::string_view::npos) return true;
    if (levels == 0) return false;
    // The lines of the string, or the whole of it, that are JSON.
    if (auto inner = tolvark::json::parse_json(string); inner.ok()) return holds(inner.value(), text, levels - 1);
    for (std::size_t start = 0; start < string.size();) {
      std::size_t end = string.find('\n', start);
      if (end == std::string_view::npos) end = string.size();
      if (auto line = tolvark::json::parse_json(string.substr(start, end - start));
          line.ok() && holds(line.value(), text, levels - 1)) {
        return true;
      }
      start = end + 1;
    }
    return false;
  };
  if (const auto* string = value.if_string()) return string_holds(*string);
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      if (holds(item, text, levels)) return true;
    }
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (string_holds(member.key()) || holds(member.value(), text, levels)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  std::string secret;
  unsigned levels = 0;  // of JSON text held in JSON strings
  if ((data[0] == 1 || data[0] == 2) && rest.size() >= 2) {
    const auto pick = static_cast<unsigned char>(rest[0]);
    const auto shape = static_cast<unsigned char>(rest[1]);
    secret = secrets()[pick % secrets().size()];
    const std::string spelled = spell(" " + secret + " " + std::string(rest.substr(2)), pick >> 4);
    text = (pick & 8) ? "{\"" + spelled + "\": [1]}" : "[{\"v\": \"" + spelled + "\"}]";
    if (data[0] == 2) {
      levels = 1 + shape % tolvark::redaction::kMaxQuotingDepth;
      for (unsigned level = 0; level < levels; ++level) {
        // Each level held as a whole string, as MCP content, or as one line
        // of captured output, by the writer's escaping or another's.
        const unsigned form = (shape >> 3) + level;
        std::string inner = form % 3 == 2 ? "started\n" + text + "\n[1]\n" : text;
        const std::string escaped = spell(inner, (shape >> 4) & 1);
        text = form % 3 == 1 ? "{\"content\":[{\"type\":\"text\",\"text\":\"" + escaped + "\"}],\"n\":-0}"
                             : "[\"" + escaped + "\", 123456789012345678901234567890]";
      }
    }
  } else {
    text = std::string(rest);
  }
  static tolvark::fuzzing::AllocationMeter meter;
  std::string once;
  meter.bound("redact_content", text.size(), {16, 64 << 10}, {128, 1 << 20},
              [&] { once = redactor().redact_content(text).text; });
  require(redactor().redact_content(once).text == once);
  if (tolvark::json::parse_json(text).ok()) require(tolvark::json::parse_json(once).ok());
  if (!secret.empty()) {
    // The plain secret is caught, so none of its text may survive in JSON.
    require(redactor().redact_content(" " + secret + " ").text == " [REDACTED] ");
    auto parsed = tolvark::json::parse_json(once);
    require(parsed.ok());
    require(!holds(parsed.value(), secret, levels));
  }
  return 0;
}
