#include "async/blocking_pool.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy::async {

namespace asio = boost::asio;

namespace {

asio::thread_pool& blocking_pool() {
  // Never destroyed: a task stuck in a name lookup must not hold up exit.
  static auto* pool = new asio::thread_pool(kBlockingPoolThreads);
  return *pool;
}

asio::awaitable<void> call(std::shared_ptr<std::function<void()>> task) {
  (*task)();
  co_return;
}

}  // namespace

asio::awaitable<void> run_blocking_task(std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  auto pool = blocking_pool().get_executor();
  // A task cannot be stopped halfway: the caller waits for it even when it
  // is cancelled, and the task's coroutine never sees the cancellation.
  auto run = asio::co_spawn(pool, call(std::move(shared)),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await std::move(run);
}

}  // namespace tolvark::proxy::async
