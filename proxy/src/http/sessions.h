// The two protocol sessions of the HTTP server. Internal to http/.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/router.h"

namespace tolvark::proxy::http {

// Serves HTTP/1.1 requests on `stream` until the connection ends. `buffer`
// holds bytes already read from it.
boost::asio::awaitable<void> run_http1_session(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                               std::shared_ptr<const Router> router);

// Serves HTTP/2 on `stream` until the connection ends. `buffer` holds bytes
// already read from it, starting with the client's preface.
boost::asio::awaitable<void> run_http2_session(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                               std::shared_ptr<const Router> router);

}  // namespace tolvark::proxy::http
