#include "base/json/writer.h"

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

#include "base/text/utf8.h"
#include "json/string_scan.h"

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

#if !defined(__SSE2__)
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
#endif

#if !defined(__SSE2__)
// Sum of kExtraBytes over `text`: with text.size() + 2 it bounds the quoted
// form's length.
std::size_t extra_bytes(std::string_view text) {
  std::size_t total = 0;
  for (char c : text) total += kExtraBytes[static_cast<unsigned char>(c)];
  return total;
}
#endif

// Writes the escape of `c` (below 0x80, not plain) at `o`; returns its length.
inline std::size_t write_escape(unsigned char c, char* o) {
  char letter = kEscapeLetter[c];
  o[0] = '\\';
  o[1] = letter;
  if (letter != 'u') return 2;
  static constexpr char kHex[] = "0123456789abcdef";
  o[2] = '0';
  o[3] = '0';
  o[4] = kHex[c >> 4];
  o[5] = kHex[c & 15];
  return 6;
}

// Writes the sequence at `p` (first byte 0x80 or above) as it is when it is
// well formed, else U+FFFD for its maximal invalid subpart; advances both.
inline void write_sequence(const unsigned char*& p, const unsigned char* end, char*& o) {
  bool valid;
  std::size_t length = text::scan_sequence(p, end, valid);
  if (valid) {
    for (std::size_t k = 0; k < length; ++k) o[k] = static_cast<char>(p[k]);
    o += length;
  } else {
    std::memcpy(o, text::kReplacementUtf8.data(), text::kReplacementUtf8.size());
    o += text::kReplacementUtf8.size();
  }
  p += length;
}

#if defined(__SSE2__)
inline void copy16(char* to, const unsigned char* from) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

// Writes the 64 bytes at `p` (and the rest of a sequence that starts in them
// and runs past them) to `o`; returns the number of input bytes taken and
// advances `o` past their output. `end` is where the text ends; 128 bytes
// from `p` must be readable. Writes may run up to 32 bytes past the output,
// which holds when at least 128 input bytes remain.
//
// The chunk is stored as it is; then each byte of it that needs attention is
// handled in order, from one 64-bit mask: its escape (or U+FFFD) is written
// and the 32 input bytes after it are stored right behind, which puts the
// plain bytes that follow in place (a well-formed sequence is copied along
// with them). The input position never waits for the previous escape.
inline std::size_t write_chunk(const unsigned char* p, const unsigned char* end, char*& out) {
  // A local copy: stores through a char pointer could change `out`, which
  // would make the compiler reload it after each one.
  char* o = out;
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * i), block);
    mask |= static_cast<std::uint64_t>(detail::attention_mask(block)) << (16 * i);
  }
  if (mask == 0) {
    out = o + 64;
    return 64;
  }
  std::size_t shift = 0;    // output bytes beyond the input bytes so far
  std::size_t covered = 64; // input bytes before this one are in place
  std::size_t done = 64;    // input bytes taken
  do {
    auto k = static_cast<std::size_t>(__builtin_ctzll(mask));
    for (; covered < k; covered += 16) copy16(o + shift + covered, p + covered);
    if (p[k] < 0x80) {
      shift += write_escape(p[k], o + shift + k) - 1;
      copy16(o + shift + k + 1, p + k + 1);
      copy16(o + shift + k + 17, p + k + 17);
      covered = k + 33;
      mask &= mask - 1;
      continue;
    }
    bool valid;
    std::size_t length = text::scan_sequence(p + k, end, valid);
    if (!valid) {
      std::memcpy(o + shift + k, text::kReplacementUtf8.data(), text::kReplacementUtf8.size());
      shift += text::kReplacementUtf8.size() - length;
      covered = k + length;
    } else {
      covered = k;
    }
    copy16(o + shift + covered, p + covered);
    copy16(o + shift + covered + 16, p + covered + 16);
    covered += 32;
    std::size_t next = k + length;
    if (next >= 64) {
      done = next;
      break;
    }
    mask &= ~std::uint64_t{0} << next;
  } while (mask != 0);
  for (; covered < done; covered += 16) copy16(o + shift + covered, p + covered);
  out = o + done + shift;
  return done;
}
#endif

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
  std::size_t start = out.size();
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
#if defined(__SSE2__)
  // The output is written through a pointer into room made in `out`, which
  // is cut to what was written at the end. A short text gets room for its
  // longest form; a long one for an escape in every eighth byte and a
  // margin, and more when escapes turn out denser.
  constexpr std::size_t kMaxEscape = 6;
  constexpr std::size_t kTail = 128;
  // The most one write_chunk call can write: 67 bytes taken, 32 stored past.
  constexpr std::size_t kChunkRoom = 67 * kMaxEscape + 32;
  std::size_t room = text.size() < kTail ? kMaxEscape * text.size() + 2 : text.size() + text.size() / 8 + 512;
  out.resize(start + room);
  char* o = out.data() + start;
  char* limit = o + room;
  auto make_room = [&](std::size_t need) {
    if (static_cast<std::size_t>(limit - o) >= need) return;
    auto used = static_cast<std::size_t>(o - out.data());
    // Enough for everything that is left.
    out.resize(used + kMaxEscape * static_cast<std::size_t>(end - p) + kChunkRoom + 1);
    o = out.data() + used;
    limit = out.data() + out.size();
  };
  *o++ = '"';
  while (end - p >= 128) {
    make_room(kChunkRoom);
    p += write_chunk(p, end, o);
  }
  if (p < end) {
    // The last bytes go through the same path from a padded copy into a
    // scratch buffer; the padding is plain and comes out last, cut off.
    auto rest = static_cast<std::size_t>(end - p);
    make_room(kMaxEscape * rest + 1);
    constexpr std::size_t kPadded = 2 * kTail;
    alignas(16) unsigned char in[kPadded];
    alignas(16) char scratch[kTail * kMaxEscape + kPadded];
    std::memcpy(in, p, rest);
    std::memset(in + rest, ' ', kPadded - rest);
    const unsigned char* q = in;
    const unsigned char* q_end = in + rest;
    char* w = scratch;
    while (q < q_end) q += write_chunk(q, q_end, w);
    auto written = static_cast<std::size_t>(w - scratch) - static_cast<std::size_t>(q - q_end);
    std::memcpy(o, scratch, written);
    o += written;
  }
#else
  // Room for the longest form, then a byte at a time.
  out.resize(start + text.size() + 2 + extra_bytes(text));
  char* o = out.data() + start;
  *o++ = '"';
  while (p < end) {
    unsigned char c = *p;
    if (!detail::kNeedsAttention[c]) {
      *o++ = static_cast<char>(c);
      ++p;
    } else if (c < 0x80) {
      o += write_escape(c, o);
      ++p;
    } else {
      write_sequence(p, end, o);
    }
  }
#endif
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
