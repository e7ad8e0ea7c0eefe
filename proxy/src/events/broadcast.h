// A broadcast channel: every receiver gets every value sent after it
// subscribed, as long as it keeps up.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/event_loops.h"
#include "events/wait_limit.h"

namespace tolvark::proxy::events {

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
// last copy is gone. Sending never waits: each receiver holds the last
// `capacity` values sent to it, and one that falls further behind loses the
// oldest. Safe to share between threads.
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

  // What a receiver's channel carries: a value and its place in the order of
  // sending, or, without a value, the mark that the last sender is gone.
  struct Item {
    std::uint64_t number = 0;
    std::optional<T> value;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

  // The receivers' channels. The lock is held only to walk or change the
  // list, never across a suspension point; nothing sent to a channel runs
  // on the sender's thread.
  class Core {
   public:
    explicit Core(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    std::size_t capacity() const { return capacity_; }

    std::size_t send(T value) {
      std::lock_guard held(mutex_);
      if (receivers_.empty()) return 0;
      Item item{next_++, std::move(value)};
      for (Channel* channel : receivers_) {
        if (channel->try_send(boost::system::error_code(), item)) continue;
        // Full: the oldest value goes, and the gap in the numbers tells the
        // receiver how many it lost.
        channel->try_receive([](boost::system::error_code, Item) {});
        channel->try_send(boost::system::error_code(), item);
      }
      return receivers_.size();
    }

    void close() {
      std::lock_guard held(mutex_);
      closed_ = true;
      // The mark wakes a receiver waiting on an empty channel and queues
      // behind the values of one that is not. A full channel has no room
      // for it: its receiver finds the end once it has taken the rest.
      for (Channel* channel : receivers_) channel->try_send(boost::system::error_code(), Item{});
    }

    // True once the last sender is gone. Every value sent is in the
    // receivers' channels by then.
    bool closed() const { return closed_; }

    // Cancels the receive bound to `signal` on `channel`. Boost 1.81 leaves
    // a buffered channel whose receive was cancelled refusing every value
    // while empty; it is put right before any sender sees it. Resetting an
    // empty channel loses nothing.
    void cancel_receive(Channel& channel, boost::asio::cancellation_signal& signal) {
      std::lock_guard held(mutex_);
      signal.emit(boost::asio::cancellation_type::terminal);
      if (!channel.ready()) channel.reset();
    }

    // Registers a receiver's channel; returns the number of its first value.
    std::uint64_t attach(Channel* channel) {
      std::lock_guard held(mutex_);
      receivers_.push_back(channel);
      return next_;
    }

    void detach(Channel* channel) {
      std::lock_guard held(mutex_);
      std::erase(receivers_, channel);
    }

   private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::vector<Channel*> receivers_;  // guarded by mutex_
    std::uint64_t next_ = 0;           // guarded by mutex_: the number of the next value sent
    std::atomic<bool> closed_ = false;
  };

  struct Life {
    std::shared_ptr<Core> core;
  };

  std::shared_ptr<Core> core_;
  std::shared_ptr<Life> life_;
};

// The receiving end of one subscriber: a channel of its own that the senders
// fill. Move-only; one coroutine receives at a time, on any executor, and
// one runtime after another. A wait whose runtime shuts down before it ends
// is cancelled with that runtime, and its coroutine goes with it. Dropping
// the receiver unsubscribes.
template <class T>
class BroadcastReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (core_) core_->detach(channel_.get());
  }

  // The next value, a lag report or the closed state, without waiting;
  // kTimedOut when nothing is there yet.
  Received<T> try_recv() {
    if (held_) return take(*std::exchange(held_, std::nullopt));
    // Read before the channel: once the end is seen, whatever was sent
    // before it is in the channel.
    bool closed = core_->closed();
    std::optional<Item> item;
    channel_->try_receive([&item](boost::system::error_code, Item got) { item = std::move(got); });
    if (item) return take(std::move(*item));
    Received<T> out;
    if (closed) out.status = Received<T>::Status::kClosed;
    return out;
  }

  // Waits until there is something to report or `deadline` passes.
  boost::asio::awaitable<Received<T>> recv_until(Clock::time_point deadline) {
    namespace asio = boost::asio;
    while (true) {
      Received<T> out = try_recv();
      if (out.status != Received<T>::Status::kTimedOut || deadline <= Clock::now()) co_return out;
      asio::cancellation_signal cancel;
      WaitLimit limit(co_await asio::this_coro::executor, deadline,
                      [this, &cancel] { core_->cancel_receive(*channel_, cancel); });
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [error, item] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, Item)>(
          [this, &cancel, &limit](auto handler) {
            limit.begin(
                [&] { channel_->async_receive(asio::bind_cancellation_slot(cancel.slot(), std::move(handler))); });
          },
          token);
      // A value is kept even when the deadline passed as it came: the
      // receive had taken it, so cancelling the receive changed nothing.
      if (!error) co_return take(std::move(item));
    }
  }

  boost::asio::awaitable<Received<T>> recv() { return recv_until(Clock::time_point::max()); }

 private:
  friend class BroadcastSender<T>;
  using Core = typename BroadcastSender<T>::Core;
  using Channel = typename BroadcastSender<T>::Channel;
  using Item = typename BroadcastSender<T>::Item;

  explicit BroadcastReceiver(std::shared_ptr<Core> core)
      : core_(std::move(core)),
        channel_(std::make_unique<Channel>(async::channel_home().get_executor(), core_->capacity())),
        next_(core_->attach(channel_.get())) {}

  // What `item` gives, in the order of sending: a value that comes after a
  // gap is held back, and the gap reported first.
  Received<T> take(Item item) {
    Received<T> out;
    if (!item.value) {
      out.status = Received<T>::Status::kClosed;
    } else if (item.number > next_) {
      out.status = Received<T>::Status::kLagged;
      out.missed = item.number - next_;
      next_ = item.number;
      held_ = std::move(item);
    } else {
      out.status = Received<T>::Status::kValue;
      out.value = std::move(item.value);
      next_ = item.number + 1;
    }
    return out;
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<Channel> channel_;
  std::uint64_t next_ = 0;    // the number of the next value due
  std::optional<Item> held_;  // the value after a gap just reported
};

}  // namespace tolvark::proxy::events
