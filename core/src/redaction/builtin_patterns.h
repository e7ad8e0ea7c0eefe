// The built-in secret patterns, in the order in which they run, with the
// literal prefixes that let the redactor skip patterns that cannot match.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvark::redaction {

// A literal that can begin a match. Every match of a pattern begins with one
// of its prefixes, so text without them needs no regular-expression search.
struct LiteralPrefix {
  std::string text;
  // ASCII letters match in either case.
  bool ignore_case = false;
  // Offset of the two adjacent bytes of `text` that the scanner looks for
  // first; chosen to be rare in ordinary text.
  std::size_t pair = 0;
};

// The private-key pattern's label, and the text each of its matches begins
// with.
inline constexpr std::string_view kPrivateKeyLabel = "Private Key";
inline constexpr std::string_view kPrivateKeyPrefix = "-----BEGIN";

struct BuiltinPattern {
  std::string_view name;  // the label of its findings
  std::string regex;      // RE2 syntax
  std::vector<LiteralPrefix> prefixes;
  // True when an attempt that fails at one prefix can read on across later
  // prefixes (".*", or a run of characters the prefix itself is made of).
  // Trying such a pattern at each prefix in turn could take time quadratic
  // in the text, so it is searched in one pass from its first prefix on.
  bool reads_past_prefixes = false;
};

// The 15 built-in patterns in table order. Case-insensitive patterns spell
// their words as ASCII letter pairs ([Aa][Ww][Ss]), so case is ignored for
// ASCII letters only; "white space" is the class of the 25 Unicode White_Space
// characters.
const std::vector<BuiltinPattern>& builtin_patterns();

}  // namespace tolvark::redaction
