// Reading an HTTP/1.1 request body of declared length. Internal to http/.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tolvark::proxy::http {

// Room a body text is first given beyond what has arrived of it.
inline constexpr std::size_t kFirstBodyRoom = 16 * 1024;

// Reads a body of declared length `length` into `text` (replacing what it
// held): first what `buffer` already holds of it, then the rest from
// `stream`. The text grows with what arrives, each time to twice what it
// holds or by what waits in the socket, if more (by kFirstBodyRoom at least,
// to `length` at most), so a client that declares a large body and sends
// little of it costs little memory. Bytes in
// `buffer` beyond the body (the client's next request) stay there.
//
// Each read from `stream` waits at most `idle`; when that passes without a
// byte the stream is closed and the result is beast::error::timeout. Returns
// success once `length` bytes are in `text`, else the error that cut the
// body short (`text` then holds what came). `text` must outlive the
// coroutine.
boost::asio::awaitable<boost::beast::error_code> read_declared_body(boost::beast::tcp_stream& stream,
                                                                   boost::beast::flat_buffer& buffer,
                                                                   std::size_t length,
                                                                   std::chrono::milliseconds idle,
                                                                   std::string& text);

}  // namespace tolvark::proxy::http
