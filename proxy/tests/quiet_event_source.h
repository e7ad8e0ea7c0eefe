// An event source for tests of the HTTP server that never has an event and
// never ends, as a quiet live feed: each step waits for its deadline and asks
// for a keep-alive comment.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.h"

namespace tolvark::proxy::testing {

struct QuietEventSource : http::EventSource {
  boost::asio::awaitable<http::StreamStep> next(std::chrono::steady_clock::time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return http::StreamStep{http::StreamStep::Kind::kIdle, ""};
  }
  bool endless() const override { return true; }
};

}  // namespace tolvark::proxy::testing
