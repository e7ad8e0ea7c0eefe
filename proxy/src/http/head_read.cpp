/*
 * Finds a request head's end by scanning only new bytes for line feeds and counting lines as it
 * goes. read_head_bytes() uses a fresh HeadScan per call and rescans after each read. It reads at
 * most 16 KiB at a time until the head ends, its fields pass the limit, or the buffer reaches
 * kMaxHeaderBytes.
 */
#include "http/head_read.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/request_flow.h"

namespace tolvark::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";
// Most bytes one read of a head takes.
constexpr std::size_t kHeadReadBytes = 16 * 1024;

}  // namespace

HeadBytes HeadScan::scan(std::string_view buffered) {
  while (seen_ < buffered.size()) {
    const void* found = std::memchr(buffered.data() + seen_, '\n', buffered.size() - seen_);
    if (found == nullptr) {
      seen_ = buffered.size();
      break;
    }
    const std::size_t at = static_cast<const char*>(found) - buffered.data();
    seen_ = at + 1;
    ++lines_;
    // The blank line that ends the head is not a field.
    if (at + 1 >= kEndOfHead.size() && buffered.substr(at + 1 - kEndOfHead.size(), kEndOfHead.size()) == kEndOfHead) {
      return lines_ - 2 > kMaxHeaderFields ? HeadBytes::kTooManyFields : HeadBytes::kWhole;
    }
    // Refuses before any end arrives once the field lines so far, lines_ - 1, pass the limit.
    if (lines_ - 1 > kMaxHeaderFields) return HeadBytes::kTooManyFields;
  }
  return HeadBytes::kUnended;
}

asio::awaitable<beast::error_code> read_head_bytes(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   HeadBytes& held) {
  HeadScan scan;
  while (true) {
    std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
    held = scan.scan(buffered);
    if (held != HeadBytes::kUnended || buffered.size() >= kMaxHeaderBytes) co_return beast::error_code();
    const std::size_t room = std::min(kHeadReadBytes, kMaxHeaderBytes - buffered.size());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return ec;
  }
}

}  // namespace tolvark::proxy::http
