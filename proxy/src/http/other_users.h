// The open connections of other local users on one HTTP server. Who a peer
// is, is decided once, at accept; a connection of another user is refused
// (403) and lives a short, fixed time whatever it sends, and only so many of
// them are open at once, so that other users cannot take the descriptors
// the owner's own connections need. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace tolvark::proxy::http {

// At most this many connections of other users are open at once on one
// server; beyond that a new one is closed at accept, nothing read from it.
inline constexpr std::size_t kMaxOtherUserConnections = 64;

// Held by shared pointer: the handles of its connections share it.
class OtherUserConnections : public std::enable_shared_from_this<OtherUserConnections> {
 public:
  using Hook = std::function<void()>;

  explicit OtherUserConnections(std::size_t max_open) : max_open_(max_open) {}

  // Registers a connection of another user until the returned handle (and
  // every copy of it) is gone; `end` is run on `executor` when the server
  // sheds it (end_newest). Null, registering nothing, when `max_open` are
  // open already.
  std::shared_ptr<void> enter(boost::asio::any_io_executor executor, Hook end);

  // Posts the `end` hook of the connection registered last, and forgets
  // it: the server is out of descriptors, and the owner's connection
  // waiting behind it comes first. A hook may run after its handle is
  // gone, when both raced; it must then find nothing to do. False when
  // none is registered.
  bool end_newest();

  // How many are registered now.
  std::size_t open() const;

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    Hook end;
  };

  const std::size_t max_open_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;               // guarded by mutex_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_; by age
  // Registered handles whose entry end_newest() already took: they still
  // count until they are gone.
  std::size_t shed_ = 0;  // guarded by mutex_
};

}  // namespace tolvark::proxy::http
