#include "async/blocking_pool.h"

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

}  // namespace

asio::awaitable<void> run_blocking_task(std::function<void()> task) {
  co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [task = std::move(task)]() -> asio::awaitable<void> {
        task();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace tolvark::proxy::async
