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
  bool long_line = false;
  auto check_line = [&long_line](std::uint64_t, std::string_view extensions, beast::error_code& ec) {
    if (extensions.size() + 3 > kMaxChunkLineBytes) {
      long_line = true;
      ec = bhttp::error::bad_chunk_extension;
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
