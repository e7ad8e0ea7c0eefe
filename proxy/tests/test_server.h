// The HTTP server of the proxy on a free loopback port, with a route table
// of the test's own, for tests that look at the protocol sessions.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.h"

namespace tolvark::proxy::testing {

// Serves `routes` on two threads from construction until destruction.
class TestServer {
 public:
  explicit TestServer(std::vector<http::Route> routes);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace tolvark::proxy::testing
