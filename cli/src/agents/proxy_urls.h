// The proxy addresses that agents are pointed at, all on 127.0.0.1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text/decimal.h"

namespace tolvark::cli {

// The Anthropic-style base, without a path: "http://127.0.0.1:<port>".
inline std::string anthropic_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The OpenAI-style base: "http://127.0.0.1:<port>/v1".
inline std::string openai_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

// The port of a text that begins "http://127.0.0.1:" followed by digits;
// nullopt for any other text. What follows the digits is not looked at.
inline std::optional<std::uint16_t> loopback_url_port(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  std::size_t digits = 0;
  while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return text::parse_port(url.substr(0, digits));
}

}  // namespace tolvark::cli
