#include "base/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "base/text/utf8.h"
#include "json/string_scan.h"
#include "json/unescape.h"

namespace tolvark::json {
namespace {

namespace bj = boost::json;

// Builds a value like Boost's own parser does, with two differences: floating
// numbers are converted from their text with std::from_chars (correctly
// rounded, so the shortest form written back is the one the text meant), and a
// number that overflows to infinity is an error.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack stack;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (err == std::errc() && end == number_.data() + number_.size()) {
      d = exact;
    }
    // Otherwise the value is below the smallest subnormal or above the
    // largest double; Boost's own conversion tells which.
    number_.clear();
    if (std::isinf(d)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string number_;
};

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

// ---------------------------------------------------------------------------
// The single-pass reader

// First special byte at or after `p`, or `end`.
inline const unsigned char* find_special(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned mask = detail::attention_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !detail::kNeedsAttention[*p]) ++p;
  return p;
}

// Reads the texts that are plainly valid JSON straight into a value_stack
// and declines everything else, leaving it to the reader built on
// basic_parser: any syntax error, invalid UTF-8, a lone surrogate escape,
// nesting deeper than kMaxJsonDepth, and a number whose double from_chars
// cannot give exactly (out of range) or whose exponent has more than eight
// digits. Values are pushed exactly as ValueBuilder pushes them for the
// same text, so both readers build the same value.
class SinglePassReader {
 public:
  SinglePassReader(std::string_view text, bj::value_stack& stack)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), stack_(stack) {}

  // False when the text is left to the other reader.
  bool read() {
    skip_blanks();
    if (!value(0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
  void skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }

  // `depth` counts the arrays and objects around the value.
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(false);
      case 't':
        if (!literal("true", 4)) return false;
        stack_.push_bool(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        stack_.push_bool(false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        stack_.push_null();
        return true;
      default:
        return number();
    }
  }

  bool object(std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skip_blanks();
    std::size_t count = 0;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      stack_.push_object(0);
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(true)) return false;
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      if (!value(depth)) return false;
      ++count;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_blanks();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      stack_.push_object(count);
      return true;
    }
  }

  bool array(std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skip_blanks();
    std::size_t count = 0;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      stack_.push_array(0);
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      ++count;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_blanks();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      stack_.push_array(count);
      return true;
    }
  }

  void push_text(const void* data, std::size_t size, bool key) {
    bj::string_view text(static_cast<const char*>(data), size);
    if (key) {
      stack_.push_key(text);
    } else {
      stack_.push_string(text);
    }
  }

  // At the opening quote.
  bool string(bool key) {
    const unsigned char* start = p_ + 1;
    const unsigned char* q = start;
    for (;;) {
      q = find_special(q, end_);
      if (q == end_) return false;
      if (*q == '"') {
        push_text(start, static_cast<std::size_t>(q - start), key);
        p_ = q + 1;
        return true;
      }
      if (*q == '\\') return escaped_string(start, q, key);
      if (*q < 0x80) return false;  // a control character
      bool valid;
      q += text::scan_sequence(q, end_, valid);
      if (!valid) return false;
    }
  }

  // Makes room for `need` more bytes at `w` in scratch_, moving `w` and
  // `limit` when scratch_ grows.
  void room(char*& w, char*& limit, std::size_t need) {
    if (static_cast<std::size_t>(limit - w) < need) [[unlikely]] grow(w, limit, need);
  }

  __attribute__((noinline)) void grow(char*& w, char*& limit, std::size_t need) {
    auto used = static_cast<std::size_t>(w - scratch_.data());
    scratch_.resize(std::max(2 * scratch_.size(), used + need + 256));
    w = scratch_.data() + used;
    limit = scratch_.data() + scratch_.size();
  }

  // A string with escapes: `q` is at the first backslash, the bytes from
  // `start` to it are plain. The text unescaped goes to scratch_.
  bool escaped_string(const unsigned char* start, const unsigned char* q, bool key) {
    char* w = scratch_.data();
    char* limit = w + scratch_.size();
    auto prefix = static_cast<std::size_t>(q - start);
    room(w, limit, prefix);
    std::memcpy(w, start, prefix);
    w += prefix;
#if defined(__SSE2__)
    // 64-byte chunks while 128 bytes remain. The chunk is stored as it is;
    // each special byte in it is then handled in order from one mask: an
    // escape is written in its place and the 32 input bytes after it are
    // stored right behind, which puts the plain bytes that follow in place.
    // Stores reach at most 112 bytes past `w`.
    auto copy16 = [](char* to, const unsigned char* from) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    };
    while (end_ - q >= 128) {
      room(w, limit, 128);
      std::uint64_t mask = 0;
      for (int i = 0; i < 4; ++i) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16 * i), block);
        mask |= static_cast<std::uint64_t>(detail::attention_mask(block)) << (16 * i);
      }
      if (mask == 0) {
        q += 64;
        w += 64;
        continue;
      }
      // Output byte of input byte j of the chunk: o + j.
      char* o = w;
      std::size_t covered = 64;  // input bytes before this one are in place
      std::size_t done = 64;     // input bytes taken
      do {
        auto k = static_cast<std::size_t>(__builtin_ctzll(mask));
        for (; covered < k; covered += 16) copy16(o + covered, q + covered);
        unsigned char c = q[k];
        std::size_t length;
        std::size_t from;  // the first input byte to store again
        if (c == '\\') {
          char* at = o + k;
          length = detail::unescape(q + k, end_, at);
          if (length == 0) return false;
          o = at - (k + length);
          from = k + length;
        } else if (c == '"') {
          push_text(scratch_.data(), static_cast<std::size_t>(o + k - scratch_.data()), key);
          p_ = q + k + 1;
          return true;
        } else if (c >= 0x80) {
          bool valid;
          length = text::scan_sequence(q + k, end_, valid);
          if (!valid) return false;
          from = k;  // the sequence is copied as it is
        } else {
          return false;  // a control character
        }
        copy16(o + from, q + from);
        copy16(o + from + 16, q + from + 16);
        covered = from + 32;
        std::size_t next = k + length;
        if (next >= 64) {
          done = next;
          break;
        }
        mask &= ~std::uint64_t{0} << next;
      } while (mask != 0);
      for (; covered < done; covered += 16) copy16(o + covered, q + covered);
      q += done;
      w = o + done;
    }
#endif
    // The last bytes one special byte at a time.
    for (;;) {
      const unsigned char* stop = find_special(q, end_);
      auto run = static_cast<std::size_t>(stop - q);
      room(w, limit, run + 4);
      std::memcpy(w, q, run);
      w += run;
      q = stop;
      if (q == end_) return false;
      unsigned char c = *q;
      if (c == '"') {
        push_text(scratch_.data(), static_cast<std::size_t>(w - scratch_.data()), key);
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        std::size_t length = detail::unescape(q, end_, w);
        if (length == 0) return false;
        q += length;
      } else if (c >= 0x80) {
        bool valid;
        std::size_t length = text::scan_sequence(q, end_, valid);
        if (!valid) return false;
        std::memcpy(w, q, length);
        w += length;
        q += length;
      } else {
        return false;  // a control character
      }
    }
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Integers go in as basic_parser sends them: int64 when they fit (a
  // negative one down to -2^63), else uint64 when they fit, else a double.
  // Doubles are from_chars of the whole text, as ValueBuilder makes them.
  bool number() {
    const unsigned char* begin = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) {
        overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude);
        overflow |= __builtin_add_overflow(magnitude, static_cast<unsigned>(*p_ - '0'), &magnitude);
        ++p_;
      }
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const unsigned char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == digits || p_ - digits > 8) return false;
      integer = false;
    }
    if (integer && !overflow) {
      if (negative) {
        if (magnitude <= std::uint64_t{1} << 63) {
          stack_.push_int64(static_cast<std::int64_t>(~magnitude + 1));
          return true;
        }
      } else if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        stack_.push_int64(static_cast<std::int64_t>(magnitude));
        return true;
      } else {
        stack_.push_uint64(magnitude);
        return true;
      }
    }
    if (p_ - begin > 4096) return false;
    double number = 0;
    auto first = reinterpret_cast<const char*>(begin);
    auto last = reinterpret_cast<const char*>(p_);
    auto [end, err] = std::from_chars(first, last, number);
    if (err != std::errc() || end != last || std::isinf(number)) return false;
    stack_.push_double(number);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bj::value_stack& stack_;
  std::string scratch_;
};

}  // namespace

Result<boost::json::value> parse_json(std::string_view text) { return parse_json(text, bj::storage_ptr()); }

Result<boost::json::value> parse_json(std::string_view text, boost::json::storage_ptr storage) {
  if (auto value = parse_json_single_pass(text, storage)) return std::move(*value);
  return parse_json_with_boost(text, std::move(storage));
}

std::optional<boost::json::value> parse_json_single_pass(std::string_view text, boost::json::storage_ptr storage) {
  // The stack's own working space starts on the machine stack.
  unsigned char temp[4096];
  bj::value_stack stack(bj::storage_ptr(), temp, sizeof temp);
  stack.reset(std::move(storage));
  SinglePassReader reader(text, stack);
  if (!reader.read()) return std::nullopt;
  return stack.release();
}

Result<boost::json::value> parse_json_with_boost(std::string_view text, boost::json::storage_ptr storage) {
  bj::basic_parser<ValueBuilder> parser(strict_options());
  parser.handler().stack.reset(std::move(storage));
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (ec) return Error{ec.message()};
  return parser.handler().stack.release();
}

}  // namespace tolvark::json
