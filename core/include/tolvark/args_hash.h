// The argument hash of a tool call: identifies a call by its tool name and
// its argument text exactly as received. It keys the engine's store of
// compressed originals and appears in event records as `args_hash`.
//
// Pure functions without state: safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvark::loop_detection {

// The plain BLAKE3 digest (32 bytes) of the bytes "tool_call", then `tool`,
// then `args` as received, with no separators: ("ab", "c") and ("a", "bc")
// hash alike. Never fails.
using ArgsDigest = std::array<std::uint8_t, 32>;
ArgsDigest compute_args_hash(std::string_view tool, std::string_view args);

// The 64 lower-case hexadecimal digits of `digest`, first byte first.
std::string args_hash_hex(const ArgsDigest& digest);

}  // namespace tolvark::loop_detection
