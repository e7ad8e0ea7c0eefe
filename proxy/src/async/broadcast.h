// A broadcast channel: every receiver gets every value sent after it
// subscribed, as long as it keeps up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/doorbell.h"

namespace tolvark::proxy::async {

// What one receive gave.
template <class T>
struct Received {
  enum class Status {
    kValue,     // `value` holds the next value
    kLagged,    // the receiver fell behind and lost `missed` values; it goes
                // on with the oldest value still held
    kClosed,    // every sender is gone and nothing is left to receive
    kTimedOut,  // the deadline passed first
  };
  Status status = Status::kTimedOut;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

template <class T>
class BroadcastReceiver;

// The sending end. Copies share the channel; the channel closes when the
// last copy is gone. Sending never waits: the channel holds the last
// `capacity` values and a receiver that falls further behind loses the oldest.
// Safe to share between threads.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : core_(std::make_shared<Core>(capacity)), life_(new Life{core_}, [](Life* life) {
          life->core->close();
          delete life;
        }) {}

  // Sends a copy of `value` to every current receiver. Returns how many there
  // were (0: the value is dropped).
  std::size_t send(T value) const { return core_->send(std::move(value)); }

  // A receiver that gets every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t capacity() const { return core_->capacity(); }

 private:
  friend class BroadcastReceiver<T>;

  class Core {
   public:
    explicit Core(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

    std::size_t capacity() const { return ring_.size(); }

    std::size_t send(T value) {
      std::vector<std::shared_ptr<Doorbell>> bells;
      {
        std::lock_guard held(mutex_);
        if (closed_ || receivers_.empty()) return 0;
        ring_[next_ % ring_.size()] = std::move(value);
        ++next_;
        bells = receivers_;
      }
      for (auto& bell : bells) bell->ring();
      return bells.size();
    }

    void close() {
      std::vector<std::shared_ptr<Doorbell>> bells;
      {
        std::lock_guard held(mutex_);
        closed_ = true;
        bells = receivers_;
      }
      for (auto& bell : bells) bell->ring();
    }

    // Registers a receiver; returns the sequence number of its first value.
    std::uint64_t attach(const std::shared_ptr<Doorbell>& bell) {
      std::lock_guard held(mutex_);
      receivers_.push_back(bell);
      return next_;
    }

    void detach(const std::shared_ptr<Doorbell>& bell) {
      std::lock_guard held(mutex_);
      std::erase(receivers_, bell);
    }

    // The value at `*cursor`, without waiting. An empty optional with
    // kTimedOut means nothing is there yet.
    Received<T> take(std::uint64_t* cursor) {
      std::lock_guard held(mutex_);
      Received<T> out;
      std::uint64_t oldest = next_ > ring_.size() ? next_ - ring_.size() : 0;
      if (*cursor < oldest) {
        out.status = Received<T>::Status::kLagged;
        out.missed = oldest - *cursor;
        *cursor = oldest;
      } else if (*cursor < next_) {
        out.status = Received<T>::Status::kValue;
        out.value = ring_[*cursor % ring_.size()];
        ++*cursor;
      } else if (closed_) {
        out.status = Received<T>::Status::kClosed;
      }
      return out;
    }

   private:
    std::mutex mutex_;
    std::vector<std::optional<T>> ring_;
    std::uint64_t next_ = 0;  // sequence number of the next value sent
    bool closed_ = false;
    std::vector<std::shared_ptr<Doorbell>> receivers_;
  };

  struct Life {
    std::shared_ptr<Core> core;
  };

  std::shared_ptr<Core> core_;
  std::shared_ptr<Life> life_;
};

// The receiving end of one subscriber. Move-only; one coroutine receives at a
// time. Dropping it unsubscribes.
template <class T>
class BroadcastReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  ~BroadcastReceiver() {
    if (core_) core_->detach(bell_);
  }

  // The next value, a lag report or the closed state, without waiting;
  // kTimedOut when nothing is there yet.
  Received<T> try_recv() { return core_->take(&cursor_); }

  // Waits until there is something to report or `deadline` passes.
  boost::asio::awaitable<Received<T>> recv_until(Clock::time_point deadline) {
    while (true) {
      Received<T> out = try_recv();
      if (out.status != Received<T>::Status::kTimedOut) co_return out;
      if (!co_await bell_->wait_until(deadline)) co_return try_recv();
    }
  }

  boost::asio::awaitable<Received<T>> recv() { return recv_until(Clock::time_point::max()); }

 private:
  friend class BroadcastSender<T>;
  using Core = typename BroadcastSender<T>::Core;

  explicit BroadcastReceiver(std::shared_ptr<Core> core)
      : core_(std::move(core)), bell_(std::make_shared<Doorbell>()), cursor_(core_->attach(bell_)) {}

  std::shared_ptr<Core> core_;
  std::shared_ptr<Doorbell> bell_;
  std::uint64_t cursor_ = 0;
};

}  // namespace tolvark::proxy::async
