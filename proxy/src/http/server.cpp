#include "http/server.h"

#include <fcntl.h>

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
#include "base/system/descriptor.h"
#include "http/drain.h"
#include "http/hard_stop.h"
#include "http/other_users.h"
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

// How long the accept loop waits after shedding a connection for a
// descriptor.
constexpr std::chrono::milliseconds kShedPause{10};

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

// Serves one connection: reads until the bytes seen either start with the
// HTTP/2 preface or cannot. A connection of ours that sends nothing is idle;
// from its first byte on, its first request head (or the preface) is due
// within the head deadline. Another user's connection (`router` refuses it)
// gets no idle time, and ends at `life_ends` whatever it is doing. A drain
// before the protocol is known closes the connection: it has taken nothing.
// `registered` is held until the connection is closed.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ClientDeadlines deadlines, std::shared_ptr<ConnectionDrain> drain,
                                       std::shared_ptr<HardStop> stop,
                                       std::optional<std::chrono::steady_clock::time_point> life_ends,
                                       [[maybe_unused]] std::shared_ptr<void> registered) {
  auto watch = std::make_shared<DrainWatch>();
  auto entered = drain->enter(socket.get_executor(), [watch] { watch->begin(); });
  asio::steady_timer life(socket.get_executor());
  if (life_ends) {
    life.expires_at(*life_ends);
    life.async_wait([stop](boost::system::error_code ec) {
      if (!ec) stop->begin();
    });
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool http2 = false;
  std::optional<std::chrono::steady_clock::time_point> head_due;
  {
    DrainReaction reaction(*watch, [&stream] { stream.cancel(); });
    HardStopReaction stopping(*stop, [&stream] { close_at_once(stream); });
    if (life_ends) head_due = std::chrono::steady_clock::now() + deadlines.head;
    if (head_due) {
      stream.expires_at(*head_due);
    } else {
      stream.expires_after(deadlines.idle);
    }
    while (!watch->draining && !stop->stopped) {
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
  if (watch->draining || stop->stopped) co_return;
  if (http2) {
    co_await run_http2_session(std::move(stream), std::move(buffer), std::move(router), deadlines, *head_due, watch,
                               stop);
  } else {
    co_await run_http1_session(std::move(stream), std::move(buffer), std::move(router), deadlines, *head_due, watch,
                               stop);
  }
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::connection_aborted || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::interrupted || ec == errc::protocol_error || ec == asio::error::connection_reset;
}

bool is_out_of_descriptors(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system;
}

// One descriptor kept open for the moment the process has no other: then
// it is closed, the connection waiting at the head of the backlog taken
// with it and closed at once, and the reserve opened again. A connect that
// is closed can be tried again; one left in the backlog waits on nothing.
class DescriptorReserve {
 public:
  DescriptorReserve() { hold(); }

  // Takes the connection waiting on `acceptor`, if any, and closes it.
  void refuse_pending(tcp::acceptor& acceptor) {
    reserve_ = system::Descriptor();
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    tcp::socket pending = acceptor.accept(ec);
    if (!ec) pending.close(ec);
    hold();
  }

  bool held() const { return reserve_.get() >= 0; }

  // Opens the reserve unless it is held; true when it is held then.
  bool hold() {
    if (!held()) reserve_ = system::Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return held();
  }

  // Runs `use` with the reserve's descriptor free, and takes it back.
  template <class Use>
  auto lend(Use use) {
    reserve_ = system::Descriptor();
    auto result = use();
    hold();
    return result;
  }

 private:
  system::Descriptor reserve_;
};

void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::debug(log_targets::kHttp, "connection ended by an error: {}", e.what());
  }
}

}  // namespace

asio::awaitable<Error> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                  async::ExecutorChooser choose, ClientDeadlines deadlines,
                                  std::size_t max_other_user_connections) {
  auto drain = std::make_shared<ConnectionDrain>();
  auto others = std::make_shared<OtherUserConnections>(max_other_user_connections);
  DescriptorReserve reserve;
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
      if (is_out_of_descriptors(ec)) {
        // The newest connection of another user goes, or else the one
        // waiting: the owner's next connect is not left in the backlog.
        if (others->end_newest()) {
          // Its descriptor is freed on its own executor: a moment to let
          // it go, rather than shed the next one at once.
          asio::steady_timer pause(acceptor.get_executor(), kShedPause);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        // A reserve lost to another open comes back once one is free.
        if (reserve.hold()) {
          reserve.refuse_pending(acceptor);
          continue;
        }
      }
      if (ec != asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    auto accepted = std::chrono::steady_clock::now();
    socket.set_option(tcp::no_delay(true), ec);
    auto stop = std::make_shared<HardStop>();
    // Asking who the peer is takes a descriptor of its own: out of them,
    // the reserve's.
    Result<bool> served = check_served_peer(socket);
    if (!served.ok() && reserve.held()) served = reserve.lend([&socket] { return check_served_peer(socket); });
    if (served.ok() && served.value()) {
      asio::co_spawn(executor, serve_connection(std::move(socket), router, deadlines, drain, stop, std::nullopt, {}),
                     log_failure);
      continue;
    }
    // Another user: refused, for a short life, and only so many at once.
    auto registered = others->enter(executor, [stop] { stop->begin(); });
    if (!registered) {
      log::debug(log_targets::kHttp, "a connection of another user is closed: {} are open",
                 max_other_user_connections);
      socket.close(ec);
      continue;
    }
    log::debug(log_targets::kHttp, "a connection of another user is refused");
    asio::co_spawn(executor,
                   serve_connection(std::move(socket), refusing_router(), deadlines, drain, stop,
                                    accepted + deadlines.other_user_life, std::move(registered)),
                   log_failure);
  }
}

}  // namespace tolvark::proxy::http
