// Waiting for a point in time inside a coroutine.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tolvark::proxy::async {

// Resumes the caller on its own executor once `deadline` has passed.
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace tolvark::proxy::async
