#include "pipeline/result_cache.h"

#include <bit>
#include <iterator>
#include <utility>

#include <blake3.h>

namespace tolvark::pipeline {
namespace {

// What an entry costs besides its texts: the list node, the index slot and
// the processed result's own fields.
constexpr std::size_t kEntryOverhead = 192;

std::size_t entry_bytes(const ProcessedResult& value) {
  return value.redacted.size() + value.compressed.size() + kEntryOverhead;
}

}  // namespace

ResultKey result_key(std::string_view result, double ratio) {
  // The ratio first, at a fixed width, so no two inputs feed the same bytes.
  const std::uint64_t ratio_bits = std::bit_cast<std::uint64_t>(ratio);
  std::uint8_t ratio_bytes[8];
  for (int i = 0; i < 8; ++i) ratio_bytes[i] = static_cast<std::uint8_t>(ratio_bits >> (8 * i));

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, ratio_bytes, sizeof ratio_bytes);
  blake3_hasher_update(&hasher, result.data(), result.size());
  ResultKey key;
  blake3_hasher_finalize(&hasher, key.data(), key.size());
  return key;
}

std::shared_ptr<const ProcessedResult> ResultCache::find(const ResultKey& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  ++hits_;
  return found->second->value;
}

void ResultCache::insert(const ResultKey& key, std::shared_ptr<const ProcessedResult> value) {
  const std::size_t bytes = entry_bytes(*value);
  if (limits_.max_entries == 0 || bytes > limits_.max_bytes / 4) return;
  if (auto found = index_.find(key); found != index_.end()) erase(found->second);
  entries_.push_front(Entry{key, std::move(value), bytes});
  index_.emplace(key, entries_.begin());
  bytes_ += bytes;
  while (index_.size() > limits_.max_entries || bytes_ > limits_.max_bytes) erase(std::prev(entries_.end()));
}

void ResultCache::erase(std::list<Entry>::iterator entry) {
  bytes_ -= entry->bytes;
  index_.erase(entry->key);
  entries_.erase(entry);
}

}  // namespace tolvark::pipeline
