// Redaction inside JSON: each decoded string, object keys included, is
// redacted on its own, so that a match never crosses from one string into
// another and never cuts an escape; then the string values of sensitive
// fields are replaced. Numbers and literals keep the text they were written
// with.
//
// Pure functions over the caller's data; safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/redaction_result.h"
#include "redaction/secret_patterns.h"

namespace tolvark::redaction {

// True for the 38 field names whose string values the JSON walk replaces
// (compared byte for byte, so "Password" is not one).
bool is_sensitive_key(std::string_view key);

// True for the four bytes JSON allows between tokens: space, tab, line feed
// and carriage return.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether what stands at `at` in `text`, after blanks, opens an object or an
// array: a brace before a key or its closing brace, or a bracket before a
// value or its closing bracket. Text such as "[REDACTED]" does not.
bool opens_container_at(std::string_view text, std::size_t at);

// Where a JSON text comes from.
enum class JsonSource : std::uint8_t {
  // The bytes of a tool result: raw bytes in its strings must be UTF-8.
  Received,
  // The decoded text of a JSON string, which may also hold a surrogate that
  // an escape such as "\ud800" stood for alone, as the three bytes UTF-8
  // would give it (0xED, 0xA0-0xBF, 0x80-0xBF).
  Decoded,
};

// What every decoded string of a JSON text (object keys included) goes
// through: returns true with `out` set to the redacted string when anything
// changed, false leaving `out` alone otherwise; appends one finding per match.
using StringRedaction =
    std::function<bool(std::string_view decoded, std::string& out, std::vector<RedactionFinding>& findings)>;

// How a walked JSON text is written back.
enum class JsonLayout : std::uint8_t {
  // Compact, object keys sorted by their bytes at every depth, numbers as
  // written; of an object's members with equal keys the last one stays. Only
  // for text the reader's grammar takes at depth up to kMaxJsonDepth, with
  // numbers of any size.
  Compact,
  // Every byte as written but the strings that changed, which are written
  // anew; any depth; also a text that is JSON but for a leading byte-order
  // mark or raw control characters inside its strings.
  AsWritten,
};

enum class JsonWalk : std::uint8_t {
  Done,
  // The text is not one JSON value.
  NotJson,
  // Compact only: the text is JSON, but for its depth, a byte-order mark or
  // raw control characters, which only the AsWritten layout takes.
  NotCompact,
};

// Walks the JSON text `text`, strings through `strings`, and writes it back
// in `layout` into `out`. The grammar is that of JSON (RFC 8259): every
// escape it allows is taken, a lone surrogate such as "\udc80" included,
// which reaches `strings` as its three UTF-8-like bytes and is written back
// as an escape. A string value of a sensitive key (the key as read)
// becomes "[REDACTED]" after `strings` ran over it, with a field finding of
// the byte length `strings` left. A key that `strings` changed and that then
// equals another key of its object gets " (2)", " (3)" ... appended, the
// first that is free, so no member is lost.
//
// Findings: with AsWritten all go to `findings` in document order. With
// Compact, pattern findings go to `findings` and field findings to
// `field_findings`, both in sorted key order, depth first, an object's keys
// before its values. `may_match` false promises that `strings` changes no
// string of this text, which then is not offered to it. Anything but Done
// leaves `out` and both lists untouched. Near-linear in the text (the Compact
// layout copies each object's text once per enclosing object, at most
// kMaxJsonDepth times); the nesting costs no recursion.
JsonWalk redact_json_text(std::string_view text, JsonLayout layout, bool may_match, const StringRedaction& strings,
                          std::string& out, std::vector<RedactionFinding>& findings,
                          std::vector<RedactionFinding>& field_findings,
                          JsonSource source = JsonSource::Received);

// What redact_json_text() would answer for `text` in `layout`, read in one
// pass with no recursion and nothing decoded: a walk whose `strings` costs
// much can ask first.
JsonWalk check_json_text(std::string_view text, JsonLayout layout, JsonSource source);

// Calls `found`, left to right, with the span of each object or array in
// `text` that holds a string (a key or a value) and reads as JSON in the
// AsWritten layout, none inside another: from each place that opens one (see
// opens_container_at) outside those found, the value that opens there, or,
// when that does not read as JSON to its end, the outermost ones that closed
// inside it before it broke (those nested deeper than kTrackedDepth are not
// kept). One pass: the search goes on from where a value ended or broke. It
// stops when `found` returns false.
void find_json_values(std::string_view text, JsonSource source, const std::function<bool(TextSpan)>& found);

// Open objects and arrays whose places find_json_values() keeps.
inline constexpr std::size_t kTrackedDepth = 4096;

// The AsWritten walk with `patterns` run over each decoded string: true and
// `out` set when `text` is JSON, false with `out` and `findings` untouched
// otherwise.
bool redact_json_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                      std::vector<RedactionFinding>& findings);

// The Compact walk with `patterns` run over each decoded string; the field
// findings follow the pattern findings in `findings`. Done, NotJson or
// NotCompact as above.
JsonWalk redact_json_compact(const SecretPatterns& patterns, std::string_view text, std::string& out,
                             std::vector<RedactionFinding>& findings);

}  // namespace tolvark::redaction
