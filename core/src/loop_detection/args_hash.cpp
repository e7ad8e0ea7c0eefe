/*
 * Hashes a tool call's name and argument text with BLAKE3 and renders the digest as lowercase hex.
 */
#include "tolvark/args_hash.h"

#include <blake3.h>

namespace tolvark::loop_detection {

ArgsDigest compute_args_hash(std::string_view tool, std::string_view args) {
  static constexpr std::string_view kDomain = "tool_call";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The fixed domain text goes in first, so these digests differ from a BLAKE3 digest of the same
  // name and arguments alone.
  blake3_hasher_update(&hasher, kDomain.data(), kDomain.size());
  blake3_hasher_update(&hasher, tool.data(), tool.size());
  blake3_hasher_update(&hasher, args.data(), args.size());
  ArgsDigest digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::string args_hash_hex(const ArgsDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  // High nibble first, two characters per byte: 0x3a becomes "3a", so the text is twice the digest
  // size.
  for (std::uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace tolvark::loop_detection
