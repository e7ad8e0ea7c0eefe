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

void append_instant(Clock::time_point instant, std::string& out) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  out += fmt::format("{}.{:09}s", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

Clock::time_point expiry_after(Clock::time_point now, std::uint64_t ttl_seconds) {
  using Seconds = std::chrono::duration<Clock::rep>;
  const auto room = Clock::time_point::max() - now;
  const auto room_seconds = std::chrono::duration_cast<Seconds>(room).count();
  if (room_seconds < 0 || ttl_seconds > static_cast<std::uint64_t>(room_seconds)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(Seconds(static_cast<Clock::rep>(ttl_seconds)));
}

InMemoryStore::InMemoryStore(std::uint64_t default_ttl_seconds, NowFunction now)
    : default_ttl_seconds_(default_ttl_seconds), now_(std::move(now)), purge_at_(kMinPurgeSize) {}

std::string InMemoryStore::debug_text() const {
  std::string out = "InMemoryStore { inner: ";
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    out += "<locked>";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, entry] : entries_) {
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
  entries_.insert_or_assign(key, std::move(entry));
}

std::optional<CcrEntry> InMemoryStore::store_get(const CcrKey& key) const {
  std::shared_lock lock(mutex_);
  const auto now = now_();
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now < it->second.expires_at)) return std::nullopt;
  return it->second;
}

std::optional<bool> InMemoryStore::store_was_error(const CcrKey& key) const {
  std::shared_lock lock(mutex_);
  const auto now = now_();
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now < it->second.expires_at)) return std::nullopt;
  return it->second.was_error;
}

void InMemoryStore::cleanup_expired() {
  std::unique_lock lock(mutex_);
  erase_expired_locked(now_());
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void InMemoryStore::erase_expired_locked(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& item) { return !(now < item.second.expires_at); });
  purge_at_ = std::max(kMinPurgeSize, entries_.size() * 2);
}

}  // namespace tolvark::ccr
