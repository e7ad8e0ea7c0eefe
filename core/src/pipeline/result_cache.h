// ResultCache: what the engine already made of a tool result, so that a
// result seen again (agents re-send their whole conversation with every
// request) costs one hash and one lookup instead of redaction, routing and
// compression.
//
// Entries are keyed by a BLAKE3 digest of the target ratio and the result
// text; the engine's configuration, the only other input, is fixed for the
// cache's owner. The cache is bounded by entry count and by bytes of text
// held and drops the least recently used entries first.
//
// Not thread-safe: its owner serialises all use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "pipeline/result_processing.h"
#include "tolvark/pipeline.h"

namespace tolvark::pipeline {

using ResultKey = std::array<std::uint8_t, 32>;

// The key of `result` compressed at `ratio`.
ResultKey result_key(std::string_view result, double ratio);

class ResultCache {
 public:
  explicit ResultCache(ResultCacheLimits limits) : limits_(limits) {}
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // The entry under `key`, now the most recently used; null when absent.
  std::shared_ptr<const ProcessedResult> find(const ResultKey& key);

  // Keeps `value` under `key` (replacing an entry already there), then drops
  // least recently used entries until the limits hold. A value too large for
  // the limits is not kept.
  void insert(const ResultKey& key, std::shared_ptr<const ProcessedResult> value);

  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Lookups that found an entry, since the cache was built.
  std::uint64_t hits() const { return hits_; }
  const ResultCacheLimits& limits() const { return limits_; }

 private:
  struct Entry {
    ResultKey key;
    std::shared_ptr<const ProcessedResult> value;
    std::size_t bytes;
  };
  struct KeyHash {
    std::size_t operator()(const ResultKey& key) const {
      std::size_t h;
      std::memcpy(&h, key.data(), sizeof h);  // the key is already a digest
      return h;
    }
  };

  void erase(std::list<Entry>::iterator entry);

  ResultCacheLimits limits_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<ResultKey, std::list<Entry>::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace tolvark::pipeline
