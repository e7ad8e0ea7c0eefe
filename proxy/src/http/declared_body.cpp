/*
 * Fills a request body's text from the read buffer first, then from the socket, growing the text
 * by body_room() only when it is full so that each read lands in its free tail.
 */
#include "http/declared_body.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy::http {

namespace asio = boost::asio;

std::size_t body_room(std::size_t length, std::size_t filled, std::size_t waiting) {
  const std::size_t arrived = filled + std::max(waiting, kFirstBodyRoom);
  // With length 1,000,000, filled 0 and waiting 0 give room 16,384; filled 16,384 gives 32,768;
  // once arrival reaches 250,000 the text takes all 1,000,000.
  if (arrived >= length / kWholeBodyShare) return length;
  // Doubling stops at the quarter: a text that filled beyond it would be
  // moved once more, after the quarter came.
  return std::min(std::max(2 * filled, arrived), length / kWholeBodyShare);
}

asio::awaitable<boost::beast::error_code> read_declared_body(boost::beast::tcp_stream& stream,
                                                            boost::beast::flat_buffer& buffer, std::size_t length,
                                                            std::chrono::milliseconds idle, std::string& text) {
  std::size_t filled = std::min(length, buffer.size());
  text.assign(static_cast<const char*>(buffer.data().data()), filled);
  buffer.consume(filled);
  while (filled < length) {
    if (filled == text.size()) {
      // Bytes that wait in the socket have arrived too.
      boost::system::error_code ignored;
      std::size_t waiting = stream.socket().available(ignored);
      text.resize(body_room(length, filled, waiting));
    }
    stream.expires_after(idle);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(text.data() + filled, text.size() - filled),
                                                   asio::as_tuple(asio::use_awaitable));
    // The bytes of a failed read still count, so text keeps them through the trim below.
    filled += n;
    if (ec) {
      // Drops the room no read reached, so text holds only what came.
      text.resize(filled);
      co_return ec;
    }
  }
  co_return boost::beast::error_code{};
}

}  // namespace tolvark::proxy::http
