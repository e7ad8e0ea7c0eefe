// Reading unsigned decimal numbers typed by users or found in daemon files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvark::text {

// `text` as an unsigned decimal number no greater than `max`: an optional
// leading "+" and then one or more ASCII digits, nothing else (no "-", no
// spaces). Leading zeros are allowed. Nullopt otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// A port number as parse_unsigned reads it, no greater than 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tolvark::text
