#include "loop_detection/canonical.h"

#include <blake3.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace tolvark::loop_detection {

std::string canonicalize_args(std::string_view args, const std::vector<std::string>& volatile_fields) {
  auto parsed = json::parse_json(args);
  if (!parsed.ok()) return std::string(args);
  remove_volatile_fields(*parsed, volatile_fields);
  return write_canonical_json(*parsed);
}

bool remove_volatile_fields(boost::json::value& value, const std::vector<std::string>& volatile_fields) {
  auto* object = value.if_object();
  if (object == nullptr) return false;
  // The reader keeps one member per key, so one erase per name suffices; the
  // order of the remaining members is irrelevant because the writer sorts.
  bool removed = false;
  for (const auto& field : volatile_fields) removed |= object->erase(field) != 0;
  return removed;
}

std::string write_canonical_json(const boost::json::value& value) {
  // The writer already emits compact text with keys sorted by their bytes at
  // every depth, which is exactly the canonical layout.
  return json::to_compact(value);
}

ArgsDigest compute_args_hash(std::string_view tool, std::string_view args) {
  static constexpr std::string_view kDomain = "tool_call";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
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
  for (std::uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace tolvark::loop_detection
