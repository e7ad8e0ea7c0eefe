// Reading the bytes of an HTTP/1.1 request head before they are parsed.
// Internal to http/.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tolvark::proxy::http {

// Most header fields a request head may have. Each parsed field costs the
// parser and the request a node and copies of its own, whatever its length,
// so that a head of many short lines would cost far more than its bytes.
inline constexpr std::size_t kMaxHeaderFields = 256;

// What the read buffer holds once read_head_bytes() has returned.
enum class HeadBytes {
  kWhole,           // a head through its blank line, for the parser
  kTooManyFields,   // a head with more than kMaxHeaderFields fields so far
  kUnended,         // no end of a head yet
};

// Where a head's end is, and how many field lines come before it, in the
// bytes at the start of a read buffer, looked at as they arrive: each byte is
// looked at once.
class HeadScan {
 public:
  // Looks at the bytes of `buffered` past those already seen (`buffered`
  // holds the same bytes as before at its start). kUnended while the
  // head has not ended nor gone beyond a bound: then more bytes are needed
  // unless `buffered` holds kMaxHeaderBytes or more.
  HeadBytes scan(std::string_view buffered);

 private:
  std::size_t seen_ = 0;
  std::size_t lines_ = 0;  // line feeds seen: the request line's, then fields'
};

// Reads from `stream` into `buffer` until the bytes at its start are a whole
// request head, more than kMaxHeaderFields fields of one, or
// kMaxHeaderBytes with no end of a head among them. What the buffer held
// first counts. Reads never take the buffer past kMaxHeaderBytes. A read
// error (the stream's timeout, a cancel, the end of the connection) is
// returned as it is.
boost::asio::awaitable<boost::beast::error_code> read_head_bytes(boost::beast::tcp_stream& stream,
                                                                 boost::beast::flat_buffer& buffer,
                                                                 HeadBytes& held);

}  // namespace tolvark::proxy::http
