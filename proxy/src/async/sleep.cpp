/*
 * Sleeps a coroutine on a steady_timer bound to its own executor; as_tuple turns a cancelled or
 * failed wait into a plain return instead of an exception.
 */
#include "async/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy::async {

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tolvark::proxy::async
