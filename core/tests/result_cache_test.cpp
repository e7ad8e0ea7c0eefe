#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/result_cache.h"

namespace tolvark::pipeline {
namespace {

std::shared_ptr<const ProcessedResult> processed(std::string redacted, std::string compressed = "") {
  ProcessedResult value;
  value.redacted = std::move(redacted);
  if (!compressed.empty()) {
    value.compression = ProcessedResult::Compression::Rewritten;
    value.compressed = std::move(compressed);
  }
  return std::make_shared<const ProcessedResult>(std::move(value));
}

TEST(ResultKey, DependsOnTextAndRatio) {
  EXPECT_EQ(result_key("abc", 0.3), result_key("abc", 0.3));
  EXPECT_NE(result_key("abc", 0.3), result_key("abc", 0.1));
  EXPECT_NE(result_key("abc", 0.3), result_key("abd", 0.3));
  EXPECT_NE(result_key("", 0.3), result_key(std::string(1, '\0'), 0.3));
}

TEST(ResultCache, DropsLeastRecentlyUsedPastTheEntryLimit) {
  ResultCache cache(ResultCacheLimits{2, 1 << 20});
  cache.insert(result_key("a", 0.3), processed("A"));
  cache.insert(result_key("b", 0.3), processed("B"));
  ASSERT_TRUE(cache.find(result_key("a", 0.3)));  // a is now the most recent
  cache.insert(result_key("c", 0.3), processed("C"));

  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.find(result_key("b", 0.3)));
  ASSERT_TRUE(cache.find(result_key("a", 0.3)));
  EXPECT_EQ(cache.find(result_key("c", 0.3))->redacted, "C");
  EXPECT_EQ(cache.hits(), 3u);
}

TEST(ResultCache, KeepsItsByteBound) {
  const std::string kilobyte(1000, 'x');
  // Each entry holds 1000 or 2000 bytes of text plus its overhead.
  ResultCache cache(ResultCacheLimits{100, 10'000});
  for (int i = 0; i < 20; ++i) {
    cache.insert(result_key(std::to_string(i), 0.3), processed(kilobyte, i % 2 ? kilobyte : ""));
    EXPECT_LE(cache.bytes(), 10'000u);
  }
  EXPECT_GE(cache.size(), 4u);
  EXPECT_TRUE(cache.find(result_key("19", 0.3)));
  EXPECT_FALSE(cache.find(result_key("0", 0.3)));

  // An entry above a quarter of the budget is not kept and evicts nothing.
  const std::size_t size = cache.size();
  cache.insert(result_key("big", 0.3), processed(std::string(2600, 'y')));
  EXPECT_FALSE(cache.find(result_key("big", 0.3)));
  EXPECT_EQ(cache.size(), size);
}

TEST(ResultCache, ReplacingAnEntryCountsOnlyTheNewOne) {
  ResultCache cache(ResultCacheLimits{});
  cache.insert(result_key("a", 0.3), processed(std::string(500, 'x')));
  const std::size_t one = cache.bytes();
  cache.insert(result_key("a", 0.3), processed(std::string(100, 'x')));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), one - 400);
  EXPECT_EQ(cache.find(result_key("a", 0.3))->redacted.size(), 100u);
}

TEST(ResultCache, OffKeepsNothing) {
  ResultCache cache(ResultCacheLimits::off());
  cache.insert(result_key("a", 0.3), processed("A"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.find(result_key("a", 0.3)));
}

}  // namespace
}  // namespace tolvark::pipeline
