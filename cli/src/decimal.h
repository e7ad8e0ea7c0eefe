// Reading unsigned decimal numbers typed by users or found in daemon files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvark::cli {

// `text` as an unsigned decimal number no greater than `max`: an optional
// leading "+" and then one or more ASCII digits, nothing else (no "-", no
// spaces). Leading zeros are allowed. Nullopt otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned(text, UINT16_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace tolvark::cli
