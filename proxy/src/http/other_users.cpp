/*
 * A mutex-guarded registry of other users' connections keyed by rising ids, so the map's last
 * entry is the newest. Dropping a handle erases its entry, and shed entries still count until
 * their handle goes.
 */
#include "http/other_users.h"

#include <boost/asio/post.hpp>

namespace tolvark::proxy::http {

std::shared_ptr<void> OtherUserConnections::enter(boost::asio::any_io_executor executor, Hook end) {
  std::lock_guard held(mutex_);
  if (entries_.size() + shed_ >= max_open_) return nullptr;
  std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(executor), std::move(end)});
  // Not null: the handle points at the registry it keeps alive.
  return std::shared_ptr<void>(this, [self = shared_from_this(), id](void*) {
    std::lock_guard held(self->mutex_);
    // Nothing erased means end_newest took the entry already, so this handle ends one shed count
    // instead.
    if (self->entries_.erase(id) == 0) --self->shed_;
  });
}

bool OtherUserConnections::end_newest() {
  Entry newest;
  {
    std::lock_guard held(mutex_);
    if (entries_.empty()) return false;
    auto last = std::prev(entries_.end());
    newest = std::move(last->second);
    entries_.erase(last);
    ++shed_;
  }
  // Posted after the lock is released, so the hook never runs while mutex_ is held.
  boost::asio::post(newest.executor, std::move(newest.end));
  return true;
}

std::size_t OtherUserConnections::open() const {
  std::lock_guard held(mutex_);
  return entries_.size() + shed_;
}

}  // namespace tolvark::proxy::http
