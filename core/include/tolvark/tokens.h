// The token estimate used for every count of the system: one token per four
// bytes of UTF-8, rounded up; an absent text counts 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvark::text {

inline std::uint64_t estimate_tokens(std::string_view text) { return (text.size() + 3) / 4; }

inline std::uint64_t estimate_tokens(const std::optional<std::string>& text) {
  return text ? estimate_tokens(std::string_view(*text)) : 0;
}

}  // namespace tolvark::text
