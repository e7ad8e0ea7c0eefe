// An application state built in-process as the program builds it, and an
// HTTP server over a route table on a free loopback port, for tests that
// drive the engines directly and read them through the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app_state.h"
#include "http/client_deadlines.h"
#include "http/other_users.h"
#include "http/router.h"
#include "tolvark/config.h"

namespace tolvark::proxy::testing {

// A state with `config`, the default upstream settings, an events queue
// whose reader is gone (events offered to it are dropped) and `events_path`.
std::shared_ptr<AppState> make_app_state(TolvarkConfig config = {}, std::string events_path = "");

// The HTTP server over `routes`, served by two threads until dropped.
class RouteServer {
 public:
  explicit RouteServer(std::vector<http::Route> routes, http::ClientDeadlines deadlines = {},
                       std::size_t max_other_user_connections = http::kMaxOtherUserConnections);
  explicit RouteServer(http::Router router, http::ClientDeadlines deadlines = {},
                       std::size_t max_other_user_connections = http::kMaxOtherUserConnections);
  ~RouteServer();
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;
  std::uint16_t port() const { return port_; }
  // Stops accepting, as a shutdown does: the open connections drain.
  void stop_accepting();

 private:
  boost::asio::io_context io_;
  boost::asio::cancellation_signal stop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// Keeps the log lines written while it lives (every level from debug up), each
// as its level in capitals, a space and the message. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `task` to completion on a fresh single-threaded runtime and gives its
// result; an exception it throws is rethrown.
template <class T>
T run_to_completion(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tolvark::proxy::testing
