#include "engine_lock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/event_loops.h"

namespace tolvark::proxy {

namespace asio = boost::asio;

EngineLock::EngineLock() : channel_(async::channel_home().get_executor(), 1) {}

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
