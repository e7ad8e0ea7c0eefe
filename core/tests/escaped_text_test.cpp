// The decoded-escape view against a plain model that keeps, for every byte
// of the text the patterns see, the unit of the original it comes from.
#include "redaction/escaped_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/escapes.h"
#include "redaction/secret_redactor.h"
#include "tolvark/config.h"

namespace tolvark::redaction {
namespace {

// A plain byte, one escape's decoded form or a replacement: the span of the
// original it stands for.
struct ModelUnit {
  bool whole;  // an escape or a replacement: replaced only whole
  bool replacement;
  std::size_t original_start;
  std::size_t original_end;
};

// One unit index per byte of the text the patterns see.
class ModelObserver : public ReplacementObserver {
 public:
  ModelObserver(std::string_view text, std::string& decoded) : text_size_(text.size()) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t before = decoded.size();
      const std::size_t length = json::decode_escape(text, pos, decoded);
      if (length == 0) {
        decoded += text[pos];
        add_unit({false, false, pos, pos + 1}, 1);
        ++pos;
      } else {
        add_unit({true, false, pos, pos + length}, decoded.size() - before);
        pos += length;
      }
    }
  }

  void replacing(std::vector<TextSpan>& spans) override {
    for (TextSpan& span : spans) {
      if (span.start < unit_of_.size()) {
        while (span.start > 0 && unit_of_[span.start - 1] == unit_of_[span.start] && units_[unit_of_[span.start]].whole)
          --span.start;
      }
      if (span.end > span.start) {
        while (span.end < unit_of_.size() && unit_of_[span.end] == unit_of_[span.end - 1] &&
               units_[unit_of_[span.end]].whole)
          ++span.end;
      }
    }
    std::vector<TextSpan> joined;
    for (const TextSpan& span : spans) {
      if (!joined.empty() && span.start < joined.back().end) {
        joined.back().end = std::max(joined.back().end, span.end);
      } else {
        joined.push_back(span);
      }
    }
    spans = joined;
    std::vector<std::size_t> next;
    std::size_t pos = 0;
    for (const TextSpan& span : spans) {
      next.insert(next.end(), unit_of_.begin() + static_cast<std::ptrdiff_t>(pos),
                  unit_of_.begin() + static_cast<std::ptrdiff_t>(span.start));
      const std::size_t start = span.start < unit_of_.size() ? units_[unit_of_[span.start]].original_start : text_size_;
      const std::size_t end = span.end > span.start ? units_[unit_of_[span.end - 1]].original_end : start;
      units_.push_back({true, true, start, end});
      next.insert(next.end(), kRedacted.size(), units_.size() - 1);
      pos = span.end;
    }
    next.insert(next.end(), unit_of_.begin() + static_cast<std::ptrdiff_t>(pos), unit_of_.end());
    unit_of_ = std::move(next);
  }

  std::string rewrite(std::string_view text) const {
    std::string out;
    for (std::size_t i = 0; i < unit_of_.size(); ++i) {
      if (i > 0 && unit_of_[i] == unit_of_[i - 1]) continue;
      const ModelUnit& unit = units_[unit_of_[i]];
      out += unit.replacement ? kRedacted : text.substr(unit.original_start, unit.original_end - unit.original_start);
    }
    return out;
  }

 private:
  void add_unit(ModelUnit unit, std::size_t decoded_length) {
    units_.push_back(unit);
    unit_of_.insert(unit_of_.end(), decoded_length, units_.size() - 1);
  }

  std::size_t text_size_;
  std::vector<ModelUnit> units_;
  std::vector<std::size_t> unit_of_;
};

// What the view should give: false when the text holds no escape or nothing
// matched.
bool model_redact(const SecretPatterns& patterns, std::string_view text, std::string& out,
                  std::vector<RedactionFinding>& findings) {
  std::string decoded;
  ModelObserver model(text, decoded);
  if (decoded == text) return false;
  SecretPatterns::Scratch scratch;
  std::string redacted;
  if (!patterns.redact_into(decoded, redacted, findings, scratch, &model)) return false;
  out = model.rewrite(text);
  return true;
}

std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> kPieces = {
      "a",
      "b",
      "c",
      " ",
      "AKIA",
      "IOSFODNN7EXAMPLE",
      "0123456789",
      "\\n",
      "\\\"",
      "\\\\",
      "\\/",
      "\\t",
      "\\u0041",
      "\\u0049",
      "\\u00e9",
      "\\u20AC",
      "\\ud83d\\ude00",
      "\\x",
      "\\u12",
      "\\ud800",
      "\\",
      "\\\\u0041",
      "[REDACTED]",
      "TED]",
      "q",
      "\xC3\xA9",
      "\n",
      "AKIA\\u0049OSFODNN7EXAMPLE",
  };
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 120)(random);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += kPieces[piece(random)];
  return text;
}

TEST(EscapedTextRedaction, GivesWhatAPerByteMapGives) {
  // Custom patterns that end inside escapes' decoded forms, take in part of
  // an earlier replacement, run across escapes, or match nothing at all;
  // "\\C" is any one byte, so a match may also begin or end inside the
  // decoded form of a character.
  const SecretPatterns patterns(
      {"\\x{e9}c", "TED\\]", "a\\nb", "[bc]{3,}", "\"q*\"", "\\x{20ac}\\x{1f600}?", "q\\C", "\\C\\x{1f600}", "q*"},
      InvalidPatternReport::Silent);
  std::mt19937 random(4301);
  std::size_t matched = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(random);
    SCOPED_TRACE(text);
    std::string expected = "untouched", out = "untouched";
    std::vector<RedactionFinding> expected_findings, findings;
    const bool expected_match = model_redact(patterns, text, expected, expected_findings);
    SecretPatterns::Scratch scratch;
    ASSERT_EQ(redact_escaped_text(patterns, text, out, findings, scratch), expected_match);
    ASSERT_EQ(out, expected);
    ASSERT_EQ(findings.size(), expected_findings.size());
    for (std::size_t f = 0; f < findings.size(); ++f) {
      ASSERT_EQ(findings[f].label, expected_findings[f].label);
      ASSERT_EQ(findings[f].length, expected_findings[f].length);
    }
    matched += expected_match;
  }
  EXPECT_GT(matched, 1000u);
}

// Long runs of escaped line breaks with an escaped access-key identifier at
// every offset, so that the secret straddles each way back into the text.
TEST(EscapedTextRedaction, EscapedBreaksWithEscapedSecrets) {
  const SecretRedactor redactor(SecurityConfig{}, InvalidPatternReport::Silent);
  const std::string secret = R"(AKIA\u0049OSFODNN7EXAMPLE)";
  for (std::size_t breaks = 0; breaks < 70; ++breaks) {
    for (const std::string& lead : {std::string(), std::string("x"), std::string("xy")}) {
      std::string run = lead;
      for (std::size_t i = 0; i < breaks; ++i) run += "a\\n";
      SCOPED_TRACE(run);
      const RedactionResult once = redactor.redact_content(run + secret);
      EXPECT_EQ(once.text, run + "[REDACTED]");
      ASSERT_EQ(once.findings.size(), 1u);
      EXPECT_EQ(once.findings[0].label, "AWS Access Key ID");
      EXPECT_EQ(once.findings[0].length, 20u);
      const RedactionResult repeated = redactor.redact_content(run + secret + run + secret + "\\n" + run);
      EXPECT_EQ(repeated.text, run + "[REDACTED]" + run + "[REDACTED]\\n" + run);
      EXPECT_EQ(repeated.match_count, 2u);
    }
  }
}

}  // namespace
}  // namespace tolvark::redaction
