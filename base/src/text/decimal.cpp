/*
 * Parses plain decimal digits, with one optional leading plus, into an unsigned number no larger
 * than a caller's maximum. Ports use the 16-bit maximum.
 */
#include "base/text/decimal.h"

namespace tolvark::text {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so the value never overflows. Example with max
    // 65535: reading 65536 reaches value 6553 with digit 6, and 6553 > 65529 / 10 = 6552, so it is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned(text, UINT16_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace tolvark::text
