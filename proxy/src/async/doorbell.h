// A wake-up signal for one waiting coroutine, with a deadline.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tolvark::proxy::async {

// Rings that come while nobody waits are kept (at most one), so a ring is
// never lost between a check and a wait. ring() is safe from any thread;
// wait_until() is for one coroutine at a time.
class Doorbell {
 public:
  using Clock = std::chrono::steady_clock;

  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring();
  // Waits for a ring until `deadline`. True when rung (a kept ring counts),
  // false when the deadline passed first. A wait whose runtime goes away
  // before it ends goes with that runtime: nothing of it is left for a later
  // ring to wake.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvark::proxy::async
