/*
 * Starts the proxy's HTTP server on a loopback port the system picks, with the given routes in one
 * shared router. Its loop runs on two threads from construction until destruction.
 */
#include "test_server.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace tolvark::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

TestServer::TestServer(std::vector<http::Route> routes) : work_(asio::make_work_guard(io_)) {
  tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  port_ = acceptor.local_endpoint().port();
  auto router = std::make_shared<const http::Router>(std::move(routes));
  asio::co_spawn(io_, http::serve_http(std::move(acceptor), router), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  work_.reset();
  // Stopping the loop ends run() on both threads even while the server still waits for
  // connections.
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace tolvark::proxy::testing
