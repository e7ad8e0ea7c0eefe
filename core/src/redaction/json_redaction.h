// Redaction inside JSON: the secret patterns run over each decoded string,
// object keys included, so that a match never crosses from one string into
// another and never cuts an escape; then the string values of sensitive
// fields are replaced.
//
// Pure functions over the caller's data; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "redaction/redaction_result.h"
#include "redaction/secret_patterns.h"

namespace tolvark::redaction {

// True for the 38 field names whose string values the JSON walk replaces
// (compared byte for byte, so "Password" is not one).
bool is_sensitive_key(std::string_view key);

// True for the four bytes JSON allows between tokens: space, tab, line feed
// and carriage return.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Redacts `root`, read from the JSON text `source`, in place. Values are
// visited depth first, object members in sorted key order; the patterns run
// over each object's keys when it is reached and over each string value, and
// a string value of a sensitive key (the key as read) then becomes
// "[REDACTED]". Pattern findings go
// to `pattern_findings`, one per match; field findings to `field_findings`,
// with the byte length of the value the patterns left.
//
// A key the patterns change that then equals another key of its object gets
// " (2)", " (3)" ... appended, the first that is free, so no member is lost.
void redact_json_value(const SecretPatterns& patterns, std::string_view source, boost::json::value& root,
                       std::vector<RedactionFinding>& pattern_findings,
                       std::vector<RedactionFinding>& field_findings);

// For a text that is one JSON value by the reader's grammar but at any depth
// and with numbers of any size (which the reader refuses): redacts its
// strings as redact_json_value() does, in document order, and returns true,
// with `out` the text in which each changed string is written anew and every
// other byte is kept. `out` equals `text` when nothing changed. Any other
// text returns false, with `out` and `findings` untouched. Linear in the
// text; the nesting costs no recursion.
bool redact_json_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                      std::vector<RedactionFinding>& findings);

}  // namespace tolvark::redaction
