// The serialisation of an engine: requests on one engine are judged one
// after the other, while their provider calls overlap.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tolvark/pipeline.h"

namespace tolvark::proxy {

// An asynchronous lock on Asio's own channel. A free lock is taken on the
// spot, on the caller's thread, so an uncontended request pays no hop to
// another event loop; a taken one parks the caller, first come, first served,
// and resumes it on its own executor once the holder gives the lock up. No
// thread is ever blocked while a coroutine waits. Safe to share between
// threads; must outlive its guards and every coroutine waiting on it. A wait
// cannot be cancelled.
class EngineLock {
 public:
  // Holds the lock until destroyed or unlock() is called. Move-only.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(EngineLock* owner) : owner_(owner) {}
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
    EngineLock* owner_ = nullptr;
  };

  EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  // Waits until the lock is free and takes it.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock when it is free at once; an empty optional otherwise.
  std::optional<Guard> try_lock();

 private:
  // Holds one token while the lock is taken; the waiters are its blocked
  // senders, queued in arrival order. Taking the token out hands the lock to
  // the first of them.
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void unlock();

  Channel channel_;
};

// One engine behind its lock, held while the engine judges a request's calls
// or is read. The holder may also put a new engine in place of the old one
// (the runtime settings do so for the shared engine). Safe to share between
// threads.
class LockedEngine {
 public:
  // The engine while the lock is held. Move-only.
  class Access {
   public:
    Access(EngineLock::Guard guard, std::unique_ptr<pipeline::Pipeline>* engine)
        : guard_(std::move(guard)), engine_(engine) {}
    std::unique_ptr<pipeline::Pipeline>& operator*() const { return *engine_; }
    std::unique_ptr<pipeline::Pipeline>* operator->() const { return engine_; }
    // Gives the lock back early; the engine must not be reached afterwards.
    void unlock() { guard_.unlock(); }

   private:
    EngineLock::Guard guard_;
    std::unique_ptr<pipeline::Pipeline>* engine_;
  };

  explicit LockedEngine(std::unique_ptr<pipeline::Pipeline> engine) : engine_(std::move(engine)) {}

  boost::asio::awaitable<Access> lock() {
    EngineLock::Guard guard = co_await lock_.lock();
    co_return Access(std::move(guard), &engine_);
  }

 private:
  EngineLock lock_;
  std::unique_ptr<pipeline::Pipeline> engine_;
};

}  // namespace tolvark::proxy
