/*
 * Implements AsyncMutex: lock() takes a free mutex at once or parks the coroutine in the waiter
 * queue, and unlock() passes ownership straight to the first waiter instead of freeing the mutex.
 */
#include "async/async_mutex.h"

#include <boost/asio/this_coro.hpp>

#include "async/waiter_queue.h"

namespace tolvark::proxy::async {

AsyncMutex::AsyncMutex() : waiters_(std::make_unique<detail::WaiterQueue>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::unique_lock held(mutex_);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // unlock() hands the mutex over to us before it resumes us.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await waiters_->park(held, true, std::move(executor));
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard held(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock held(mutex_);
  if (waiters_->empty()) {
    locked_ = false;
    return;
  }
  detail::Waiter next = waiters_->pop();
  // The wake happens outside the internal lock; locked_ stays true because ownership passes to the
  // woken waiter.
  held.unlock();
  detail::WaiterQueue::wake(std::move(next));
}

}  // namespace tolvark::proxy::async
