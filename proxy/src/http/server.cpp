#include "http/server.h"

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/object.hpp>

#include "base/log/log.h"
#include "http/drain.h"
#include "http/sessions.h"
#include "log_targets.h"
#include "peer_owner.h"

namespace tolvark::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Room for the first read of a connection: enough for the head and body of a
// typical chat request, so that it arrives in one read.
constexpr std::size_t kFirstReadBytes = 64 * 1024;

constexpr std::string_view kOtherUser = "This proxy serves only the user who started it";

// What a connection of another user gets for each of its requests: 403, and
// the end of the connection (HTTP/1.1).
std::shared_ptr<const Router> refusing_router() {
  static const auto router = [] {
    boost::json::object body;
    body["error"] = kOtherUser;
    return std::make_shared<const Router>(Router::refusing_every_request(json_response(403, body)));
  }();
  return router;
}

// Looks up who the peer is, once for the connection, and serves it: reads
// until the bytes seen either start with the HTTP/2 preface or cannot. A
// connection of ours that sends nothing is idle; from its first byte on, its
// first request head (or the preface) is due within the head deadline.
// Another user's connection gets no idle time: its head is due within the
// head deadline from the start. A drain before the protocol is known closes
// the connection: it has taken nothing.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ClientDeadlines deadlines, std::shared_ptr<ConnectionDrain> drain) {
  const bool refused = !is_served_peer(socket);
  if (refused) {
    log::debug(log_targets::kHttp, "a connection of another user is refused");
    router = refusing_router();
  }
  auto watch = std::make_shared<DrainWatch>();
  auto registered = drain->enter(socket.get_executor(), [watch] { watch->begin(); });
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool http2 = false;
  std::optional<std::chrono::steady_clock::time_point> head_due;
  {
    DrainReaction reaction(*watch, [&stream] { stream.cancel(); });
    if (refused) head_due = std::chrono::steady_clock::now() + deadlines.head;
    if (head_due) {
      stream.expires_at(*head_due);
    } else {
      stream.expires_after(deadlines.idle);
    }
    while (!watch->draining) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t n = std::min(seen.size(), kHttp2Preface.size());
      if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
      if (n == kHttp2Preface.size()) {
        http2 = true;
        break;
      }
      auto [ec, read] =
          co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(read);
      if (!head_due) {
        head_due = std::chrono::steady_clock::now() + deadlines.head;
        stream.expires_at(*head_due);
      }
    }
  }
  if (watch->draining) co_return;
  if (http2) {
    co_await run_http2_session(std::move(stream), std::move(buffer), std::move(router), deadlines, *head_due, watch);
  } else {
    co_await run_http1_session(std::move(stream), std::move(buffer), std::move(router), deadlines, *head_due, watch);
  }
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::connection_aborted || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::interrupted || ec == errc::protocol_error || ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<Error> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                  async::ExecutorChooser choose, ClientDeadlines deadlines) {
  auto drain = std::make_shared<ConnectionDrain>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  while (true) {
    if (cancelled()) {
      // The server shuts down: the connections it has finish what they took.
      drain->start();
      co_return Error{"the server was stopped"};
    }
    asio::any_io_executor executor = choose ? choose() : asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (cancelled()) continue;
      if (!is_transient_accept_error(ec)) co_return Error{ec.message()};
      log::debug(log_targets::kHttp, "accept failed: {}", ec.message());
      if (ec != asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(executor, serve_connection(std::move(socket), router, deadlines, drain),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log::debug(log_targets::kHttp, "connection ended by an error: {}", e.what());
                     }
                   });
  }
}

}  // namespace tolvark::proxy::http
