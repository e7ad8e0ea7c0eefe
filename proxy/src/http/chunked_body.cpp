#include "http/chunked_body.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace tolvark::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

std::string line_too_long() { return fmt::format("chunk-size line longer than {} bytes", kMaxChunkLineBytes); }

std::string trailers_too_long() { return fmt::format("trailer section longer than {} bytes", kMaxTrailerBytes); }

std::string too_many_trailer_fields() {
  return fmt::format("trailer section with more than {} fields", kMaxHeaderFields);
}

// True when the trailer section that starts at `trailers` has more than
// `limit` fields. The section must end (with a blank line) in the memory
// `trailers` points into, as it does once the parser has found its end.
bool more_trailer_fields_than(const char* trailers, std::size_t limit) {
  const char* line = trailers;
  for (std::size_t fields = 0;; ++fields) {
    if (line[0] == '\r' && line[1] == '\n') return false;
    if (fields == limit) return true;
    while (*line++ != '\n') {
    }
  }
}

}  // namespace

Result<std::size_t> chunk_framing_room(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const std::size_t eol = pending.find('\n');
  if (eol == std::string_view::npos) {
    if (pending.size() >= kMaxChunkLineBytes) return Error{line_too_long()};
    return kChunkedReadBytes;
  }
  // A whole line the parser did not take: the last chunk's, which it takes
  // together with the trailers once they have ended.
  if (eol + 1 > kMaxChunkLineBytes) return Error{line_too_long()};
  const std::size_t trailers = pending.size() - (eol + 1);
  if (trailers >= kMaxTrailerBytes) return Error{trailers_too_long()};
  return std::min(kChunkedReadBytes, kMaxTrailerBytes - trailers);
}

asio::awaitable<BodyRead> read_chunked_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            bhttp::request_parser<bhttp::string_body>& parser,
                                            std::chrono::milliseconds idle) {
  BodyRead body;
  auto fail = [&body](std::string error) {
    body.outcome = BodyRead::Outcome::kFailed;
    body.error = std::move(error);
    return std::move(body);
  };
  // A whole chunk-size line that came in one read reaches the parser at
  // once: its length is checked here. The parser gives the extensions; with
  // the CRLF and at least one digit they must fit.
  // The parser reports the last chunk once the trailer section behind it
  // has ended, and parses its fields next: they are counted first, each
  // parsed field costing far more than its bytes. The extensions lie in the
  // parser's input, right before the CRLF that ends the line.
  bool long_line = false;
  bool many_trailers = false;
  auto check_line = [&](std::uint64_t size, std::string_view extensions, beast::error_code& ec) {
    if (extensions.size() + 3 > kMaxChunkLineBytes) {
      long_line = true;
      ec = bhttp::error::bad_chunk_extension;
    } else if (size == 0 && more_trailer_fields_than(extensions.data() + extensions.size() + 2, kMaxHeaderFields)) {
      many_trailers = true;
      ec = bhttp::error::bad_field;
    }
  };
  parser.on_chunk_header(check_line);
  parser.body_limit(kMaxJsonBody);
  parser.eager(true);
  while (true) {
    beast::error_code ec;
    while (buffer.size() != 0 && !parser.is_done()) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec || used == 0) break;
    }
    if (long_line) co_return fail(line_too_long());
    if (many_trailers) co_return fail(too_many_trailer_fields());
    if (ec == bhttp::error::body_limit) {
      body.outcome = BodyRead::Outcome::kTooLarge;
      co_return body;
    }
    if (ec && ec != bhttp::error::need_more) co_return fail(ec.message());
    if (parser.is_done()) break;
    // What the parser left is framing it cannot take yet: the buffer holds
    // no more of it than its bounds, and one read beside.
    std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    Result<std::size_t> room = chunk_framing_room(pending);
    if (!room.ok()) co_return fail(room.error());
    stream.expires_after(idle);
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(*room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (read_ec == asio::error::eof) co_return fail(beast::error_code(bhttp::error::partial_message).message());
    if (read_ec) co_return fail(read_ec.message());
  }
  body.text = std::move(parser.get().body());
  co_return body;
}

}  // namespace tolvark::proxy::http
