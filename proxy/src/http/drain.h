// The shutdown of one HTTP server's connections. Once the server stops
// accepting, each connection is told: it takes no new request, answers the
// ones it has taken (HTTP/1.1 with `Connection: close`, HTTP/2 under a GOAWAY
// that names the last stream taken) and then closes. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace tolvark::proxy::http {

// Held by shared pointer: the handles of its connections share it.
class ConnectionDrain : public std::enable_shared_from_this<ConnectionDrain> {
 public:
  using Hook = std::function<void()>;

  // Registers a connection until the returned handle (and every copy of it)
  // is gone. `hook` runs once on `executor` when draining starts: posted
  // there at once when it has started already. A hook may run after the
  // handle is gone, when both raced; it must then find nothing to do.
  std::shared_ptr<void> enter(boost::asio::any_io_executor executor, Hook hook);

  // Starts draining: posts every registered hook to its executor. Later
  // calls do nothing.
  void start();

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    Hook hook;
  };

  std::mutex mutex_;
  bool started_ = false;                    // guarded by mutex_
  std::uint64_t next_id_ = 0;               // guarded by mutex_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
};

// What one connection does when its server drains. Used on the connection's
// executor only.
struct DrainWatch {
  bool draining = false;
  // The reaction of the protocol that serves the connection now (stop a
  // read that waits for a new request, send GOAWAY); empty when there is
  // nothing to interrupt.
  std::function<void()> on_drain;

  // Marks the connection as draining and runs `on_drain`.
  void begin() {
    draining = true;
    if (auto react = on_drain) react();
  }
};

// Sets `watch.on_drain` for as long as it lives, and empties it after: the
// reaction may refer to what lives no longer than this scope.
class DrainReaction {
 public:
  DrainReaction(DrainWatch& watch, std::function<void()> react) : watch_(watch) { watch_.on_drain = std::move(react); }
  ~DrainReaction() { watch_.on_drain = nullptr; }
  DrainReaction(const DrainReaction&) = delete;
  DrainReaction& operator=(const DrainReaction&) = delete;

 private:
  DrainWatch& watch_;
};

}  // namespace tolvark::proxy::http
