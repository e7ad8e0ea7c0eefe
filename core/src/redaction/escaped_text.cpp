#include "redaction/escaped_text.h"

#include <algorithm>
#include <cstring>

#include "base/json/escapes.h"

namespace tolvark::redaction {
namespace {

// The original text between two checkpoints of an EscapeView, in bytes.
constexpr std::size_t kCheckpointSpacing = 64;

// A text with its valid JSON escapes decoded, and the way back. The decoded
// text is made of units: a plain byte, the same in both texts, or the decoded
// form of one escape. Where each unit comes from is not stored: only a
// checkpoint (a unit boundary in both texts) about every 64 bytes of the
// original, from which a position is found again by reading on, so the way
// back costs a quarter of a byte per byte and each lookup a bounded read.
class EscapeView {
 public:
  struct Unit {
    std::size_t start;  // in the decoded text
    std::size_t end;
    std::size_t original;  // where it begins in the original text
  };

  // Decodes `text`, which must outlive the view. False when it holds no
  // valid escape.
  bool decode(std::string_view text) {
    text_ = text;
    decoded_.clear();
    decoded_.reserve(text.size());
    checkpoints_.reserve(text.size() / kCheckpointSpacing + 2);
    checkpoints_.assign(1, {0, 0});
    bool any = false;
    std::size_t plain_start = 0;  // of the bytes not yet decoded
    std::size_t next_checkpoint = kCheckpointSpacing;
    for (std::size_t backslash = text.find('\\'); backslash != std::string_view::npos;
         backslash = text.find('\\', plain_start)) {
      for (; next_checkpoint <= backslash; next_checkpoint += kCheckpointSpacing) {
        checkpoints_.push_back({decoded_.size() + (next_checkpoint - plain_start), next_checkpoint});
      }
      decoded_.append(text.data() + plain_start, backslash - plain_start);
      const std::size_t length = json::decode_escape(text, backslash, decoded_);
      if (length == 0) {
        // Not an escape: the backslash is a plain byte.
        decoded_ += '\\';
        plain_start = backslash + 1;
        continue;
      }
      any = true;
      plain_start = backslash + length;
      if (next_checkpoint < plain_start) {
        // The checkpoint falls inside the escape: it goes to its end.
        checkpoints_.push_back({decoded_.size(), plain_start});
        next_checkpoint = plain_start - plain_start % kCheckpointSpacing + kCheckpointSpacing;
      }
    }
    if (!any) return false;
    for (; next_checkpoint < text.size(); next_checkpoint += kCheckpointSpacing) {
      checkpoints_.push_back({decoded_.size() + (next_checkpoint - plain_start), next_checkpoint});
    }
    decoded_.append(text.data() + plain_start, text.size() - plain_start);
    decoded_size_ = decoded_.size();
    return true;
  }

  std::string_view decoded() const { return decoded_; }

  // Frees the decoded text once the patterns are done with it; the way back
  // stays.
  void release_decoded() { decoded_ = std::string(); }

  // The unit that holds decoded byte `pos` (pos < decoded().size()).
  Unit unit_at(std::size_t pos) const {
    const auto after = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), pos,
                                        [](std::size_t p, const Checkpoint& c) { return p < c.decoded; });
    std::size_t decoded = after[-1].decoded;
    std::size_t original = after[-1].original;
    for (;;) {
      // Plain bytes up to the next backslash, reading no further than `pos`.
      const std::size_t limit = std::min(text_.size(), original + (pos - decoded) + 1);
      const void* found = std::memchr(text_.data() + original, '\\', limit - original);
      const std::size_t next =
          found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) : limit;
      if (decoded + (next - original) > pos) return {pos, pos + 1, original + (pos - decoded)};
      decoded += next - original;
      original = next;
      std::string escape;  // short enough to stay in the string itself
      const std::size_t length = json::decode_escape(text_, original, escape);
      if (length == 0) {
        if (decoded == pos) return {pos, pos + 1, original};
        ++decoded;
        ++original;
      } else if (pos < decoded + escape.size()) {
        return {decoded, decoded + escape.size(), original};
      } else {
        decoded += escape.size();
        original += length;
      }
    }
  }

  // Where unit boundary `pos` of the decoded text (its end included) stands
  // in the original text.
  std::size_t original_at(std::size_t pos) const {
    return pos < decoded_size_ ? unit_at(pos).original : text_.size();
  }

 private:
  struct Checkpoint {
    std::size_t decoded;
    std::size_t original;
  };

  std::string_view text_;
  std::string decoded_;
  std::size_t decoded_size_ = 0;
  std::vector<Checkpoint> checkpoints_;  // ascending in both texts
};

// Follows the patterns' replacements in the decoded text, widening each match
// to whole escapes and whole earlier replacements, so that the original text
// can be rewritten to match. Keeps one record per replacement; the text
// between two of them is the decoded text, moved.
class DecodedReplacements : public ReplacementObserver {
 public:
  explicit DecodedReplacements(const EscapeView& view) : view_(view) {}

  void replacing(std::vector<TextSpan>& spans) override {
    widen(spans);
    std::vector<Replacement> next;
    next.reserve(replacements_.size() + spans.size());
    std::size_t r = 0;
    std::ptrdiff_t shift = 0;  // of the text after the spans so far
    const auto moved = [&](Replacement replacement) {
      replacement.start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(replacement.start) + shift);
      return replacement;
    };
    for (const TextSpan& span : spans) {
      for (; r < replacements_.size() && replacements_[r].start < span.start; ++r)
        next.push_back(moved(replacements_[r]));
      Replacement replacement{span.start, decoded_at(span.start), decoded_at(span.end)};
      next.push_back(moved(replacement));
      // The replacements inside the span are taken in by it.
      while (r < replacements_.size() && replacements_[r].start < span.end) ++r;
      shift += static_cast<std::ptrdiff_t>(kRedacted.size()) - static_cast<std::ptrdiff_t>(span.end - span.start);
    }
    for (; r < replacements_.size(); ++r) next.push_back(moved(replacements_[r]));
    replacements_ = std::move(next);
  }

  // `original` (the text the view decoded) with the replaced spans rewritten.
  std::string rewrite(std::string_view original) const {
    std::string out;
    out.reserve(original.size());
    std::size_t pos = 0;
    for (const Replacement& replacement : replacements_) {
      const std::size_t start = view_.original_at(replacement.decoded_start);
      out.append(original.substr(pos, start - pos));
      out.append(kRedacted);
      pos = view_.original_at(replacement.decoded_end);
    }
    out.append(original.substr(pos));
    return out;
  }

 private:
  // One "[REDACTED]" in the text the patterns now see, and the span of the
  // decoded text it stands for.
  struct Replacement {
    std::size_t start;  // in the text the patterns now see
    std::size_t decoded_start;
    std::size_t decoded_end;
  };

  // The last replacement that starts at or before `pos`, or nullptr.
  const Replacement* last_from(std::size_t pos) const {
    const auto after = std::upper_bound(replacements_.begin(), replacements_.end(), pos,
                                        [](std::size_t p, const Replacement& r) { return p < r.start; });
    return after == replacements_.begin() ? nullptr : &after[-1];
  }

  // Where `pos` of the text the patterns now see, outside any replacement
  // (or at its start), stands in the decoded text.
  std::size_t decoded_at(std::size_t pos) const {
    const Replacement* replacement = last_from(pos);
    if (replacement == nullptr) return pos;
    if (replacement->start == pos) return replacement->decoded_start;
    return pos - (replacement->start + kRedacted.size()) + replacement->decoded_end;
  }

  // Moves span ends that fall inside an escape or a replacement out to its
  // edges (an empty span inside one takes it whole), and joins spans that
  // then overlap.
  void widen(std::vector<TextSpan>& spans) const {
    const std::size_t decoded_size = view_.decoded().size();
    for (TextSpan& span : spans) {
      if (const Replacement* replacement = last_from(span.start);
          replacement != nullptr && span.start < replacement->start + kRedacted.size()) {
        span.start = replacement->start;
      } else if (const std::size_t at = decoded_at(span.start); at < decoded_size) {
        span.start -= at - view_.unit_at(at).start;
      }
      if (span.end > span.start) {
        const std::size_t last = span.end - 1;
        if (const Replacement* replacement = last_from(last);
            replacement != nullptr && last < replacement->start + kRedacted.size()) {
          span.end = replacement->start + kRedacted.size();
        } else {
          const std::size_t at = decoded_at(last);
          span.end += view_.unit_at(at).end - at - 1;
        }
      }
    }
    std::size_t kept = 0;
    for (const TextSpan& span : spans) {
      if (kept > 0 && span.start < spans[kept - 1].end) {
        spans[kept - 1].end = std::max(spans[kept - 1].end, span.end);
      } else {
        spans[kept++] = span;
      }
    }
    spans.resize(kept);
  }

  const EscapeView& view_;
  std::vector<Replacement> replacements_;  // ascending, apart
};

}  // namespace

bool redact_escaped_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                         std::vector<RedactionFinding>& findings, SecretPatterns::Scratch& scratch) {
  if (text.find('\\') == std::string_view::npos) return false;
  EscapeView view;
  if (!view.decode(text)) return false;
  DecodedReplacements replacements(view);
  std::string redacted;
  if (!patterns.redact_into(view.decoded(), redacted, findings, scratch, &replacements)) return false;
  // Only the replacements' records are needed from here: the decoded texts
  // go before the rewritten one is made.
  redacted = std::string();
  view.release_decoded();
  out = replacements.rewrite(text);
  return true;
}

}  // namespace tolvark::redaction
