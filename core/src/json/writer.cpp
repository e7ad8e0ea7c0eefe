#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/utf8.h"

namespace tolvark::json {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// Strings

// For each byte below 0x80, the character after the backslash of its escape:
// the letter of a short escape, 'u' for \u00xx, or 0 when the byte is
// written as it is.
constexpr std::array<char, 128> kEscapeLetter = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}();

// The most bytes each input byte can add to the output beyond itself: 5 for a
// control character (\u00xx), 1 for '"' and '\\', and 2 for a byte of 0x80 or
// above (one invalid byte becomes the three bytes of U+FFFD; bytes of a valid
// sequence are copied).
constexpr std::array<unsigned char, 256> kExtraBytes = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 5;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

inline bool is_plain(unsigned char c) { return c < 0x80 && kEscapeLetter[c] == 0; }

#if defined(__SSE2__)
// Bit i set when byte i of `block` is below 0x20, '"', '\\' or 0x80 and above
// (the signed comparison catches the high bytes with the control bytes).
inline unsigned attention_mask(__m128i block) {
  __m128i low = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}
#endif

// Sum of kExtraBytes over `text`: with text.size() + 2 it bounds the quoted
// form's length.
std::size_t extra_bytes(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  std::size_t total = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    // Each lane adds at most 5 per block, so 51 blocks fit in a byte.
    __m128i sum = zero;
    for (int blocks = 0; blocks < 51 && end - p >= 16; ++blocks, p += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i high = _mm_cmplt_epi8(block, zero);
      __m128i control = _mm_andnot_si128(high, _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
      __m128i quoted = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
      __m128i weight = _mm_or_si128(_mm_and_si128(control, _mm_set1_epi8(5)),
                                    _mm_or_si128(_mm_and_si128(quoted, _mm_set1_epi8(1)),
                                                 _mm_and_si128(high, _mm_set1_epi8(2))));
      sum = _mm_add_epi8(sum, weight);
    }
    __m128i halves = _mm_sad_epu8(sum, zero);
    total += static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  }
#endif
  for (; p < end; ++p) total += kExtraBytes[*p];
  return total;
}

// Copies the plain bytes at `p` to `o` up to `end` or the first byte that
// needs attention; returns that position and advances `o` as far. May write
// up to 16 bytes past the copied ones, which the caller's bound leaves room
// for: at least 16 more input bytes remain whenever it does.
inline const unsigned char* copy_plain(const unsigned char* p, const unsigned char* end, char*& o) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
    unsigned mask = attention_mask(block);
    if (mask != 0) {
      unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
      o += run;
      return p + run;
    }
    p += 16;
    o += 16;
  }
#endif
  while (p < end && is_plain(*p)) *o++ = static_cast<char>(*p++);
  return p;
}

// Length of the UTF-8 sequence at `p` (whose first byte is 0x80 or above) and
// whether it is well formed; when it is not, the length is that of its
// maximal invalid subpart. Agrees with text::valid_sequence_length and
// text::invalid_sequence_length.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, bool& valid) {
  valid = false;
  unsigned char lead = p[0];
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  std::size_t available = static_cast<std::size_t>(end - p);
  if (available < 2 || p[1] < low || p[1] > high) return 1;
  if (length > 2) {
    if (available < 3 || (p[2] & 0xC0) != 0x80) return 2;
    if (length > 3 && (available < 4 || (p[3] & 0xC0) != 0x80)) return 3;
  }
  valid = true;
  return length;
}

// ---------------------------------------------------------------------------
// Numbers

template <class Int>
void write_integer(Int number, std::string& out) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, number).ptr;
  out.append(buf, end);
}

// ---------------------------------------------------------------------------
// Values

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

class ValueWriter {
 public:
  explicit ValueWriter(std::string& out) : out_(out) {}

  // indent < 0 writes the compact form.
  void write(const bj::value& value, int indent);

 private:
  std::string& out_;
  // Members of the objects being written, innermost last; each object sorts
  // its own stretch at the end and drops it when done, so one buffer serves
  // the whole value.
  std::vector<const bj::key_value_pair*> members_;
};

void ValueWriter::write(const bj::value& value, int indent) {
  std::string& out = out_;
  switch (value.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      write_integer(value.get_int64(), out);
      return;
    case bj::kind::uint64:
      write_integer(value.get_uint64(), out);
      return;
    case bj::kind::double_:
      write_double(value.get_double(), out);
      return;
    case bj::kind::string:
      write_string(value.get_string(), out);
      return;
    case bj::kind::array: {
      const auto& array = value.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : array) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent + 1);
        write(item, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0 && !array.empty()) newline(out, indent);
      out += ']';
      return;
    }
    case bj::kind::object: {
      const auto& object = value.get_object();
      out += '{';
      std::size_t base = members_.size();
      for (const auto& member : object) members_.push_back(&member);
      std::sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), [](auto* a, auto* b) {
        // char_traits<char>::compare orders bytes as unsigned values.
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      // Indexes, not iterators: nested objects append to members_.
      for (std::size_t i = base; i < base + object.size(); ++i) {
        const bj::key_value_pair* member = members_[i];
        if (i != base) out += ',';
        if (indent >= 0) newline(out, indent + 1);
        write_string(member->key(), out);
        out += indent >= 0 ? ": " : ":";
        write(member->value(), indent >= 0 ? indent + 1 : -1);
      }
      members_.resize(base);
      if (indent >= 0 && !object.empty()) newline(out, indent);
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  // Make room for the longest form once; the loop below then writes through
  // a pointer, and the string is cut to what was written at the end.
  std::size_t bound = text.size() + 2 + (text.size() < 64 ? 5 * text.size() : extra_bytes(text));
  std::size_t start = out.size();
  out.resize(start + bound);
  char* o = out.data() + start;
  *o++ = '"';
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  for (;;) {
    p = copy_plain(p, end, o);
    if (p == end) break;
    if (*p < 0x80) {
      char letter = kEscapeLetter[*p];
      o[0] = '\\';
      o[1] = letter;
      if (letter == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        o[2] = '0';
        o[3] = '0';
        o[4] = kHex[*p >> 4];
        o[5] = kHex[*p & 15];
        o += 6;
      } else {
        o += 2;
      }
      ++p;
      continue;
    }
    // A run of non-ASCII bytes: copy each well-formed sequence, replace each
    // maximal invalid subpart by U+FFFD.
    do {
      bool valid;
      std::size_t length = utf8_sequence(p, end, valid);
      if (valid) {
        for (std::size_t k = 0; k < length; ++k) o[k] = static_cast<char>(p[k]);
        o += length;
      } else {
        std::memcpy(o, text::kReplacementUtf8.data(), text::kReplacementUtf8.size());
        o += text::kReplacementUtf8.size();
      }
      p += length;
    } while (p < end && *p >= 0x80);
  }
  *o++ = '"';
  out.resize(static_cast<std::size_t>(o - out.data()));
}

void write_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07".
  char sci[40];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, number, std::chars_format::scientific).ptr;
  const char* e_pos = std::find(static_cast<const char*>(sci), sci_end, 'e');
  const char* exponent_text = e_pos + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, sci_end, exponent);

  // At most 17 significant digits.
  char digits[24];
  std::size_t count = 0;
  const char* mantissa = sci;
  char buf[48];
  char* w = buf;
  if (*mantissa == '-') {
    *w++ = '-';
    ++mantissa;
  }
  for (const char* c = mantissa; c < e_pos; ++c) {
    if (*c != '.') digits[count++] = *c;
  }

  if (exponent < -5 || exponent >= 16) {
    *w++ = digits[0];
    if (count > 1) {
      *w++ = '.';
      w = std::copy(digits + 1, digits + count, w);
    }
    *w++ = 'e';
    w = std::to_chars(w, buf + sizeof buf, exponent).ptr;
  } else if (exponent < 0) {
    *w++ = '0';
    *w++ = '.';
    w = std::fill_n(w, -exponent - 1, '0');
    w = std::copy(digits, digits + count, w);
  } else {
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      w = std::copy(digits, digits + count, w);
      w = std::fill_n(w, whole - count, '0');
      *w++ = '.';
      *w++ = '0';
    } else {
      w = std::copy(digits, digits + whole, w);
      *w++ = '.';
      w = std::copy(digits + whole, digits + count, w);
    }
  }
  out.append(buf, w);
}

void write_compact(const boost::json::value& value, std::string& out) { ValueWriter(out).write(value, -1); }

std::string to_compact(const boost::json::value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_pretty(const boost::json::value& value) {
  std::string out;
  ValueWriter(out).write(value, 0);
  return out;
}

}  // namespace tolvark::json
