#include "redaction/secret_patterns.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "log_targets.h"
#include "redaction/builtin_patterns.h"

namespace tolvark::redaction {
namespace {

using Span = TextSpan;

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// UTF-8 input, leftmost-first matching, "." stops at line feeds, and no
// messages of RE2's own.
re2::RE2::Options pattern_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

std::size_t code_point_length(std::string_view text, std::size_t pos) {
  const std::size_t length = text::valid_sequence_length(text, pos);
  return length == 0 ? 1 : length;
}

// Every leftmost-first match that starts at `from` or later, left to right,
// none overlapping. After an empty match the search moves on by one code
// point; an empty match that touches the end of the previous match is not
// taken. Linear in the text for any pattern.
std::vector<Span> find_all(const re2::RE2& regex, std::string_view text, std::size_t from = 0) {
  std::vector<Span> spans;
  const re2::StringPiece input = piece(text);
  std::size_t pos = from;
  while (pos <= text.size()) {
    re2::StringPiece match;
    if (!regex.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    if (start != end) {
      spans.push_back({start, end});
      pos = end;
      continue;
    }
    if (spans.empty() || spans.back().end != start) spans.push_back({start, end});
    if (start == text.size()) break;
    pos = start + code_point_length(text, start);
  }
  return spans;
}

// The same matches as find_all() for a pattern whose every match begins at
// one of `starts` (ascending) and is never empty. Each start costs an anchored
// search, so this suits patterns whose failed attempts stop near their start.
std::vector<Span> find_at(const re2::RE2& regex, std::string_view text, const std::vector<std::size_t>& starts) {
  std::vector<Span> spans;
  const re2::StringPiece input = piece(text);
  std::size_t pos = 0;
  for (std::size_t start : starts) {
    if (start < pos) continue;
    re2::StringPiece match;
    if (!regex.Match(input, start, text.size(), re2::RE2::ANCHOR_START, &match, 1)) continue;
    spans.push_back({start, start + match.size()});
    pos = start + std::max<std::size_t>(match.size(), 1);
  }
  return spans;
}

std::string replace_spans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size() + spans.size() * kRedacted.size());
  std::size_t pos = 0;
  for (const Span& span : spans) {
    out.append(text.substr(pos, span.start - pos));
    out.append(kRedacted);
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}

// Moves prefix starts found before `spans` were replaced onto the replaced
// text. A replacement never creates a prefix ("[REDACTED]" holds none and no
// prefix contains a bracket), so the moved list still holds every prefix of
// the new text. Starts inside a replaced span are dropped; a start just before
// one may now lead into "[REDACTED]", which only costs a failed check.
void shift_starts(std::vector<std::size_t>& starts, const std::vector<Span>& spans) {
  std::size_t next_span = 0;
  std::size_t kept = 0;
  std::ptrdiff_t delta = 0;
  for (std::size_t start : starts) {
    while (next_span < spans.size() && spans[next_span].end <= start) {
      const Span& span = spans[next_span++];
      delta += static_cast<std::ptrdiff_t>(kRedacted.size()) - static_cast<std::ptrdiff_t>(span.end - span.start);
    }
    if (next_span < spans.size() && spans[next_span].start <= start && start < spans[next_span].end) continue;
    starts[kept++] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(start) + delta);
  }
  starts.resize(kept);
}

// "Custom Pattern N". Each label is made once and kept for the life of the
// process, as the findings that carry it may outlive the redactor.
std::string_view custom_pattern_label(std::size_t n) {
  static std::mutex mutex;
  static auto& labels = *new std::deque<std::string>;  // never freed: findings point into it
  const std::lock_guard lock(mutex);
  while (labels.size() < n) labels.push_back("Custom Pattern " + std::to_string(labels.size() + 1));
  return labels[n - 1];
}

void add_findings(std::string_view label, const std::vector<Span>& spans, std::vector<RedactionFinding>& findings) {
  for (const Span& span : spans) findings.push_back({label, span.end - span.start, FindingKind::Pattern});
}

}  // namespace

SecretPatterns::SecretPatterns(const std::vector<std::string>& custom_patterns, InvalidPatternReport report) {
  const re2::RE2::Options options = pattern_options();
  std::vector<std::vector<LiteralPrefix>> groups;
  for (const BuiltinPattern& builtin : builtin_patterns()) {
    auto regex = std::make_unique<re2::RE2>(piece(builtin.regex), options);
    if (!regex->ok()) continue;
    Pattern pattern{builtin.name, std::move(regex), !builtin.prefixes.empty(), groups.size(),
                    builtin.reads_past_prefixes};
    if (pattern.has_prefixes) groups.push_back(builtin.prefixes);
    if (!pattern.has_prefixes) has_unprefixed_ = true;
    for (const LiteralPrefix& prefix : builtin.prefixes) shortest_prefix_ = std::min(shortest_prefix_, prefix.text.size());
    patterns_.push_back(std::move(pattern));
  }
  scanner_ = std::make_unique<PrefixScanner>(groups);
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (patterns_[i].label == kPrivateKeyLabel) private_key_ = i;
  }
  for (std::size_t i = 0; i < custom_patterns.size(); ++i) {
    auto regex = std::make_unique<re2::RE2>(piece(custom_patterns[i]), options);
    if (!regex->ok()) {
      if (report == InvalidPatternReport::Warn) {
        log::warn(log_targets::kRedaction, "Ignoring custom redaction pattern '{}': {}", custom_patterns[i],
                  regex->error());
      }
      continue;
    }
    patterns_.push_back({custom_pattern_label(i + 1), std::move(regex), false, 0, false});
    has_unprefixed_ = true;
  }
}

SecretPatterns::~SecretPatterns() = default;

std::string SecretPatterns::redact(std::string_view text, std::vector<RedactionFinding>& findings) const {
  Scratch scratch;
  std::string out;
  if (!redact_into(text, out, findings, scratch)) out = std::string(text);
  return out;
}

bool SecretPatterns::redact_into(std::string_view text, std::string& out, std::vector<RedactionFinding>& findings,
                                 Scratch& scratch, ReplacementObserver* observer) const {
  auto& starts = scratch.starts;
  scanner_->scan(text, starts);
  // The text as the patterns so far left it; copied on the first match.
  std::string current;
  std::string_view view = text;
  bool changed = false;
  for (const Pattern& pattern : patterns_) {
    std::vector<Span> spans;
    if (!pattern.has_prefixes) {
      spans = find_all(*pattern.regex, view);
    } else if (const auto& group = starts[pattern.prefix_group]; !group.empty()) {
      spans = pattern.reads_past_prefixes ? find_all(*pattern.regex, view, group.front())
                                          : find_at(*pattern.regex, view, group);
    }
    if (spans.empty()) continue;
    add_findings(pattern.label, spans, findings);
    if (observer != nullptr) observer->replacing(spans);
    current = replace_spans(view, spans);
    view = current;
    changed = true;
    if (pattern.has_prefixes) {
      for (std::size_t group = pattern.prefix_group + 1; group < starts.size(); ++group)
        shift_starts(starts[group], spans);
    }
  }
  if (changed) out = std::move(current);
  return changed;
}

bool SecretPatterns::may_match(std::string_view text) const {
  if (has_unprefixed_) return true;
  if (text.size() < shortest_prefix_) return false;
  return scanner_->occurs(text);
}

bool SecretPatterns::redact_private_keys(std::string_view text, std::string& out,
                                         std::vector<RedactionFinding>& findings) const {
  const std::size_t first = text.find(kPrivateKeyPrefix);
  if (private_key_ == kNone || first == std::string_view::npos) return false;
  const Pattern& pattern = patterns_[private_key_];
  std::vector<Span> spans = find_all(*pattern.regex, text, first);
  // A match holds an END marker only as its end.
  std::erase_if(spans, [&](const Span& span) {
    return text.substr(span.start, span.end - span.start).find("-----END", kPrivateKeyPrefix.size()) ==
           std::string_view::npos;
  });
  if (spans.empty()) return false;
  add_findings(pattern.label, spans, findings);
  out = replace_spans(text, spans);
  return true;
}

std::string SecretPatterns::redact_sequentially(std::string_view text, std::vector<RedactionFinding>& findings) const {
  std::string current(text);
  for (const Pattern& pattern : patterns_) {
    const std::vector<Span> spans = find_all(*pattern.regex, current);
    if (spans.empty()) continue;
    add_findings(pattern.label, spans, findings);
    current = replace_spans(current, spans);
  }
  return current;
}

}  // namespace tolvark::redaction
