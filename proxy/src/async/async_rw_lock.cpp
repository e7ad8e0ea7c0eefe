/*
 * Implements AsyncRwLock: both lock calls succeed at once only when nothing blocks them and nobody
 * waits; otherwise they park in one shared queue. Each release calls grant(), which wakes waiters
 * from the front in order.
 */
#include "async/async_rw_lock.h"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/waiter_queue.h"

namespace tolvark::proxy::async {

AsyncRwLock::AsyncRwLock() : waiters_(std::make_unique<detail::WaiterQueue>()) {}
AsyncRwLock::~AsyncRwLock() = default;

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock_shared() {
  std::unique_lock held(mutex_);
  // A reader that finds anyone queued waits too, even while only readers hold the lock, so it
  // cannot pass a queued writer.
  if (!writer_ && waiters_->empty()) {
    ++readers_;
    co_return Guard(this, false);
  }
  // grant() counts us as a reader before it resumes us.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await waiters_->park(held, false, std::move(executor));
  co_return Guard(this, false);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() {
  std::unique_lock held(mutex_);
  if (!writer_ && readers_ == 0 && waiters_->empty()) {
    writer_ = true;
    co_return Guard(this, true);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  co_await waiters_->park(held, true, std::move(executor));
  co_return Guard(this, true);
}

void AsyncRwLock::release(bool exclusive) {
  std::unique_lock held(mutex_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant(held);
}

void AsyncRwLock::grant(std::unique_lock<std::mutex>& held) {
  std::vector<detail::Waiter> woken;
  while (!waiters_->empty() && !writer_) {
    if (waiters_->front().exclusive) {
      // A writer at the front stops the scan while readers remain, and everyone behind it stays
      // queued. For example, after a writer releases with queue reader, reader, writer, both
      // readers wake and the writer keeps waiting.
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    woken.push_back(waiters_->pop());
  }
  held.unlock();
  for (auto& waiter : woken) detail::WaiterQueue::wake(std::move(waiter));
}

}  // namespace tolvark::proxy::async
