// The compiled secret patterns of one redactor (the 15 built-in ones in table
// order, then the custom ones in configuration order) and the pass that
// replaces their matches by "[REDACTED]".
//
// Immutable after construction; safe to use from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/prefix_scanner.h"
#include "redaction/redaction_result.h"

namespace re2 {
class RE2;
}

namespace tolvark::redaction {

// A byte range [start, end) of a text.
struct TextSpan {
  std::size_t start;
  std::size_t end;
};

// Told of each pattern's matches before they are replaced, in the text as the
// patterns before it left it; may widen them (keeping them ascending, apart
// and inside the text) so that more of the text is replaced. Used where the
// text stands for another one and a match must cover whole units of it.
class ReplacementObserver {
 public:
  virtual ~ReplacementObserver() = default;
  virtual void replacing(std::vector<TextSpan>& spans) = 0;
};

// What to do about a custom pattern that does not compile: it is always left
// out; Warn also writes one warning that names it (the proxy does, the Python
// module stays silent).
enum class InvalidPatternReport : std::uint8_t { Silent, Warn };

class SecretPatterns {
 public:
  // Compiles the built-in patterns and `custom_patterns` (RE2 syntax). A
  // pattern that does not compile is left out; construction never fails.
  // Findings of a custom pattern are labelled "Custom Pattern N", N being its
  // 1-based position in `custom_patterns` (the pattern text itself is not
  // repeated, in case it holds a secret).
  SecretPatterns(const std::vector<std::string>& custom_patterns, InvalidPatternReport report);
  ~SecretPatterns();

  SecretPatterns(const SecretPatterns&) = delete;
  SecretPatterns& operator=(const SecretPatterns&) = delete;

  // Number of compiled patterns, built-in and custom.
  std::size_t size() const { return patterns_.size(); }

  // Runs every pattern in order over the text left by the ones before it:
  // each non-overlapping leftmost-first match becomes "[REDACTED]" and gets a
  // finding appended to `findings`. Returns the redacted text.
  //
  // Built-in patterns are only searched where one of their literal prefixes
  // occurs, found in one pass over the text; the result is exactly that of
  // redact_sequentially().
  std::string redact(std::string_view text, std::vector<RedactionFinding>& findings) const;

  // Working space that redact_into() reuses across calls; one per thread.
  struct Scratch {
    std::vector<std::vector<std::size_t>> starts;
  };

  // The same pass, for callers that run it over many small texts: returns
  // false, leaving `out` alone, when nothing matched; otherwise sets `out` to
  // the redacted text. `observer`, when given, sees each pattern's matches
  // before they are replaced.
  bool redact_into(std::string_view text, std::string& out, std::vector<RedactionFinding>& findings, Scratch& scratch,
                   ReplacementObserver* observer = nullptr) const;

  // False only when no pattern can match anywhere in `text`, nor in any
  // part of it: no built-in prefix occurs in it and there is no custom
  // pattern. Costs at most one prefix scan, which stops at the first prefix.
  bool may_match(std::string_view text) const;

  // The private-key pattern alone over `text`, as redact_into() runs it,
  // replacing only the blocks that run to their END marker: false, leaving
  // `out` alone, when there is none.
  bool redact_private_keys(std::string_view text, std::string& out, std::vector<RedactionFinding>& findings) const;

  // The same pass with one full search per pattern and no prefilter.
  std::string redact_sequentially(std::string_view text, std::vector<RedactionFinding>& findings) const;

 private:
  struct Pattern {
    std::string_view label;
    std::unique_ptr<re2::RE2> regex;
    bool has_prefixes = false;
    std::size_t prefix_group = 0;  // index in the scanner's groups when has_prefixes
    bool reads_past_prefixes = false;
  };

  std::vector<Pattern> patterns_;
  std::unique_ptr<PrefixScanner> scanner_;
  bool has_unprefixed_ = false;  // a pattern without prefixes (custom ones)
  std::size_t shortest_prefix_ = SIZE_MAX;  // of any built-in pattern
  // Index of the built-in private-key pattern in patterns_; kNone when it did
  // not compile.
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t private_key_ = kNone;
};

}  // namespace tolvark::redaction
