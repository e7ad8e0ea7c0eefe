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

// Once this share of a declared body has arrived (1 / kWholeBodyShare), its
// text is given the whole declared length at once.
inline constexpr std::size_t kWholeBodyShare = 4;

// The size a body text of declared length `length` grows to when its
// `filled` bytes fill it and `waiting` more wait in the socket: the whole
// `length` once what has arrived, counted as at least kFirstBodyRoom, makes
// 1 / kWholeBodyShare of it; else twice `filled`, or what has arrived if
// more, but no more than that share. So a body is moved to a larger text
// only while its first quarter comes (small moves: the last one of a quarter
// of the body), never after, and a client that declares a large body and
// sends little of it costs at most kWholeBodyShare times what it sent
// (kFirstBodyRoom at least).
std::size_t body_room(std::size_t length, std::size_t filled, std::size_t waiting);

// Reads a body of declared length `length` into `text` (replacing what it
// held): first what `buffer` already holds of it, then the rest from
// `stream`. The text grows with what arrives, as body_room() says. Bytes in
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
