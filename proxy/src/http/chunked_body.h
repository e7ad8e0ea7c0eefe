// Reading an HTTP/1.1 request body in chunked framing. Internal to http/.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/result.h"
#include "http/head_read.h"
#include "http/request_flow.h"

namespace tolvark::proxy::http {

// Longest chunk-size line, its extensions and CRLF included.
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
// Longest trailer section (what follows the last chunk's line, up to and
// including the blank line that ends the body): as long as a head may be.
inline constexpr std::size_t kMaxTrailerBytes = kMaxHeaderBytes;
// Most bytes one read of a chunked body takes.
inline constexpr std::size_t kChunkedReadBytes = 16 * 1024;

// How many more bytes may be read behind `pending`, the bytes a chunked
// body's parser has left unparsed because it needs more: a chunk-size line
// still coming (perhaps after the CRLF that ends the previous chunk's data),
// or the last chunk's line and the trailer section so far. At most
// kChunkedReadBytes; in the trailers, no more than they may still grow. An
// error naming the bound when `pending` is beyond it already: a line of
// kMaxChunkLineBytes or more with its end still to come, a whole line longer
// than that, or trailers of kMaxTrailerBytes or more with their end still to
// come.
Result<std::size_t> chunk_framing_room(std::string_view pending);

// Reads the chunked body of the request whose head `parser` has read, from
// what `buffer` holds and then from `stream`, each read waiting at most
// `idle`. The body is kTooLarge past kMaxJsonBody; a chunk-size line or a
// trailer section beyond its bound, trailers of more than kMaxHeaderFields
// fields, broken framing, a timeout or the end of the connection make it
// kFailed with the reason. `buffer` never holds more than the framing's
// bounds plus one read of kChunkedReadBytes; what it holds behind the body
// (the client's next request) stays there.
boost::asio::awaitable<BodyRead> read_chunked_body(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser, std::chrono::milliseconds idle);

}  // namespace tolvark::proxy::http
