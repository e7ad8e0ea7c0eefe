// Asynchronous mutual exclusion for coroutines on the proxy's runtime.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/locked_access.h"

namespace tolvark::proxy::async {

namespace detail {
class WaiterQueue;
}

// A mutex that a coroutine waits for without blocking its thread. Waiters
// are served first come, first served; a waiting coroutine resumes on its own
// executor. Safe to share between threads; must outlive its guards and every
// coroutine waiting on it. A wait cannot be cancelled.
class AsyncMutex {
 public:
  // Holds the mutex until destroyed or unlock() is called. Move-only.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return owner_ != nullptr; }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the mutex is free and takes it.
  boost::asio::awaitable<Guard> lock();
  // Takes the mutex when it is free at once; an empty optional otherwise.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::unique_ptr<detail::WaiterQueue> waiters_;
};

// A value that is only reached through an AsyncMutex. Safe to share between
// threads (through a shared pointer, for instance).
template <class T>
class AsyncMutexed {
 public:
  // Access to the value while the mutex is held. Move-only.
  using Locked = LockedAccess<AsyncMutex::Guard, T>;

  template <class... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Locked> lock() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tolvark::proxy::async
