// The compressed-content store: the uncompressed (redacted) text of every
// compressed tool result, keyed by the 32-byte argument digest of the call
// that produced it, kept until its expiry instant on the monotonic clock.
//
// CcrStore is the interface; InMemoryStore is its one implementation and the
// store is never written to a file. An entry is live while now < expires_at;
// reads never return an expired entry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "tolvark/args_hash.h"

namespace tolvark::ccr {

using Clock = std::chrono::steady_clock;

// The 32-byte argument digest of a call (tool name and argument text as
// received).
using CcrKey = loop_detection::ArgsDigest;

struct CcrEntry {
  std::string original;  // the uncompressed (redacted) content
  Clock::time_point expires_at;
  bool was_error = false;  // the failure flag of the call that produced it
};

// Returns `now` plus `ttl_seconds` whole seconds, or the latest representable
// instant when the sum does not fit the clock. Never overflows.
Clock::time_point expiry_after(Clock::time_point now, std::uint64_t ttl_seconds);

// The bytes one engine's store may hold: 32 MiB.
inline constexpr std::size_t kStoreByteBudget = 32 * 1024 * 1024;
// What an entry counts beyond its text: its key, record and index places.
inline constexpr std::size_t kStoreEntryOverhead = 192;

// The interface of the store. Implementations are safe to share between
// threads: any number of readers at once, writers alone.
class CcrStore {
 public:
  CcrStore() = default;
  CcrStore(const CcrStore&) = delete;
  CcrStore& operator=(const CcrStore&) = delete;
  virtual ~CcrStore() = default;

  // A one-line description of the store and every entry in it, for
  // diagnostics. It shows the stored texts: never write it to a shared log.
  virtual std::string debug_text() const = 0;

  // Inserts `entry` under `key`, replacing (and dropping) any entry already
  // there, live or expired. An entry whose expires_at is not after now is
  // given now plus the store's default time-to-live instead.
  virtual void store_put(const CcrKey& key, CcrEntry entry) = 0;

  // A copy of the live entry under `key`, or nullopt when there is none or it
  // has expired.
  virtual std::optional<CcrEntry> store_get(const CcrKey& key) const = 0;

  // The was_error flag of the live entry under `key`, or nullopt.
  virtual std::optional<bool> store_was_error(const CcrKey& key) const = 0;

  // Removes every expired entry.
  virtual void cleanup_expired() = 0;
};

// The in-memory store: a hash map behind a read-write lock.
//
// Thread-safe. The engine's callers are synchronous (the pipeline runs as an
// ordinary function while its holder keeps the engine locked), so the lock is
// a std::shared_mutex: each operation takes it once, in shared mode for
// reads and exclusive mode for writes, and releases it before returning.
//
// store_put also purges expired entries whenever the map has doubled in size
// since the last purge, so a long-lived store does not keep every text it
// ever saw. The purge removes only entries that no read could return.
//
// The store holds at most its byte budget: each entry counts the bytes of
// its text plus kStoreEntryOverhead. A put that takes the store over it drops
// expired entries first (earliest expiry first), then live ones, oldest put
// first, until the store is within it again; an entry larger than the whole
// budget is not kept (and the entry it replaces goes all the same).
class InMemoryStore final : public CcrStore {
 public:
  using NowFunction = std::function<Clock::time_point()>;

  // An empty store whose entries live `default_ttl_seconds` whole seconds
  // when stored already expired, holding at most `byte_budget` bytes. `now`
  // reads the monotonic clock; tests pass their own.
  explicit InMemoryStore(std::uint64_t default_ttl_seconds, NowFunction now = &Clock::now,
                         std::size_t byte_budget = kStoreByteBudget);

  std::string debug_text() const override;
  void store_put(const CcrKey& key, CcrEntry entry) override;
  std::optional<CcrEntry> store_get(const CcrKey& key) const override;
  std::optional<bool> store_was_error(const CcrKey& key) const override;
  void cleanup_expired() override;

  // Number of entries held, live or expired.
  std::size_t size() const;
  // The bytes the entries held count (see the class comment).
  std::size_t bytes() const;

 private:
  struct KeyHash {
    std::size_t operator()(const CcrKey& key) const {
      std::size_t h;
      std::memcpy(&h, key.data(), sizeof h);  // the key is already a digest
      return h;
    }
  };
  // An entry and the number of the put that stored it (puts are numbered
  // from 0 up, so a lower number is an older entry).
  struct Slot {
    CcrEntry entry;
    std::uint64_t put = 0;
  };
  using Map = std::unordered_map<CcrKey, Slot, KeyHash>;

  // The bytes `entry` counts.
  static std::size_t cost_of(const CcrEntry& entry) { return entry.original.capacity() + kStoreEntryOverhead; }

  // The helpers below need the exclusive lock.
  // Removes the entry under `key`, if any, from the map and both indexes.
  void erase_locked(CcrKey key);
  // Removes the entries expired at `now`.
  void erase_expired_locked(Clock::time_point now);
  // Drops entries, expired ones first, then the oldest, until the store is
  // within its budget.
  void shrink_to_budget_locked(Clock::time_point now);

  const std::uint64_t default_ttl_seconds_;
  const NowFunction now_;
  const std::size_t byte_budget_;
  mutable std::shared_mutex mutex_;
  Map entries_;              // guarded by mutex_
  std::size_t purge_at_;     // guarded by mutex_: map size that triggers a purge
  std::size_t bytes_ = 0;    // guarded by mutex_: what the entries count
  std::uint64_t next_put_ = 0;  // guarded by mutex_
  // Guarded by mutex_: the key of every entry by its put number, oldest
  // first, and by its expiry, earliest first.
  std::map<std::uint64_t, CcrKey> by_age_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> by_expiry_;
};

}  // namespace tolvark::ccr
