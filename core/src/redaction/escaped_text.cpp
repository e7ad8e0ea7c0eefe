#include "redaction/escaped_text.h"

#include <algorithm>
#include <cstdint>

#include "base/json/escapes.h"

namespace tolvark::redaction {
namespace {

// The decoded text is made of pieces, each standing for a span of the
// original text: plain bytes that are the same in both, the decoded form of
// one escape, or a "[REDACTED]" that replaced a match. The last two are
// replaced only whole.
struct Piece {
  enum class Kind : std::uint8_t { Plain, Escape, Redacted };
  Kind kind;
  std::size_t length;      // in the decoded text
  std::size_t orig_start;  // the span of the original text it stands for
  std::size_t orig_end;
};

// Follows the patterns' replacements in the decoded text, widening each match
// to whole escapes and replacements, so that the original text can be
// rewritten to match.
class DecodedPieces : public ReplacementObserver {
 public:
  DecodedPieces(std::vector<Piece> pieces, std::size_t original_size)
      : pieces_(std::move(pieces)), original_size_(original_size) {
    index();
  }

  void replacing(std::vector<TextSpan>& spans) override {
    widen(spans);
    std::vector<Piece> next;
    std::size_t p = 0;
    std::size_t offset = 0;  // of pieces_[p] in the decoded text
    for (const TextSpan& span : spans) {
      while (p < pieces_.size() && offset + pieces_[p].length <= span.start) {
        next.push_back(pieces_[p]);
        offset += pieces_[p++].length;
      }
      if (p < pieces_.size() && offset < span.start) {
        // A plain piece that the span begins inside: its head stays.
        Piece head = pieces_[p];
        head.length = span.start - offset;
        head.orig_end = head.orig_start + head.length;
        next.push_back(head);
        pieces_[p].length -= head.length;
        pieces_[p].orig_start = head.orig_end;
        offset = span.start;
      }
      const std::size_t orig_start = p < pieces_.size() ? pieces_[p].orig_start : original_size_;
      std::size_t orig_end = orig_start;
      while (p < pieces_.size() && offset < span.end && offset + pieces_[p].length <= span.end) {
        orig_end = pieces_[p].orig_end;
        offset += pieces_[p++].length;
      }
      if (p < pieces_.size() && offset < span.end) {
        // A plain piece that the span ends inside: its tail stays.
        const std::size_t taken = span.end - offset;
        orig_end = pieces_[p].orig_start + taken;
        pieces_[p].length -= taken;
        pieces_[p].orig_start = orig_end;
        offset = span.end;
      }
      next.push_back({Piece::Kind::Redacted, kRedacted.size(), orig_start, orig_end});
    }
    next.insert(next.end(), pieces_.begin() + static_cast<std::ptrdiff_t>(p), pieces_.end());
    pieces_ = std::move(next);
    index();
  }

  // The original text with the replaced spans rewritten.
  std::string rewrite(std::string_view original) const {
    std::string out;
    out.reserve(original.size());
    for (const Piece& piece : pieces_) {
      if (piece.kind == Piece::Kind::Redacted) {
        out.append(kRedacted);
      } else {
        out.append(original.substr(piece.orig_start, piece.orig_end - piece.orig_start));
      }
    }
    return out;
  }

 private:
  void index() {
    starts_.clear();
    std::size_t offset = 0;
    for (const Piece& piece : pieces_) {
      starts_.push_back(offset);
      offset += piece.length;
    }
  }

  // The piece that holds decoded byte `pos` (the last piece for the end).
  std::size_t piece_at(std::size_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
  }

  // Moves span ends that fall inside an escape or a replacement out to its
  // edges (an empty span inside one takes it whole), and joins spans that
  // then overlap.
  void widen(std::vector<TextSpan>& spans) const {
    const std::size_t size = total();
    for (TextSpan& span : spans) {
      if (span.start < size) {
        const std::size_t p = piece_at(span.start);
        if (pieces_[p].kind != Piece::Kind::Plain && starts_[p] < span.start) span.start = starts_[p];
      }
      if (span.end > span.start) {
        const std::size_t p = piece_at(span.end - 1);
        if (pieces_[p].kind != Piece::Kind::Plain) span.end = starts_[p] + pieces_[p].length;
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
    spans = std::move(joined);
  }

  std::size_t total() const { return starts_.empty() ? 0 : starts_.back() + pieces_.back().length; }

  std::vector<Piece> pieces_;
  std::size_t original_size_;
  std::vector<std::size_t> starts_;  // of each piece in the decoded text
};

// Appends `text` with its valid escapes decoded to `decoded`, and when
// `pieces` is given, the pieces that make it up. False when `text` holds no
// valid escape.
bool decode_escapes(std::string_view text, std::string& decoded, std::vector<Piece>* pieces) {
  bool any = false;
  std::size_t plain_start = 0;  // of the bytes after the last escape
  for (std::size_t backslash = text.find('\\'); backslash != std::string_view::npos;) {
    const std::size_t before = decoded.size();
    if (backslash > plain_start) decoded.append(text.substr(plain_start, backslash - plain_start));
    const std::size_t length = json::decode_escape(text, backslash, decoded);
    if (length == 0) {
      // Not an escape: the backslash is a plain byte.
      decoded.resize(before);
      backslash = text.find('\\', backslash + 1);
      continue;
    }
    any = true;
    if (pieces != nullptr) {
      if (backslash > plain_start) pieces->push_back({Piece::Kind::Plain, backslash - plain_start, plain_start, backslash});
      const std::size_t escape_length = decoded.size() - before - (backslash - plain_start);
      pieces->push_back({Piece::Kind::Escape, escape_length, backslash, backslash + length});
    }
    plain_start = backslash + length;
    backslash = text.find('\\', plain_start);
  }
  if (plain_start < text.size()) {
    if (pieces != nullptr && any) pieces->push_back({Piece::Kind::Plain, text.size() - plain_start, plain_start, text.size()});
    decoded.append(text.substr(plain_start));
  }
  return any;
}

}  // namespace

bool redact_escaped_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                         std::vector<RedactionFinding>& findings, SecretPatterns::Scratch& scratch) {
  if (text.find('\\') == std::string_view::npos) return false;
  // First the decoded text alone: most texts with escapes hold no secret,
  // and the pieces cost several times the text.
  std::string decoded;
  decoded.reserve(text.size());
  if (!decode_escapes(text, decoded, nullptr)) return false;
  {
    std::string redacted;
    std::vector<RedactionFinding> probe;
    if (!patterns.redact_into(decoded, redacted, probe, scratch)) return false;
  }
  std::vector<Piece> pieces;
  decoded.clear();
  decode_escapes(text, decoded, &pieces);
  DecodedPieces tracker(std::move(pieces), text.size());
  std::string redacted;
  if (!patterns.redact_into(decoded, redacted, findings, scratch, &tracker)) return false;
  out = tracker.rewrite(text);
  return true;
}

}  // namespace tolvark::redaction
