#include "async/doorbell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy::async {

namespace asio = boost::asio;

struct Doorbell::Impl {
  // Capacity 1: a second ring while one is kept adds nothing.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{asio::system_executor(), 1};
};

Doorbell::Doorbell() : impl_(std::make_unique<Impl>()) {}
Doorbell::~Doorbell() = default;

void Doorbell::ring() { impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<bool> Doorbell::wait_until(Clock::time_point deadline) {
  if (impl_->channel.try_receive([](boost::system::error_code) {})) co_return true;
  if (deadline <= Clock::now()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0;
}

}  // namespace tolvark::proxy::async
