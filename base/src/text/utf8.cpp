/*
 * Decodes, checks, repairs and encodes UTF-8. scan_sequence reports a sequence's length and
 * whether it is well formed. The two length helpers turn that into either a valid length or zero,
 * or the number of bytes to skip past a bad sequence. decode_next, decode_prev and to_valid_utf8
 * build on these helpers and put the replacement character in place of bad bytes.
 */
#include "base/text/utf8.h"

namespace tolvark::text {

// Gives 1 for ASCII, the length of a well-formed sequence, or 0. pos must lie inside the text.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  auto p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (*p < 0x80) return 1;
  bool valid;
  std::size_t length = scan_sequence(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size(), valid);
  return valid ? length : 0;
}

std::size_t invalid_sequence_length(std::string_view text, std::size_t pos) {
  auto p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (*p < 0x80) return 1;
  bool valid;
  return scan_sequence(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size(), valid);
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
  // The lead byte keeps its low bits: for length 2 the mask is 0xFF >> 3 = 0x1F. Each continuation
  // byte then adds six bits.
  char32_t cp = b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += length;
  return cp;
}

char32_t decode_prev(std::string_view text, std::size_t& end) {
  std::size_t start = end - 1;
  // Step back over at most three continuation bytes to a possible lead byte.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  // A sequence is decoded only when it is valid and ends exactly at end. Otherwise one byte is
  // dropped as a replacement character, so a bad tail is consumed one byte at a time.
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
  // Text that is already valid is copied whole, without being rebuilt sequence by sequence.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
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
  // Values past the Unicode range, and surrogates, have no UTF-8 form, so they are encoded as the
  // replacement character.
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
