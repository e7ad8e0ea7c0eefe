/*
 * Keeps session engines in a list ordered by use, with a hash index of list iterators. Each public
 * call takes the mutex and then delegates to a _held helper, which assumes the mutex is already
 * held. Moving an entry to the front with splice keeps the iterators stored in index_ valid.
 */
#include "chat/session_map.h"

namespace tolvark::proxy {

// A capacity of 0 is raised to 1; otherwise each insert would evict the entry it had just added.
SessionEngines::SessionEngines(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

std::shared_ptr<LockedEngine> SessionEngines::find(const std::string& session_id) {
  std::lock_guard held(mutex_);
  return find_held(session_id);
}

std::shared_ptr<LockedEngine> SessionEngines::find_or_insert(
    const std::string& session_id, const std::function<std::shared_ptr<LockedEngine>()>& make) {
  std::lock_guard held(mutex_);
  if (auto found = find_held(session_id)) return found;
  // make runs under the lock, so two requests for the same new id cannot both build an engine.
  auto engine = make();
  insert_held(session_id, engine);
  return engine;
}

void SessionEngines::insert(std::string session_id, std::shared_ptr<LockedEngine> engine) {
  std::lock_guard held(mutex_);
  insert_held(std::move(session_id), std::move(engine));
}

std::size_t SessionEngines::size() const {
  std::lock_guard held(mutex_);
  return index_.size();
}

std::shared_ptr<LockedEngine> SessionEngines::find_held(const std::string& session_id) {
  auto found = index_.find(session_id);
  if (found == index_.end()) return nullptr;
  // splice relinks the node to the front without copying it, so the iterator held in index_ still
  // points at it.
  by_use_.splice(by_use_.begin(), by_use_, found->second);
  return found->second->second;
}

void SessionEngines::insert_held(std::string session_id, std::shared_ptr<LockedEngine> engine) {
  if (auto found = index_.find(session_id); found != index_.end()) {
    // Replacing an engine leaves the size unchanged, so no eviction can be needed.
    found->second->second = std::move(engine);
    by_use_.splice(by_use_.begin(), by_use_, found->second);
    return;
  }
  by_use_.emplace_front(session_id, std::move(engine));
  index_.emplace(std::move(session_id), by_use_.begin());
  // Example: with capacity 2 holding B, A (B newest), inserting C gives C, B, A. A is erased from
  // the index before its node is popped, because the key being erased lives in that node.
  if (index_.size() > capacity_) {
    index_.erase(by_use_.back().first);
    by_use_.pop_back();
  }
}

}  // namespace tolvark::proxy
