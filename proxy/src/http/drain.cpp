/*
 * Keeps a registry of connection hooks under one mutex: enter() adds an entry whose handle erases
 * it, and start() sets the flag once and posts each taken hook.
 */
#include "http/drain.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace tolvark::proxy::http {

std::shared_ptr<void> ConnectionDrain::enter(boost::asio::any_io_executor executor, Hook hook) {
  std::unique_lock held(mutex_);
  if (started_) {
    held.unlock();
    boost::asio::post(executor, std::move(hook));
    return shared_from_this();
  }
  std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(executor), std::move(hook)});
  // Leaves the registry when the last copy of the handle goes.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), id](void*) {
    std::lock_guard held(self->mutex_);
    self->entries_.erase(id);
  });
}

void ConnectionDrain::start() {
  std::map<std::uint64_t, Entry> entries;
  {
    std::lock_guard held(mutex_);
    if (started_) return;
    started_ = true;
    // Swapping the entries out lets the hooks be posted with the mutex released, and handles
    // dropped afterwards erase from an empty map.
    entries.swap(entries_);
  }
  for (auto& [id, entry] : entries) boost::asio::post(entry.executor, std::move(entry.hook));
}

}  // namespace tolvark::proxy::http
