/*
 * Resolves a plain scalar's text under the core schema by trying null and boolean spellings, then
 * an integer, then a floating number, and leaving a string when none of them matches. Integers are
 * read digit by digit into a 64-bit magnitude with an overflow flag, so digits of any length still
 * resolve as an integer. For such a value, integer_text and integer_to_double take the written
 * text back. Floats go through std::from_chars, and an out-of-range result becomes infinity or
 * zero depending on where its first significant digit lies.
 */
#include "config/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvark::yaml {
namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any character that is not a digit of `base`, so '8' fails in base 8. Hexadecimal
// letters count in either case.
int digit_value(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Splits off an optional sign; returns true for "-".
bool take_sign(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  const bool negative = text[0] == '-';
  text.remove_prefix(1);
  return negative;
}

// Splits off a "0x", "0o" or "0b" prefix that has digits after it.
unsigned take_base(std::string_view& text) {
  // A bare "0x" keeps its prefix, so its 'x' later fails as a digit. "010" stays base 10 because
  // '1' is no base letter, so leading zeros read as decimal.
  if (text.size() > 2 && text[0] == '0') {
    const unsigned base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : text[1] == 'b' ? 2 : 10;
    if (base != 10) text.remove_prefix(2);
    return base;
  }
  return 10;
}

bool parse_integer(std::string_view text, Integer& out) {
  Integer result;
  result.negative = take_sign(text);
  const unsigned base = take_base(text);
  if (text.empty()) return false;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    const int digit = digit_value(c, base);
    if (digit < 0) return false;
    if (!result.fits) continue;
    // Tests magnitude * base + digit > max without overflowing. For 18446744073709551616 the last
    // step has magnitude 1844674407370955161 against (max - 6) / 10 = 1844674407370955160, so the
    // number stops fitting. Later characters are still checked as digits.
    if (result.magnitude > (kMax - static_cast<unsigned>(digit)) / base) {
      result.fits = false;
      result.magnitude = 0;
    } else {
      result.magnitude = result.magnitude * base + static_cast<unsigned>(digit);
    }
  }
  out = result;
  return true;
}

// Whether `text` (without sign) is digits with an optional fraction and
// exponent: (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  std::size_t whole = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++whole;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// For a decimal number that a double cannot hold: whether it is too large
// (rather than too small), from the place of its first significant digit.
bool overflows(std::string_view text) {
  // scale counts the integer digits from the first nonzero one, minus the zeros that open the
  // fraction before any nonzero digit. "1e400" gives 1 + 400 > 0, which is too large; "0.001e-400"
  // gives -2 - 400, which is too small.
  long long scale = 0;
  std::size_t i = 0;
  bool significant = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++scale;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (significant) continue;
      if (text[i] != '0') {
        significant = true;
      } else {
        --scale;
      }
    }
  }
  long long exponent = 0;
  if (i < text.size()) {  // the exponent, after "e" or "E"
    std::string_view digits = text.substr(i + 1);
    const bool negative = take_sign(digits);
    // The cap keeps a huge exponent from overflowing long long.
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return scale + exponent > 0;
}

bool parse_float(std::string_view text, double& out) {
  // NaN takes no sign: "-.nan" fails every test below and resolves as a string, while infinity
  // does take the sign.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const bool negative = take_sign(text);
  double value = 0;
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    value = std::numeric_limits<double>::infinity();
  } else if (is_decimal_number(text)) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On out of range, from_chars leaves value unchanged, so it is set here to infinity or zero.
    if (error == std::errc::result_out_of_range) value = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace

Scalar resolve_plain(std::string_view text) {
  Scalar scalar;
  // Integers are tried before floats, so "10" is Int and only forms such as "10.0" or "1e1" are
  // Float.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    scalar.kind = ScalarKind::Null;
  } else if (text == "true" || text == "True" || text == "TRUE") {
    scalar.kind = ScalarKind::Bool;
    scalar.boolean = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    scalar.kind = ScalarKind::Bool;
  } else if (parse_integer(text, scalar.integer)) {
    scalar.kind = ScalarKind::Int;
  } else if (parse_float(text, scalar.number)) {
    scalar.kind = ScalarKind::Float;
  }
  return scalar;
}

bool is_core_tag(std::string_view tag) {
  if (tag == "!") return true;
  if (!tag.starts_with(kCorePrefix)) return false;
  tag.remove_prefix(kCorePrefix.size());
  return tag == "str" || tag == "int" || tag == "float" || tag == "bool" || tag == "null" || tag == "seq" ||
         tag == "map";
}

bool is_string_tag(std::string_view tag) {
  return tag == "!" || (tag.starts_with(kCorePrefix) && tag.substr(kCorePrefix.size()) == "str");
}

std::string integer_text(const Integer& integer, std::string_view written) {
  if (!integer.fits) return std::string(written);
  std::string text = integer.negative && integer.magnitude != 0 ? "-" : "";
  text += std::to_string(integer.magnitude);
  return text;
}

double integer_to_double(const Integer& integer, std::string_view written) {
  double value = 0;
  if (integer.fits) {
    value = static_cast<double>(integer.magnitude);
  } else {
    // written is a local view, so stripping the sign and prefix leaves the caller's text alone.
    // The sign comes back from integer.negative.
    take_sign(written);
    const unsigned base = take_base(written);
    if (base == 10) {
      const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), value);
      if (error == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
    } else {
      // These digits are too large for 64 bits, so they are folded into the double one at a time.
      for (char c : written) value = value * base + digit_value(c, base);
    }
  }
  return integer.negative ? -value : value;
}

}  // namespace tolvark::yaml
