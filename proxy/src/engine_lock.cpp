#include "engine_lock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy {

namespace asio = boost::asio;

namespace {

// The home of the locks' channels. It never runs and is never destroyed: a
// lock may outlive every event loop, and a channel completes a waiter on the
// waiter's own executor, never on its home's.
asio::io_context& channel_home() {
  static auto* home = new asio::io_context(1);
  return *home;
}

}  // namespace

EngineLock::EngineLock() : channel_(channel_home().get_executor(), 1) {}

asio::awaitable<EngineLock::Guard> EngineLock::lock() {
  if (auto taken = try_lock()) co_return std::move(*taken);
  // Not bound to the caller's cancellation: unlock() hands the lock over to
  // the first waiter, which must then be there to take it.
  co_await channel_.async_send(boost::system::error_code(),
                               asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return Guard(this);
}

std::optional<EngineLock::Guard> EngineLock::try_lock() {
  if (!channel_.try_send(boost::system::error_code())) return std::nullopt;
  return Guard(this);
}

void EngineLock::unlock() {
  channel_.try_receive([](boost::system::error_code) {});
}

}  // namespace tolvark::proxy
