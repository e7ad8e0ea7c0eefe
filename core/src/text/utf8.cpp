/*
 * Validates, decodes and repairs UTF-8. lead_info classifies a lead byte, and matched_bytes counts
 * how far a sequence stays well formed; the public functions build on these two.
 * valid_sequence_length accepts only a complete match, and invalid_sequence_length gives how many
 * bytes to skip. The decoders, the validator and the repairer step through text with these.
 * append_utf8 encodes in the opposite direction.
 */
#include "text/utf8.h"

namespace tolvark::text {
namespace {

struct LeadInfo {
  std::size_t length;        // 0: not a lead byte
  unsigned char second_min;  // allowed range of the second byte
  unsigned char second_max;
};

// The narrowed second-byte ranges refuse overlong forms. E0 needs at least A0, and F0 at least 90.
// C0 and C1 fall through to 0 because they could only start overlong two-byte forms.
LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Number of bytes at `pos` that belong to a (possibly cut-off) well-formed
// sequence; equals info.length when the sequence is complete.
std::size_t matched_bytes(std::string_view text, std::size_t pos, const LeadInfo& info) {
  if (info.length <= 1) return info.length;
  std::size_t n = 1;
  // Stops at the end of text, so a cut-off sequence counts only its bytes present: a final E2 82
  // gives 2 while its length is 3.
  while (n < info.length && pos + n < text.size()) {
    auto c = static_cast<unsigned char>(text[pos + n]);
    unsigned char lo = n == 1 ? info.second_min : 0x80;
    unsigned char hi = n == 1 ? info.second_max : 0xBF;
    if (c < lo || c > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  LeadInfo info = lead_info(static_cast<unsigned char>(text[pos]));
  if (info.length == 0) return 0;
  return matched_bytes(text, pos, info) == info.length ? info.length : 0;
}

std::size_t invalid_sequence_length(std::string_view text, std::size_t pos) {
  LeadInfo info = lead_info(static_cast<unsigned char>(text[pos]));
  // A byte lead_info rejects still consumes one byte, so callers always advance.
  if (info.length == 0) return 1;
  std::size_t n = matched_bytes(text, pos, info);
  return n == 0 ? 1 : n;
}

char32_t decode_next(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  std::size_t length = valid_sequence_length(text, pos);
  if (length == 0) {
    pos += invalid_sequence_length(text, pos);
    return kReplacementChar;
  }
  // The mask keeps the lead byte's payload bits: length 2 gives 0xFF >> 3 = 0x1F, length 3 gives
  // 0x0F, length 4 gives 0x07.
  char32_t cp = b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += length;
  return cp;
}

char32_t decode_prev(std::string_view text, std::size_t& end) {
  // `end` must be above 0.
  std::size_t start = end - 1;
  // Step back over at most three continuation bytes to a possible lead byte.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  // The bytes from the candidate lead up to `end` must form exactly one complete sequence;
  // anything else falls to the single-byte step below.
  if (valid_sequence_length(text, start) == end - start) {
    std::size_t pos = start;
    char32_t cp = decode_next(text, pos);
    end = start;
    return cp;
  }
  --end;
  return kReplacementChar;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes skip the lead-byte table.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t length = valid_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Already-valid text is returned as a plain copy; only invalid text pays for the rebuild.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // The extra 8 bytes leave room for a few replacements, since each stray byte grows to three.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : valid_sequence_length(text, pos);
    if (length == 0) {
      out += kReplacementUtf8;
      pos += invalid_sequence_length(text, pos);
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  // Surrogates and values above U+10FFFF have no UTF-8 encoding, so they become U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tolvark::text
