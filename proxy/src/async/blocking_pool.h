// Runs blocking work (file reads, name lookups) off the runtime's worker
// threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tolvark::proxy::async {

// Number of threads of the process-wide blocking pool.
inline constexpr int kBlockingPoolThreads = 16;

// Runs `task` on a thread of the process-wide blocking pool (started on first
// use, never stopped) and resumes the caller on its own executor when it has
// finished. An exception thrown by `task` is rethrown to the caller.
boost::asio::awaitable<void> run_blocking_task(std::function<void()> task);

// As run_blocking_task, giving the task's result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F task) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_task(std::move(task));
  } else {
    // Shared by value: the task must not reach into this coroutine's frame.
    auto result = std::make_shared<std::optional<R>>();
    std::function<void()> job = [result, task = std::move(task)]() mutable { result->emplace(task()); };
    co_await run_blocking_task(std::move(job));
    co_return std::move(**result);
  }
}

}  // namespace tolvark::proxy::async
