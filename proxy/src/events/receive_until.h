// A receive from an Asio channel that gives up at a deadline, or when the
// runtime it waits on shuts down, and never loses a message on the way.
#pragma once

#include <chrono>
#include <memory>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolvark::proxy::events {

// The limit of one wait: cancels the operation bound to slot() when the
// deadline passes or when the runtime of `executor` shuts down, whichever
// comes first, and never once the limit is destroyed. A wait in a channel
// that outlives the runtime would otherwise keep its coroutine, and all that
// the coroutine holds, for ever. Used by one coroutine.
class WaitLimit {
 public:
  WaitLimit(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline);
  ~WaitLimit();
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

  // The slot to bind the limited operation to.
  boost::asio::cancellation_slot slot();
  // Starts the clock. Called right after the operation has begun, so that
  // the deadline never passes before there is something to cancel.
  void start();

 private:
  class Canceller;
  class RuntimeWaits;

  std::shared_ptr<Canceller> canceller_;
  RuntimeWaits& waits_;
  boost::asio::steady_timer timer_;
};

// Receives one `Message` from `channel` (a channel of
// void(error_code, Message)) and resumes on the caller's executor. The error
// is empty when a message came, even one that came just as the deadline
// passed: a message taken from the channel is never dropped. Otherwise it
// tells why nothing came (cancelled at the deadline or at the runtime's end,
// or the channel's own error). `channel` must outlive the wait.
template <class Message, class Channel>
boost::asio::awaitable<std::tuple<boost::system::error_code, Message>> receive_until(
    Channel& channel, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  WaitLimit limit(co_await asio::this_coro::executor, deadline);
  auto token = asio::as_tuple(asio::use_awaitable);
  co_return co_await asio::async_initiate<decltype(token), void(boost::system::error_code, Message)>(
      [&channel, &limit](auto handler) {
        channel.async_receive(asio::bind_cancellation_slot(limit.slot(), std::move(handler)));
        limit.start();
      },
      token);
}

}  // namespace tolvark::proxy::events
