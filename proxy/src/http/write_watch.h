// The stalled-write rule of a connection: a write that waits while the peer
// takes none of what is queued for it, for a whole deadline, ends the
// connection. A peer that reads, however slowly, keeps it. Used on the
// connection's executor only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tolvark::proxy::http {

class StalledWriteWatch {
 public:
  // Watches the socket `fd`; `on_stall` runs (on `executor`) when a write
  // has made no progress for `limit`, and should end the write.
  StalledWriteWatch(boost::asio::any_io_executor executor, int fd, std::chrono::milliseconds limit,
                    std::function<void()> on_stall);
  ~StalledWriteWatch();
  StalledWriteWatch(const StalledWriteWatch&) = delete;
  StalledWriteWatch& operator=(const StalledWriteWatch&) = delete;

  // A write starts waiting: the clock runs from now.
  void begin();
  // The write has ended, one way or another.
  void end();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Watches the writes made while it lives.
class WatchedWrite {
 public:
  explicit WatchedWrite(StalledWriteWatch& watch) : watch_(watch) { watch_.begin(); }
  ~WatchedWrite() { watch_.end(); }
  WatchedWrite(const WatchedWrite&) = delete;
  WatchedWrite& operator=(const WatchedWrite&) = delete;

 private:
  StalledWriteWatch& watch_;
};

}  // namespace tolvark::proxy::http
