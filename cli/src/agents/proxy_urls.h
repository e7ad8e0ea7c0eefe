// The proxy addresses that agents are pointed at, all on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tolvark::cli {

// The Anthropic-style base, without a path: "http://127.0.0.1:<port>".
inline std::string anthropic_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The OpenAI-style base: "http://127.0.0.1:<port>/v1".
inline std::string openai_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

}  // namespace tolvark::cli
