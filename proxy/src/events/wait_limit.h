// The end of a wait that must not outlast its deadline or its runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvark::proxy::events {

// Calls `on_limit` once, when the deadline passes or when the runtime of
// `executor` shuts down, whichever comes first; never once the limit is
// destroyed. The deadline counts only once begin() has started the wait. `on_limit`
// cancels the wait: one left in a channel that outlives its runtime would
// keep its coroutine, and all that the coroutine holds, for ever. Used by
// one coroutine.
class WaitLimit {
 public:
  WaitLimit(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
            std::function<void()> on_limit);
  // Waits for an `on_limit` under way to return.
  ~WaitLimit();
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

  // Calls `initiate`, which starts the wait, then starts the clock. The wait
  // may end, and its coroutine resume on another thread and destroy the
  // limit, before begin() returns: the destructor waits until it has.
  void begin(const std::function<void()>& initiate);

 private:
  struct Shared;
  class RuntimeWaits;

  std::shared_ptr<Shared> shared_;
  RuntimeWaits& waits_;
  boost::asio::steady_timer timer_;
};

}  // namespace tolvark::proxy::events
