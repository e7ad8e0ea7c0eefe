// The two protocol sessions of the HTTP server. Internal to http/.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/client_deadlines.h"
#include "http/drain.h"
#include "http/hard_stop.h"
#include "http/router.h"

namespace tolvark::proxy::http {

// Serves HTTP/1.1 requests on `stream` until the connection ends. `buffer`
// holds bytes already read from it; the head of the first request is due at
// `head_due`, the rest as `deadlines` say. Once `drain` is told, no new
// request is read, and the one in hand is answered with `Connection: close`.
// Once `stop` is told, the connection ends at once.
boost::asio::awaitable<void> run_http1_session(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                               std::shared_ptr<const Router> router, ClientDeadlines deadlines,
                                               std::chrono::steady_clock::time_point head_due,
                                               std::shared_ptr<DrainWatch> drain, std::shared_ptr<HardStop> stop);

// Serves HTTP/2 on `stream` until the connection ends. `buffer` holds bytes
// already read from it, starting with the client's preface, which is due
// complete at `head_due`; the rest as `deadlines` say. Once `drain` is
// told, a GOAWAY names the last stream taken, the streams up to it are
// answered, and the connection closes when they are done. Once `stop` is
// told, the connection ends at once. Returns once the connection is closed.
boost::asio::awaitable<void> run_http2_session(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                               std::shared_ptr<const Router> router, ClientDeadlines deadlines,
                                               std::chrono::steady_clock::time_point head_due,
                                               std::shared_ptr<DrainWatch> drain, std::shared_ptr<HardStop> stop);

// Ends every read and write of `stream` now, both directions shut; the
// descriptor stays open until its owner closes it.
inline void close_at_once(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream.cancel();
}

}  // namespace tolvark::proxy::http
