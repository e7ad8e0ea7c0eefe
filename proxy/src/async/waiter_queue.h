// Parked coroutines of the asynchronous locks. Included by their .cpp files
// only: it brings in the heavier parts of Asio.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy::async::detail {

struct Waiter {
  bool exclusive = false;
  // The parked coroutine's executor; `resume` must run there.
  boost::asio::any_io_executor executor;
  std::function<void()> resume;
};

// First come, first served. Not thread-safe: its owner guards it with its own
// std::mutex.
class WaiterQueue {
 public:
  // Parks the calling coroutine, whose executor is `executor`, at the back.
  // `held` must own the lock that guards the queue; it gives it up, and the
  // lock is released once the coroutine is parked. The coroutine continues,
  // on `executor`, after wake() was called for it.
  //
  // Not a coroutine itself, and nothing in the operation refers to the
  // caller's frame: the lock is released only after the caller has
  // suspended, so everything the operation needs is held by value.
  boost::asio::awaitable<void> park(std::unique_lock<std::mutex>& held, bool exclusive,
                                    boost::asio::any_io_executor executor) {
    std::mutex* guard = held.release();
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, guard, exclusive, executor = std::move(executor)](auto handler) {
          auto parked = std::make_shared<decltype(handler)>(std::move(handler));
          items_.push_back(Waiter{exclusive, executor, [parked] { std::move(*parked)(); }});
          guard->unlock();
        },
        boost::asio::use_awaitable);
  }

  bool empty() const { return items_.empty(); }
  const Waiter& front() const { return items_.front(); }
  Waiter pop() {
    Waiter waiter = std::move(items_.front());
    items_.pop_front();
    return waiter;
  }

  // Resumes a popped waiter on its executor. Call without holding the lock.
  static void wake(Waiter waiter) { boost::asio::post(waiter.executor, std::move(waiter.resume)); }

 private:
  std::deque<Waiter> items_;
};

}  // namespace tolvark::proxy::async::detail
