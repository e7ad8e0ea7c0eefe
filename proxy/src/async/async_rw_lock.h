// Asynchronous read-write lock for coroutines on the proxy's runtime.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/locked_access.h"

namespace tolvark::proxy::async {

namespace detail {
class WaiterQueue;
}

// Many readers or one writer. Requests are served in arrival order: once a
// writer waits, readers that come after it wait behind it, so writers are not
// starved. A waiting coroutine resumes on its own executor. Safe to share
// between threads; must outlive its guards and waiters. A wait cannot be
// cancelled.
class AsyncRwLock {
 public:
  // Holds the lock (shared or exclusive) until destroyed or unlock() is
  // called. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* owner, bool exclusive) : owner_(owner), exclusive_(exclusive) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return owner_ != nullptr; }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(exclusive_);
    }

   private:
    AsyncRwLock* owner_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared (read) access.
  boost::asio::awaitable<Guard> lock_shared();
  // Waits for exclusive (write) access.
  boost::asio::awaitable<Guard> lock();

 private:
  void release(bool exclusive);
  // Hands the lock to the waiters at the front that can have it now. Called
  // with mutex_ held; resumes them after releasing it.
  void grant(std::unique_lock<std::mutex>& held);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::unique_ptr<detail::WaiterQueue> waiters_;
};

// A value behind an AsyncRwLock. Safe to share between threads.
template <class T>
class AsyncRwLocked {
 public:
  using ReadAccess = LockedAccess<AsyncRwLock::Guard, const T>;
  using WriteAccess = LockedAccess<AsyncRwLock::Guard, T>;

  template <class... Args>
  explicit AsyncRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadAccess> read() {
    AsyncRwLock::Guard guard = co_await lock_.lock_shared();
    co_return ReadAccess(std::move(guard), &value_);
  }
  boost::asio::awaitable<WriteAccess> write() {
    AsyncRwLock::Guard guard = co_await lock_.lock();
    co_return WriteAccess(std::move(guard), &value_);
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace tolvark::proxy::async
