/*
 * Tests InMemoryStore through an injected clock. Entries read back only strictly before their
 * expiry, and a past or present expiry is replaced by the default TTL. Huge TTLs saturate. A put
 * purges expired entries once the map has doubled, and a byte budget evicts expired entries first,
 * then the oldest puts. The tests also cover the debug text and use through the CcrStore
 * interface.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "ccr/store.h"

namespace tolvark::ccr {
namespace {

using std::chrono::seconds;

// Only the first and last bytes vary, giving up to 65,536 distinct keys.
CcrKey key_of(std::uint8_t first, std::uint8_t last = 0) {
  CcrKey key{};
  key.front() = first;
  key.back() = last;
  return key;
}

// A store whose clock only moves when the test says so.
class StoreTest : public ::testing::Test {
 protected:
  // Tests move time by assigning now_; the store's clock lambda reads it through `this`.
  Clock::time_point now_ = Clock::time_point(seconds(1'000'000));
  // 1800 is the default TTL in seconds.
  InMemoryStore store_{1800, [this] { return now_; }};
};

TEST_F(StoreTest, LiveEntryComesBackWhole) {
  const auto expires = now_ + seconds(3600);
  store_.store_put(key_of(1), {"full text", expires, true});
  auto entry = store_.store_get(key_of(1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original, "full text");
  EXPECT_EQ(entry->expires_at, expires);
  EXPECT_TRUE(entry->was_error);
  EXPECT_EQ(store_.store_was_error(key_of(1)), std::optional<bool>(true));
}

TEST_F(StoreTest, ExpiryBoundaryTable) {
  // Reads at `expires_at + offset`: live strictly before the instant only.
  struct Case {
    std::chrono::nanoseconds offset;
    bool live;
  };
  // The rows are one second and one nanosecond before expiry, the instant itself, and one second
  // after. Only the first two read live.
  const Case cases[] = {{-seconds(1), true}, {-std::chrono::nanoseconds(1), true}, {{}, false}, {seconds(1), false}};
  for (const auto& c : cases) {
    const auto expires = now_ + seconds(60);
    store_.store_put(key_of(2), {"text", expires, false});
    const auto saved = now_;
    // The clock is restored afterwards, so the next row re-puts the same key from the same
    // starting time.
    now_ = expires + c.offset;
    EXPECT_EQ(store_.store_get(key_of(2)).has_value(), c.live) << c.offset.count();
    EXPECT_EQ(store_.store_was_error(key_of(2)).has_value(), c.live) << c.offset.count();
    now_ = saved;
  }
}

TEST_F(StoreTest, PastOrPresentExpiryTakesTheDefaultTtl) {
  // Both an expiry five seconds past and one equal to now come back as now + 1800 s.
  for (auto expires : {now_ - seconds(5), now_}) {
    store_.store_put(key_of(3), {"late", expires, false});
    auto entry = store_.store_get(key_of(3));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->expires_at, now_ + seconds(1800));
  }
}

TEST_F(StoreTest, SecondPutReplacesALiveEntry) {
  store_.store_put(key_of(4), {"first", now_ + seconds(100), true});
  store_.store_put(key_of(4), {"second", now_ + seconds(10), false});
  auto entry = store_.store_get(key_of(4));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original, "second");
  EXPECT_FALSE(entry->was_error);
  // Replacing the entry did not add a second one.
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(StoreTest, UnknownKeyGivesNothing) {
  store_.store_put(key_of(5), {"text", now_ + seconds(10), false});
  // The key differs from key_of(5) in its last byte only, so lookups compare the whole key.
  EXPECT_FALSE(store_.store_get(key_of(5, 1)));
  EXPECT_FALSE(store_.store_was_error(key_of(6)));
}

TEST_F(StoreTest, CleanupKeepsOnlyLiveEntries) {
  store_.store_put(key_of(7), {"live", now_ + seconds(10), false});
  store_.store_put(key_of(8), {"dies", now_ + seconds(1), false});
  // Key 8 is now exactly at its expiry, which reads as expired, so cleanup removes it.
  now_ += seconds(1);
  store_.cleanup_expired();
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_TRUE(store_.store_get(key_of(7)));
}

// A TTL of 0 turns the default expiry into now, which reads as expired, yet the entry is still
// stored and counted.
TEST(StoreTtl, ZeroTtlKeepsEntriesThatNoReadReturns) {
  const auto now = Clock::time_point(seconds(50));
  InMemoryStore store(0, [now] { return now; });
  store.store_put(key_of(1), {"gone", now, false});
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.store_get(key_of(1)));
  EXPECT_FALSE(store.store_was_error(key_of(1)));
}

TEST(StoreTtl, HugeTtlSaturatesInsteadOfWrapping) {
  const auto now = Clock::time_point(seconds(50));
  // The third value is int64 max / 1e9 + 1 = 9,223,372,037 seconds, the smallest count whose
  // nanoseconds overflow int64; it saturates like the two larger ones.
  for (std::uint64_t ttl : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                            std::uint64_t{std::numeric_limits<std::int64_t>::max()} / 1'000'000'000 + 1}) {
    EXPECT_EQ(expiry_after(now, ttl), Clock::time_point::max()) << ttl;
    InMemoryStore store(ttl, [now] { return now; });
    store.store_put(key_of(1), {"kept", now - seconds(1), false});
    ASSERT_TRUE(store.store_get(key_of(1))) << ttl;
  }
  EXPECT_EQ(expiry_after(now, 1800), now + seconds(1800));
  // Adding to time_point::max also saturates.
  EXPECT_EQ(expiry_after(Clock::time_point::max(), 1), Clock::time_point::max());
}

TEST(StorePurge, PutPurgesExpiredEntriesOnceTheMapHasDoubled) {
  auto now = Clock::time_point(seconds(1000));
  InMemoryStore store(1800, [&now] { return now; });
  // 40 entries that expire soon, 23 that stay: 63 entries, no purge yet.
  std::uint8_t next = 0;
  for (int i = 0; i < 40; ++i) store.store_put(key_of(next++), {"short", now + seconds(1), false});
  for (int i = 0; i < 23; ++i) store.store_put(key_of(next++), {"long", now + seconds(600), i % 2 == 0});
  now += seconds(2);
  store.store_put(key_of(next++), {"x", now + seconds(600), false});
  EXPECT_EQ(store.size(), 64u);  // the put that made 64 found 63 < 64
  store.store_put(key_of(next++), {"y", now + seconds(600), false});
  // That put found 64 entries, purged the 40 expired ones, then inserted.
  EXPECT_EQ(store.size(), 25u);
  // Keys 40 to 62 are the 23 long entries, 63 is "x" and 64 is "y": 25 survivors.
  for (std::uint8_t k = 40; k < next; ++k) {
    auto entry = store.store_get(key_of(k));
    ASSERT_TRUE(entry) << int(k);
  }
  // Key 40 is the first long entry, put with i = 0, so was_error is true.
  EXPECT_EQ(store.store_was_error(key_of(40)), std::optional<bool>(true));
  EXPECT_EQ(store.store_get(key_of(next - 1))->original, "y");
}

// 300 puts cross the 64, 128 and 256 thresholds, but nothing has expired, so no purge removes
// anything.
TEST(StorePurge, LiveEntriesSurvivePurges) {
  const auto now = Clock::time_point(seconds(1000));
  InMemoryStore store(1800, [now] { return now; });
  auto key = [](int i) { return key_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)); };
  for (int i = 0; i < 300; ++i) store.store_put(key(i), {"live", now + seconds(5), false});
  EXPECT_EQ(store.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(store.store_get(key(i))) << i;
}

// A text whose entry counts exactly `bytes` against the budget.
std::string text_costing(std::size_t bytes) {
  // An entry costs its string's capacity plus kStoreEntryOverhead. `bytes` must be at least that
  // overhead, and shrink_to_fit aims the capacity at the size, which the budget test asserts.
  std::string text(bytes - kStoreEntryOverhead, 't');
  text.shrink_to_fit();
  return text;
}

TEST(StoreBudget, FullStoreDropsExpiredEntriesFirstThenTheOldest) {
  constexpr std::size_t kEntry = 1000;
  auto now = Clock::time_point(seconds(1000));
  // Room for three entries.
  InMemoryStore store(1800, [&now] { return now; }, 3 * kEntry);
  const std::string text = text_costing(kEntry);
  ASSERT_EQ(text.capacity() + kStoreEntryOverhead, kEntry);
  store.store_put(key_of(1), {text, now + seconds(600), false});
  store.store_put(key_of(2), {text, now + seconds(600), false});
  store.store_put(key_of(3), {text, now + seconds(5), false});  // the newest, and soon expired
  EXPECT_EQ(store.bytes(), 3 * kEntry);
  now += seconds(10);

  // Over the budget: the expired entry goes, although it is the newest.
  store.store_put(key_of(4), {text, now + seconds(600), false});
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.store_get(key_of(1)));
  EXPECT_TRUE(store.store_get(key_of(2)));
  EXPECT_TRUE(store.store_get(key_of(4)));

  // Nothing expired: the oldest put goes, then the next oldest.
  store.store_put(key_of(5), {text, now + seconds(600), false});
  // Key 1 was the oldest remaining put.
  EXPECT_FALSE(store.store_get(key_of(1)));
  // Re-putting key 1 makes a new entry, and key 2 is now the oldest, so it is evicted.
  store.store_put(key_of(1), {text, now + seconds(600), true});
  EXPECT_FALSE(store.store_get(key_of(2)));
  EXPECT_EQ(store.store_was_error(key_of(1)), std::optional<bool>(true));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.bytes(), 3 * kEntry);
}

TEST(StoreBudget, ReplacingAnEntryCountsOnlyTheNewOne) {
  const auto now = Clock::time_point(seconds(1000));
  InMemoryStore store(1800, [now] { return now; }, 10'000);
  store.store_put(key_of(1), {text_costing(4000), now + seconds(60), false});
  // Only the new entry's 3000 bytes count; the replaced 4000 are released.
  store.store_put(key_of(1), {text_costing(3000), now + seconds(60), false});
  EXPECT_EQ(store.bytes(), 3000u);
  // A replaced entry is no longer the oldest of anything: filling the store
  // drops the other entries by their own age.
  store.store_put(key_of(2), {text_costing(3000), now + seconds(60), false});
  store.store_put(key_of(1), {text_costing(3000), now + seconds(60), false});
  store.store_put(key_of(3), {text_costing(3000), now + seconds(60), false});
  store.store_put(key_of(4), {text_costing(3000), now + seconds(60), false});
  EXPECT_FALSE(store.store_get(key_of(2)));
  EXPECT_TRUE(store.store_get(key_of(1)));
  EXPECT_EQ(store.bytes(), 9000u);
}

TEST(StoreBudget, AnEntryLargerThanTheWholeBudgetIsNotKept) {
  const auto now = Clock::time_point(seconds(1000));
  InMemoryStore store(1800, [now] { return now; }, 10'000);
  store.store_put(key_of(1), {"small", now + seconds(60), false});
  store.store_put(key_of(2), {"other", now + seconds(60), false});
  // The 10,001-byte entry exceeds the whole 10,000-byte budget. The put removes the old key 1 and
  // stores nothing in its place.
  store.store_put(key_of(1), {text_costing(10'001), now + seconds(60), false});
  EXPECT_FALSE(store.store_get(key_of(1)));  // neither the large text nor the one it replaced
  EXPECT_TRUE(store.store_get(key_of(2)));   // and nothing else was dropped for it
  EXPECT_EQ(store.size(), 1u);
}

TEST(StoreBudget, TheDefaultBudgetHoldsAnEngineAt32MiB) {
  // 10,000 distinct 64 KB results, as a busy session produces them.
  InMemoryStore store(1800);
  const std::string result(64 * 1024, 'r');
  // 10,000 entries of 64 KiB far exceed 32 MiB, so only the newest few hundred can remain.
  for (int i = 0; i < 10'000; ++i) {
    store.store_put(key_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)),
                    {result, Clock::now() + seconds(1800), false});
  }
  EXPECT_LE(store.bytes(), kStoreByteBudget);
  // The store stays full to within two entries of the budget.
  EXPECT_GT(store.bytes(), kStoreByteBudget - 2 * (result.capacity() + kStoreEntryOverhead));
  EXPECT_EQ(kStoreByteBudget, 32u * 1024 * 1024);
  // The newest result is there; the first ones are gone.
  EXPECT_TRUE(store.store_get(key_of(static_cast<std::uint8_t>(9999), static_cast<std::uint8_t>(9999 >> 8))));
  EXPECT_FALSE(store.store_get(key_of(0, 0)));
}

TEST(StoreDebug, ShowsEveryEntry) {
  const auto now = Clock::time_point(seconds(7));
  InMemoryStore store(30, [now] { return now; });
  store.store_put(key_of(0xab), {"a\"b", now + seconds(1), true});
  // The key prints as 64 hex digits, first byte first. expires_at prints as seconds from the
  // clock's epoch, 7 + 1 = 8, with nine decimals, and the quote in the text is escaped.
  EXPECT_EQ(store.debug_text(),
            "InMemoryStore { inner: {\"ab000000000000000000000000000000000000000000000000000000000000"
            "00\": CcrEntry { original: \"a\\\"b\", expires_at: 8.000000000s, was_error: true }}, default_ttl: 30s }");

  InMemoryStore empty(1800);
  EXPECT_EQ(empty.debug_text(), "InMemoryStore { inner: {}, default_ttl: 1800s }");
}

TEST(StoreInterface, WorksThroughTheSharedInterface) {
  // The same operations work through a CcrStore pointer.
  std::shared_ptr<CcrStore> store = std::make_shared<InMemoryStore>(1800);
  store->store_put(key_of(9), {"via interface", Clock::now() + seconds(60), false});
  auto entry = store->store_get(key_of(9));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original, "via interface");
}

}  // namespace
}  // namespace tolvark::ccr
