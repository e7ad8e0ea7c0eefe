// The real tolvark-proxy program: start-up, flags, listeners and shutdown.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http_client.h"
#include "proxy_process.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

// A configuration file that does not parse.
const char* kBrokenConfig = "loop_detection: [unclosed\n";

TEST(ProxyProgram, StartsWithDefaultsWhenTheConfigFileIsMissingAndStopsOnCtrlC) {
  TempDir dir;
  ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
  ASSERT_TRUE(proxy.wait_for_out("CONNECT proxy disabled (--no-connect)")) << proxy.out() << proxy.err();
  std::string out = proxy.out();
  EXPECT_NE(out.find("INFO tolvark_proxy: Tolvark proxy starting — config: tolvark.yaml, port: 0"), std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN tolvark_proxy: Config file not found at tolvark.yaml, using defaults"), std::string::npos);
  EXPECT_NE(out.find("CONNECT proxy disabled (--no-connect)"), std::string::npos);
  EXPECT_EQ(out.find("[SHADOW]"), std::string::npos);

  std::uint16_t port = proxy.http_port();
  ASSERT_NE(port, 0);
  auto missing = send_raw(port, get_request("/no/such/route"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  auto foreign = send_raw(port, "GET /health HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 421);
  EXPECT_EQ(foreign.body, "");

  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
  EXPECT_NE(proxy.out().find("Shutting down..."), std::string::npos);
}

TEST(ProxyProgram, BrokenConfigIsFatalBeforeAnyPortIsBound) {
  TempDir dir;
  dir.write("bad.yaml", kBrokenConfig);
  ProxyProcess proxy(dir, {"--config", "bad.yaml", "--port", "0", "--no-connect"});
  EXPECT_EQ(proxy.wait_exit(), 1);
  EXPECT_EQ(proxy.err(), "Error: Config file bad.yaml: did not find expected ',' or ']' at line 2 column 1\n");
  EXPECT_EQ(proxy.out().find("listening"), std::string::npos);

  dir.write("range.yaml", "loop_detection:\n  max_repeats: -1\n");
  ProxyProcess range(dir, {"--config", "range.yaml", "--port", "0", "--no-connect"});
  EXPECT_EQ(range.wait_exit(), 1);
  EXPECT_EQ(range.err(),
            "Error: Config file range.yaml: loop_detection.max_repeats: invalid value: integer `-1`, expected u32 at "
            "line 2 column 16\n");
}

TEST(ProxyProgram, ValidConfigIsReadAndTheEventsFileOpened) {
  TempDir dir;
  dir.write("tolvark.yaml", "loop_detection:\n  max_repeats: 5\n");
  ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
  ASSERT_TRUE(proxy.wait_for_out("HTTP API server listening")) << proxy.out() << proxy.err();
  EXPECT_EQ(proxy.out().find("Config file not found"), std::string::npos);
  // The writer thread creates the events file under HOME at start-up.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / ".tolvark/events.ndjson"); }));
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
  EXPECT_EQ(proxy.err(), "");
}

TEST(ProxyProgram, UnreadableConfigIsFatal) {
  TempDir dir;
  ProxyProcess proxy(dir, {"--config", ".", "--port", "0", "--no-connect"});
  EXPECT_EQ(proxy.wait_exit(), 1);
  EXPECT_EQ(proxy.err(), "Error: Cannot read config file .: Is a directory\n");
  EXPECT_EQ(proxy.out().find("listening"), std::string::npos);
}

TEST(ProxyProgram, BadOrMissingPortValuesFallBackTo8080) {
  // The broken configuration stops the program before it binds anything.
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "abc", "--config", "bad.yaml"},
                                        std::vector<std::string>{"--port", "99999", "--config", "bad.yaml"},
                                        std::vector<std::string>{"--config", "bad.yaml", "--port"}}) {
    TempDir dir;
    dir.write("bad.yaml", kBrokenConfig);
    ProxyProcess proxy(dir, args);
    EXPECT_EQ(proxy.wait_exit(), 1);
    EXPECT_NE(proxy.out().find("config: bad.yaml, port: 8080"), std::string::npos) << proxy.out();
  }
}

TEST(ProxyProgram, ShadowFlagAndConfigValueTakenVerbatim) {
  TempDir dir;
  ProxyProcess proxy(dir, {"--shadow", "--config", "--port", "--port", "0", "--no-connect"});
  ASSERT_TRUE(proxy.wait_for_out("HTTP API server listening")) << proxy.out() << proxy.err();
  std::string out = proxy.out();
  EXPECT_NE(out.find("[SHADOW] Shadow (ghost) mode enabled — will not block any calls"), std::string::npos);
  EXPECT_NE(out.find("Config file not found at --port, using defaults"), std::string::npos);
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
}

TEST(ProxyProgram, ConnectListenerFollowsTheLastOfItsFlags) {
  struct Case {
    std::vector<std::string> connect_args;
    bool listening;
  };
  std::uint16_t connect_port = free_port();
  std::string p = std::to_string(connect_port);
  const Case cases[] = {
      {{"--no-connect", "--connect-port", p}, true},
      {{"--connect-port", p, "--no-connect"}, false},
      {{"--connect-port", "0"}, false},
      {{"--connect-port", p}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), c.connect_args.begin(), c.connect_args.end());
    ProxyProcess proxy(dir, args);
    std::string expected = c.listening ? "CONNECT proxy listening on 127.0.0.1:" + p + " — set HTTPS_PROXY=http://127.0.0.1:" +
                                             p + " to route any agent through Tolvark"
                                       : std::string("CONNECT proxy disabled (--no-connect)");
    EXPECT_TRUE(proxy.wait_for_out(expected)) << proxy.out() << proxy.err();
    if (c.listening) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({boost::asio::ip::address_v4::loopback(), connect_port}, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    proxy.signal(SIGINT);
    EXPECT_EQ(proxy.wait_exit(), 0);
  }
}

TEST(ProxyProgram, StatusLineInALogFileIsWrittenOnlyWhenItChanges) {
  TempDir dir;
  ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
  ASSERT_TRUE(proxy.wait_for_out("CONNECT proxy disabled")) << proxy.out() << proxy.err();
  const std::string line =
      "\r\x1b[36m⠋\x1b[39m Mega-Architecture Savings: \x1b[1m\x1b[32m$0.00\x1b[39m\x1b[0m | \x1b[36m0 tok\x1b[39m | "
      "\x1b[33m0.0s\x1b[39m";
  ASSERT_TRUE(proxy.wait_for_out(line));
  // Several ticks later the unchanged line is still there only once.
  struct timespec pause {0, 400'000'000};
  nanosleep(&pause, nullptr);
  std::string out = proxy.out();
  std::size_t first = out.find("Mega-Architecture Savings");
  EXPECT_EQ(out.find("Mega-Architecture Savings", first + 1), std::string::npos) << out;
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
}

TEST(ProxyProgram, KeepsServingWhenItsOutputIsClosed) {
  TempDir dir;
  std::uint16_t port = free_port();
  Launch launch;
  launch.closed_stdout = true;
  ProxyProcess proxy(dir, {"--port", std::to_string(port), "--no-connect"}, launch);
  ASSERT_TRUE(eventually([&] { return send_raw(port, get_request("/nowhere")).status == 404; }));
  EXPECT_TRUE(running(proxy.pid()));
  EXPECT_EQ(send_raw(port, get_request("/nowhere")).status, 404);
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
}

// Where descriptor `fd` of process `pid` leads, as /proc shows it.
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "(" + error.message() + ")" : target.string();
}

TEST(ProxyProgram, AStandardStreamClosedAtStartIsTheNullDevice) {
  // Otherwise the event loop's own descriptors take the number, and the
  // console (descriptor 1) or an error message (2) is written into them.
  for (int stream : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(stream));
    TempDir dir;
    std::uint16_t port = free_port();
    Launch launch;
    launch.closed_streams = {stream};
    ProxyProcess proxy(dir, {"--port", std::to_string(port), "--no-connect"}, launch);
    ASSERT_TRUE(eventually([&] { return send_raw(port, get_request("/nowhere")).status == 404; }));
    EXPECT_EQ(descriptor_target(proxy.pid(), stream), "/dev/null");
    // The console has drawn a few frames meanwhile; the loops still serve.
    EXPECT_EQ(send_raw(port, get_request("/health")).status, 200);
    proxy.signal(SIGINT);
    EXPECT_EQ(proxy.wait_exit(), 0);
  }
}

// The signal masks of the main thread of process `pid`, from /proc: which
// signals it blocks and which it has a handler for. Both 0 when unreadable.
struct SignalMasks {
  std::uint64_t blocked = 0;
  std::uint64_t caught = 0;
};

SignalMasks main_thread_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  SignalMasks masks;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) masks.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) masks.caught = std::stoull(line.substr(7), nullptr, 16);
  }
  return masks;
}

std::uint64_t signal_bit(int sig) { return std::uint64_t{1} << (sig - 1); }

TEST(ProxyProgram, AStopSignalSentDuringStartUpLeadsToTheNormalShutdown) {
  // The window: the program's first line holds SIGINT and SIGTERM back (its
  // main thread blocks exactly those) and its handler is not in place yet.
  // Sent there, a signal must wait for the handler and end in the normal
  // shutdown, not kill the program. (Before its first line the dynamic
  // loader runs, where no program code can keep a signal.)
  const std::uint64_t stops = signal_bit(SIGINT) | signal_bit(SIGTERM);
  int sent_in_window = 0;
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
    bool in_window = false;
    ASSERT_TRUE(eventually(
        [&] {
          for (int look = 0; look < 10'000; ++look) {
            SignalMasks masks = main_thread_signals(proxy.pid());
            if ((masks.caught & stops) == stops) return true;  // too late: handled anyway
            if (masks.blocked == stops) return in_window = true;
          }
          return false;
        },
        std::chrono::seconds(20)));
    sent_in_window += in_window ? 1 : 0;
    proxy.signal(sig);
    EXPECT_EQ(proxy.wait_exit(), 0) << proxy.err();
    EXPECT_NE(proxy.out().find("Shutting down..."), std::string::npos) << proxy.out();
  }
  // Looking without pause, most starts are caught inside the window.
  EXPECT_GT(sent_in_window, 0);
}

TEST(ProxyProgram, StopSignalsBlockedByTheParentStillStopTheProgram) {
  // A signal sent at once is pending from the exec on; once the program
  // waits for it, it is let through and ends in the normal shutdown.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    Launch launch;
    launch.blocked = {SIGINT, SIGTERM};
    ProxyProcess proxy(dir, {"--port", "0", "--no-connect"}, launch);
    proxy.signal(sig);
    EXPECT_EQ(proxy.wait_exit(), 0) << proxy.err();
    EXPECT_NE(proxy.out().find("Shutting down..."), std::string::npos) << proxy.out();
  }
}

TEST(ProxyProgram, PortInUseIsFatal) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  TempDir dir;
  ProxyProcess http(dir, {"--port", port, "--no-connect"});
  EXPECT_EQ(http.wait_exit(), 1);
  EXPECT_EQ(http.err(), "Error: Address already in use\n");

  TempDir dir2;
  ProxyProcess connect(dir2, {"--port", "0", "--connect-port", port});
  EXPECT_EQ(connect.wait_exit(), 1);
  EXPECT_EQ(connect.err(), "Error: Address already in use\n");
}

}  // namespace
}  // namespace tolvark::proxy::testing
