/*
 * Builds, in-process, the pieces tests need: a shared AppState wired as the program wires it, an
 * HTTP server on a free loopback port, and a capture of log lines. make_app_state makes a bounded
 * event queue and keeps only its sending half. It wraps a fresh pipeline in a LockedEngine and
 * puts the config and upstream settings behind snapshots. RouteServer binds its port before it
 * spawns the serve loop, so port() is valid as soon as construction ends. Two threads then run the
 * loop until the destructor stops them. LogCapture installs its hook on construction and removes
 * it on destruction.
 */
#include "app_state_fixture.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/log/log.h"
#include "http/server.h"
#include "tolvark/event_log_writer.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy::testing {

namespace asio = boost::asio;

std::shared_ptr<AppState> make_app_state(TolvarkConfig config, std::string events_path) {
  // event_rx is never stored, so the reading half is destroyed when this function returns.
  auto [event_tx, event_rx] = make_bounded_queue<ToolCallEvent>(kEventQueueCapacity);
  // The engine gets a clone made here, before `config` is moved into its snapshot further down, so
  // both start from the same settings.
  auto engine = std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(clone_config(config)));
  return std::make_shared<AppState>(AppState{
      .event_tx = std::move(event_tx),
      .events_path = std::move(events_path),
      .event_broadcast = events::BroadcastSender<ToolCallEvent>(kEventBroadcastCapacity),
      .events_emitted = std::make_shared<std::atomic<std::uint64_t>>(0),
      .started_at = std::chrono::steady_clock::now(),
      .config = std::make_shared<Snapshot<TolvarkConfig>>(std::make_shared<const TolvarkConfig>(std::move(config))),
      .upstream = std::make_shared<Snapshot<UpstreamSettings>>(
          std::make_shared<const UpstreamSettings>(initial_upstream_settings(std::nullopt, std::nullopt, false))),
      .sessions = std::make_shared<SessionEngines>(),
      .pipeline = std::move(engine),
  });
}

RouteServer::RouteServer(std::vector<http::Route> routes, http::ClientDeadlines deadlines,
                         std::size_t max_other_user_connections)
    : RouteServer(http::Router(std::move(routes)), deadlines, max_other_user_connections) {}

RouteServer::RouteServer(http::Router router, http::ClientDeadlines deadlines, std::size_t max_other_user_connections)
    : work_(asio::make_work_guard(io_)) {
  // Port 0 lets the OS choose a free port. Binding in the constructor means connections can queue
  // in the backlog before serve_http first accepts.
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  port_ = acceptor.local_endpoint().port();
  auto shared = std::make_shared<const http::Router>(std::move(router));
  // Binding the serve coroutine to stop_'s slot lets a terminal emit end the accept loop. The
  // detached token discards its result.
  asio::co_spawn(io_, http::serve_http(std::move(acceptor), shared, {}, deadlines, max_other_user_connections),
                 asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  // The work guard made in the initializer list keeps run() from returning while no handler is
  // pending.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// This returns before the cancellation happens, because the emit runs later on a server thread.
void RouteServer::stop_accepting() {
  // The signal belongs to the server's threads.
  asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
}

RouteServer::~RouteServer() {
  // Dropping the guard alone would let run() return only once every connection is done. stop()
  // makes both threads leave at once, and they are joined before io_ and the other members are
  // destroyed.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

LogCapture::LogCapture() {
  log::Options options;
  options.filter = *log::Filter::parse("debug");
  options.capture = [this](log::Level level, std::string_view, std::string_view message) {
    // The table is indexed by the integer value of `level`, so it relies on log::Level's
    // enumerators being in this order, starting at zero.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
    // The hook can run on any thread that logs, such as a RouteServer's, so appends and lines()
    // share this mutex.
    std::lock_guard held(mutex_);
    lines_.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(message));
  };
  log::install(std::move(options));
}

// This runs before mutex_ and lines_ are destroyed, so the hook, which holds `this`, is gone
// before they are.
LogCapture::~LogCapture() { log::uninstall(); }

// This gives a copy taken under the lock, so the caller can read it while logging goes on.
std::vector<std::string> LogCapture::lines() {
  std::lock_guard held(mutex_);
  return lines_;
}

}  // namespace tolvark::proxy::testing
