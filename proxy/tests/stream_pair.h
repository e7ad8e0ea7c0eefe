// A connected pair of sockets on 127.0.0.1 for tests of the HTTP server's
// body readers: the server end as a Beast stream with its read buffer, and
// the client end. One thread: the test drives `io`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "socket_send.h"

namespace tolvark::proxy::testing {

struct StreamPair {
  boost::asio::io_context io;
  std::optional<boost::beast::tcp_stream> server;
  boost::asio::ip::tcp::socket client{io};
  boost::beast::flat_buffer buffer;

  // A `receive_buffer` other than 0 is the server end's receive buffer (set
  // on the listener, so that the connection starts with it): the smaller
  // it is, the more pieces a large send arrives in.
  explicit StreamPair(int receive_buffer = 0) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint loopback{asio::ip::address_v4::loopback(), 0};
    asio::ip::tcp::acceptor acceptor(io, loopback.protocol());
    if (receive_buffer != 0) acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    acceptor.bind(loopback);
    acceptor.listen();
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
  }

  // Puts `bytes` in the read buffer, as if the head read had taken them
  // along.
  void preload(const std::string& bytes) {
    auto room = buffer.prepare(bytes.size());
    boost::asio::buffer_copy(room, boost::asio::buffer(bytes));
    buffer.commit(bytes.size());
  }

  // Sends `bytes` from the client and runs `io` until the server's reader
  // has taken in all of them, or `ended` holds (the read is over). All of
  // them are taken once the client's system has handed every byte to the
  // server's receive queue and that queue is empty: then the read that
  // emptied it has its completion queued, which one more poll runs.
  template <class Ended>
  void send(const std::string& bytes, Ended ended) {
    bool written = false;
    boost::asio::async_write(client, boost::asio::buffer(bytes),
                             [&](boost::system::error_code, std::size_t) { written = true; });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < limit) {
      if (io.stopped()) io.restart();
      if (written && tolvark::testing::unacknowledged_bytes(client.native_handle()) == 0 &&
          server->socket().available() == 0) {
        io.poll();
        return;
      }
      io.run_for(std::chrono::milliseconds(5));
    }
  }

  // Runs `io` until `ended` holds, for 10 s at most.
  template <class Ended>
  void run_until(Ended ended) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < limit) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
};

}  // namespace tolvark::proxy::testing
