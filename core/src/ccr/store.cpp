/*
 * Keeps each entry in a hash map plus two ordered indexes, one by put number and one by expiry
 * instant, which every insert and erase updates together under the exclusive lock. store_put gives
 * an already-expired entry the default expiry, purges expired entries once the map reaches
 * purge_at_, replaces any old entry, then evicts until the byte count fits the budget. Reads take
 * the shared lock and treat an entry at or past its expiry as absent, though it stays held until a
 * purge.
 */
#include "ccr/store.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "base/json/writer.h"

namespace tolvark::ccr {
namespace {

// Below this size the map is never purged on a put.
constexpr std::size_t kMinPurgeSize = 64;

std::string hex(const CcrKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (std::uint8_t byte : key) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

// Writes whole seconds and nine digits of nanoseconds since the clock's epoch: 1'500'000'000 ns
// gives "1.500000000s".
void append_instant(Clock::time_point instant, std::string& out) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  out += fmt::format("{}.{:09}s", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

Clock::time_point expiry_after(Clock::time_point now, std::uint64_t ttl_seconds) {
  using Seconds = std::chrono::duration<Clock::rep>;
  const auto room = Clock::time_point::max() - now;
  // The room is truncated to whole seconds, so any ttl not above it fits: with 5.7 s of room, a
  // ttl of 5 adds 5 s and a ttl of 6 returns max().
  const auto room_seconds = std::chrono::duration_cast<Seconds>(room).count();
  if (room_seconds < 0 || ttl_seconds > static_cast<std::uint64_t>(room_seconds)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(Seconds(static_cast<Clock::rep>(ttl_seconds)));
}

InMemoryStore::InMemoryStore(std::uint64_t default_ttl_seconds, NowFunction now, std::size_t byte_budget)
    : default_ttl_seconds_(default_ttl_seconds),
      now_(std::move(now)),
      byte_budget_(byte_budget),
      purge_at_(kMinPurgeSize) {}

std::string InMemoryStore::debug_text() const {
  std::string out = "InMemoryStore { inner: ";
  // A try-lock keeps this diagnostic from waiting on a writer; when the lock is not free at once,
  // the entries show as <locked>.
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    out += "<locked>";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, slot] : entries_) {
      const CcrEntry& entry = slot.entry;
      out += first ? "" : ", ";
      first = false;
      out += "\"" + hex(key) + "\": CcrEntry { original: ";
      json::write_string(entry.original, out);
      out += ", expires_at: ";
      append_instant(entry.expires_at, out);
      out += entry.was_error ? ", was_error: true }" : ", was_error: false }";
    }
    out += "}";
  }
  out += fmt::format(", default_ttl: {}s }}", default_ttl_seconds_);
  return out;
}

void InMemoryStore::store_put(const CcrKey& key, CcrEntry entry) {
  const auto now = now_();
  if (entry.expires_at <= now) entry.expires_at = expiry_after(now, default_ttl_seconds_);
  std::unique_lock lock(mutex_);
  if (entries_.size() >= purge_at_) {
    erase_expired_locked(now);
  }
  erase_locked(key);
  const std::size_t cost = cost_of(entry);
  if (cost > byte_budget_) return;
  // Put numbers only grow, so by_age_ begins with the oldest entry, and an (expiry, put) pair
  // stays unique even when two entries share an expiry.
  const std::uint64_t put = next_put_++;
  by_age_.emplace(put, key);
  by_expiry_.emplace(entry.expires_at, put);
  entries_.emplace(key, Slot{std::move(entry), put});
  bytes_ += cost;
  shrink_to_budget_locked(now);
}

std::optional<CcrEntry> InMemoryStore::store_get(const CcrKey& key) const {
  std::shared_lock lock(mutex_);
  const auto now = now_();
  auto it = entries_.find(key);
  // An entry at exactly its expiry instant counts as expired; it is still held, and counted by
  // size(), until a purge.
  if (it == entries_.end() || !(now < it->second.entry.expires_at)) return std::nullopt;
  return it->second.entry;
}

std::optional<bool> InMemoryStore::store_was_error(const CcrKey& key) const {
  std::shared_lock lock(mutex_);
  const auto now = now_();
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now < it->second.entry.expires_at)) return std::nullopt;
  return it->second.entry.was_error;
}

void InMemoryStore::cleanup_expired() {
  std::unique_lock lock(mutex_);
  erase_expired_locked(now_());
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::size_t InMemoryStore::bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

void InMemoryStore::erase_locked(CcrKey key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Slot& slot = it->second;
  // Both indexes are cleared using the slot's fields before entries_.erase(it) destroys that slot.
  by_age_.erase(slot.put);
  by_expiry_.erase({slot.entry.expires_at, slot.put});
  bytes_ -= cost_of(slot.entry);
  entries_.erase(it);
}

void InMemoryStore::erase_expired_locked(Clock::time_point now) {
  while (!by_expiry_.empty() && !(now < by_expiry_.begin()->first)) {
    erase_locked(by_age_.at(by_expiry_.begin()->second));
  }
  // The next purge waits until the map doubles: with 100 entries left it runs at 200, and never
  // below kMinPurgeSize.
  purge_at_ = std::max(kMinPurgeSize, entries_.size() * 2);
}

void InMemoryStore::shrink_to_budget_locked(Clock::time_point now) {
  if (bytes_ <= byte_budget_) return;
  // Expired entries go first, and this also resets purge_at_; only then are live entries dropped,
  // lowest put number first.
  erase_expired_locked(now);
  while (bytes_ > byte_budget_ && !by_age_.empty()) erase_locked(by_age_.begin()->second);
}

}  // namespace tolvark::ccr
