// Redaction of a text that is not JSON but may hold JSON strings, such as a
// log line that carries a JSON object: the secret patterns also see the text
// with the escapes of JSON strings decoded ("\/", "\"", "\u0041" ...), and a
// match there replaces the whole escaped span of the original text.
//
// Pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "redaction/redaction_result.h"
#include "redaction/secret_patterns.h"

namespace tolvark::redaction {

// Runs `patterns` over `text` with every valid JSON escape decoded (escapes
// are read left to right, so "\\u0041" is a backslash and "u0041"). When
// nothing matched, or `text` holds no escape, returns false and leaves `out`
// alone. Otherwise sets `out` to `text` with each match replaced by
// "[REDACTED]": a match that takes in any byte of an escape's decoded form
// takes in the whole escape, and the escapes no match touched stay as they
// were written. One finding per match, its length that of the decoded match.
//
// Besides what the patterns take, costs the decoded text, a fraction of a
// byte per byte of `text` for the way back to it, and one record per match.
bool redact_escaped_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                         std::vector<RedactionFinding>& findings, SecretPatterns::Scratch& scratch);

}  // namespace tolvark::redaction
