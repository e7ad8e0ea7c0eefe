// The engines of the requests that name a session, by session identifier,
// bounded: when a new identifier would exceed the capacity, the engine used
// least recently is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine_lock.h"

namespace tolvark::proxy {

// Session engines kept at start-up's default: enough for the conversations
// of a busy day, small enough that a client inventing identifiers cannot
// grow the process without end.
inline constexpr std::size_t kMaxSessionEngines = 256;

// At most `capacity` engines, ordered by their last use. Dropping an engine
// drops only the map's share of it: a request still using it keeps it alive
// until done, and a later request with the same identifier starts a fresh
// engine. Safe to share between threads: each call holds the map's own mutex
// for its duration, and no call waits on anything else.
class SessionEngines {
 public:
  // `capacity` must be at least 1.
  explicit SessionEngines(std::size_t capacity = kMaxSessionEngines);
  SessionEngines(const SessionEngines&) = delete;
  SessionEngines& operator=(const SessionEngines&) = delete;

  // The engine of `session_id`, which becomes the most recently used; null
  // when the map holds none.
  std::shared_ptr<LockedEngine> find(const std::string& session_id);

  // The engine of `session_id` as find() gives it; when the map holds none,
  // the one `make` builds, added as insert() adds it. Other calls wait while
  // `make` runs.
  std::shared_ptr<LockedEngine> find_or_insert(const std::string& session_id,
                                               const std::function<std::shared_ptr<LockedEngine>()>& make);

  // Adds `engine` under `session_id` as the most recently used, replacing an
  // engine already held under it. When that makes more than `capacity`
  // engines, the least recently used one is dropped.
  void insert(std::string session_id, std::shared_ptr<LockedEngine> engine);

  // The number of engines held.
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<LockedEngine>>;

  std::shared_ptr<LockedEngine> find_held(const std::string& session_id);
  void insert_held(std::string session_id, std::shared_ptr<LockedEngine> engine);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::list<Entry> by_use_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tolvark::proxy
