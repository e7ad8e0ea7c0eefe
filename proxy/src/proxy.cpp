#include "proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app_state.h"
#include "base/log/log.h"
#include "base/system/descriptor.h"
#include "base/system/descriptor_limit.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"
#include "base/text/utf8.h"
#include "connect.h"
#include "console/console_banner.h"
#include "http/in_flight.h"
#include "http/server.h"
#include "http/shutdown_cut.h"
#include "log_targets.h"
#include "peer_owner.h"
#include "quiet_release.h"
#include "routes.h"
#include "stop_signals.h"
#include "tolvark/args_hash.h"
#include "tolvark/config_reader.h"
#include "tolvark/event_log_writer.h"

namespace tolvark::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How often a shutdown looks whether the requests in hand have finished.
constexpr std::chrono::milliseconds kShutdownPoll{20};

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return acceptor;
}

std::uint16_t listening_port(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  return acceptor.local_endpoint(ec).port();
}

std::string address_of(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Runs the HTTP server until the process shuts down (the task is cancelled,
// which closes the listener); a failure before that is logged and ends only
// this task.
asio::awaitable<void> serve_http_api(tcp::acceptor listener, std::shared_ptr<const http::Router> router,
                                     async::ExecutorChooser choose) {
  Error failure = co_await http::serve_http(std::move(listener), std::move(router), std::move(choose));
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  log::error(log_targets::kProxy, "HTTP server error: {}", failure.message);
}

// Waits, looking every kShutdownPoll, until `done` holds or `limit` has
// passed.
template <class Done>
asio::awaitable<void> wait_until(Done done, std::chrono::milliseconds limit) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    tick.expires_after(kShutdownPoll);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The accept task of one listener, which shutdown cancels (closing the
// listener). Belongs to run_proxy's frame, on whose executor the task runs;
// the frame waits for the task to end before it goes.
struct ListenerTask {
  asio::cancellation_signal stop;
  bool running = false;

  void start(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    running = true;
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr) { running = false; }));
  }

  // Cancels the task and waits for it to end.
  asio::awaitable<void> close() {
    if (!running) co_return;
    stop.emit(asio::cancellation_type::terminal);
    // Cancelled, it ends within a turn or two of its event loop.
    co_await wait_until([this] { return !running; }, std::chrono::hours(1));
  }
};

// The counters of the shared engine that the console adds up, read under the
// engine's lock.
asio::awaitable<console::SavingsCounters> shared_engine_counters(std::shared_ptr<LockedEngine> engine) {
  auto locked = co_await engine->lock();
  telemetry::SavingsTotals totals = (*locked)->savings_totals();
  co_return console::SavingsCounters{totals.total_original_tokens, totals.total_compressed_tokens,
                                     totals.total_loop_savings};
}

// Starts the event-writer thread over `receiver`; the error carries the
// system's text when the thread cannot be started.
Result<bool> start_event_writer(BoundedReceiver<ToolCallEvent> receiver, const std::string& path) {
  try {
    std::thread(event_log_writer, std::move(receiver), path).detach();
  } catch (const std::system_error& e) {
    return Error{e.code().message()};
  }
  return true;
}

// The whole file at `path` as UTF-8 text; the error carries the system's text.
Result<std::string> read_text_file(const std::string& path) {
  system::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{system::error_text(errno)};
  std::string text;
  if (int error = system::read_to_end(fd.get(), text); error != 0) return Error{system::error_text(error)};
  if (!text::is_valid_utf8(text)) return Error{"stream did not contain valid UTF-8"};
  return text;
}

// BLAKE3 picks the code for this processor on its first hash and keeps the
// choice in a variable that nothing guards: one hash before the event loops
// start makes that choice once, on one thread.
void choose_hash_code() { loop_detection::compute_args_hash("", ""); }

asio::awaitable<void> run_proxy_into(ProxyOptions options, Result<bool>* outcome, std::shared_ptr<void>* keep_state,
                                     async::ExecutorChooser choose) {
  *outcome = co_await run_proxy(std::move(options), keep_state, std::move(choose));
}

}  // namespace

std::string choose_events_path(const char* home, const char* appdata) {
  namespace fs = std::filesystem;
  if (home != nullptr) return (fs::path(home) / ".tolvark" / "events.ndjson").string();
  if (appdata != nullptr) return (fs::path(appdata) / "Tolvark" / "events.ndjson").string();
  return "/tmp/tolvark-events.ndjson";
}

void create_parent_dirs(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(parent, ignored);
}

Result<TolvarkConfig> load_config(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    log::warn(log_targets::kProxy, "Config file not found at {}, using defaults", path);
    return TolvarkConfig{};
  }
  auto text = read_text_file(path);
  if (!text.ok()) return Error{fmt::format("Cannot read config file {}: {}", path, text.error())};
  auto config = parse_config_yaml(text.value());
  if (!config.ok()) return Error{fmt::format("Config file {}: {}", path, config.error())};
  return config;
}

asio::awaitable<Result<bool>> run_proxy(ProxyOptions options, std::shared_ptr<void>* keep_state,
                                        async::ExecutorChooser choose) {
  // Taken first, so that a Ctrl-C (or SIGTERM) during start-up is kept for
  // the wait below instead of killing the process half-way. main holds them
  // back until here; one sent before is delivered now and kept likewise.
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set interrupt(executor, SIGINT, SIGTERM);
  release_stop_signals();
  ListenerTask http_task;
  ListenerTask connect_task;
  log::install(log::options_from_env());
  if (options.shadow) {
    log::info(log_targets::kProxy, "[SHADOW] Shadow (ghost) mode enabled — will not block any calls");
  }
  log::info(log_targets::kProxy, "Tolvark proxy starting — config: {}, port: {}", options.config_path,
            options.http_port);
  auto config = load_config(options.config_path);
  if (!config.ok()) co_return Error{config.error()};

  std::string events_path = choose_events_path(std::getenv("HOME"), std::getenv("APPDATA"));
  create_parent_dirs(events_path);
  auto [event_tx, event_rx] = make_bounded_queue<ToolCallEvent>(kEventQueueCapacity);
  auto writer = start_event_writer(std::move(event_rx), events_path);
  if (!writer.ok()) co_return Error{writer.error()};

  auto shared_engine =
      std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(clone_config(config.value())));
  auto state = std::make_shared<AppState>(AppState{
      .event_tx = std::move(event_tx),
      .events_path = std::move(events_path),
      .event_broadcast = events::BroadcastSender<ToolCallEvent>(kEventBroadcastCapacity),
      .events_emitted = std::make_shared<std::atomic<std::uint64_t>>(0),
      .started_at = std::chrono::steady_clock::now(),
      .config = std::make_shared<Snapshot<TolvarkConfig>>(
          std::make_shared<const TolvarkConfig>(std::move(config.value()))),
      .upstream = std::make_shared<Snapshot<UpstreamSettings>>(std::make_shared<const UpstreamSettings>(
          initial_upstream_settings(options.api_key, options.upstream_url, options.shadow))),
      .sessions = std::make_shared<SessionEngines>(),
      .pipeline = std::move(shared_engine),
  });
  if (keep_state != nullptr) *keep_state = state;
  auto router = std::make_shared<const http::Router>(proxy_routes(state));

  console::CounterReader counters = [engine = state->pipeline] { return shared_engine_counters(engine); };
  asio::co_spawn(executor,
                 console::run_console_banner(state->event_broadcast.subscribe(), std::move(counters),
                                             console::ConsoleWriter(STDOUT_FILENO), console::call_view),
                 asio::detached);
  asio::co_spawn(executor, release_when_quiet(release_freed_pages, kQuietTick), asio::detached);

  auto http_listener = bind_loopback(executor, options.http_port);
  if (!http_listener.ok()) co_return Error{http_listener.error()};
  // Every peer is checked against the owner lookup: when it cannot work
  // here, say so now rather than refuse everyone.
  auto lookup = verify_owner_lookup(listening_port(http_listener.value()));
  if (!lookup.ok()) co_return Error{lookup.error()};
  log::info(log_targets::kProxy, "HTTP API server listening on {}", address_of(http_listener.value()));
  http_task.start(executor, serve_http_api(std::move(http_listener.value()), router, choose));

  if (options.connect_port != 0) {
    auto connect_listener = bind_loopback(executor, options.connect_port);
    if (!connect_listener.ok()) {
      co_await http_task.close();
      co_return Error{connect_listener.error()};
    }
    log::info(log_targets::kProxy,
              "CONNECT proxy listening on {} — set HTTPS_PROXY=http://127.0.0.1:{} to route any agent through Tolvark",
              address_of(connect_listener.value()), options.connect_port);
    connect_task.start(executor, accept_connect_loop(std::move(connect_listener.value()), choose));
  } else {
    log::info(log_targets::kProxy, "CONNECT proxy disabled (--no-connect)");
  }

  co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
  // Every step below counts from here, so that the process is gone within
  // the grace period whatever its peers do.
  const auto signalled = std::chrono::steady_clock::now();
  auto left_until = [signalled](std::chrono::milliseconds point) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(signalled + point - std::chrono::steady_clock::now());
  };
  log::info(log_targets::kProxy, "Shutting down...");
  // No new connections; the requests in hand get up to the grace period.
  co_await http_task.close();
  co_await connect_task.close();
  auto none_in_hand = [] { return http::requests_in_flight() == 0; };
  co_await wait_until(none_in_hand, left_until(kShutdownGrace - kShutdownAnswerTime));
  if (http::requests_in_flight() != 0) {
    log::info(log_targets::kProxy, "Grace period over: cutting short the requests in hand");
    http::cut_requests_in_hand();
    co_await wait_until(none_in_hand, left_until(kShutdownGrace - kShutdownExitTime));
  }
  co_return true;
}

Result<bool> run_proxy_on_runtime(const ProxyOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed output or peer is an error value, not a death
  system::raise_open_file_limit();
  // Destroyed after the runtime. The tasks the runtime abandons (open
  // connections, event streams, the console) are torn down with it in no
  // useful order; were one of them the last holder of the state, dropping it
  // would wake the others' event subscriptions halfway through that.
  std::shared_ptr<void> state;
  choose_hash_code();
  async::EventLoops runtime(std::thread::hardware_concurrency());
  Result<bool> outcome = Error{"the proxy stopped unexpectedly"};
  asio::co_spawn(runtime.first(), run_proxy_into(options, &outcome, &state, runtime.chooser()),
                 [&](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome = Error{e.what()};
                     }
                   }
                   runtime.stop();
                 });
  runtime.run();
  return outcome;
}

}  // namespace tolvark::proxy
