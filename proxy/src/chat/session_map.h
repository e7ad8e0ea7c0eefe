// The engines of the requests that name a session, by session identifier,
// bounded: when a new identifier would exceed the capacity, the engine used
// least recently is dropped.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "async/async_mutex.h"
#include "pipeline/pipeline.h"

namespace tolvark::proxy {

// One engine behind its asynchronous mutex, held while the engine runs over
// a request or is read. The holder of the mutex may also put a new engine in
// place of the old one (the runtime settings do so for the shared engine).
using LockedEngine = async::AsyncMutexed<std::unique_ptr<pipeline::Pipeline>>;

// Session engines kept at start-up's default: enough for the conversations
// of a busy day, small enough that a client inventing identifiers cannot
// grow the process without end.
inline constexpr std::size_t kMaxSessionEngines = 256;

// At most `capacity` engines, ordered by their last use. Dropping an engine
// drops only the map's share of it: a request still using it keeps it alive
// until done, and a later request with the same identifier starts a fresh
// engine. Not safe to share between threads; AppState keeps it behind an
// asynchronous mutex.
class SessionEngines {
 public:
  // `capacity` must be at least 1.
  explicit SessionEngines(std::size_t capacity = kMaxSessionEngines);
  SessionEngines(const SessionEngines&) = delete;
  SessionEngines& operator=(const SessionEngines&) = delete;

  // The engine of `session_id`, which becomes the most recently used; null
  // when the map holds none.
  std::shared_ptr<LockedEngine> find(const std::string& session_id);

  // Adds `engine` under `session_id` as the most recently used, replacing an
  // engine already held under it. When that makes more than `capacity`
  // engines, the least recently used one is dropped.
  void insert(std::string session_id, std::shared_ptr<LockedEngine> engine);

  // The number of engines held.
  std::size_t size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<LockedEngine>>;

  std::size_t capacity_;
  std::list<Entry> by_use_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tolvark::proxy
