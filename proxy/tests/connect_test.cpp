#include "connect.h"

#include <poll.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "ports.h"

namespace tolvark::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// Every blocking step of a test gives up after this long, so a fault fails
// the test instead of hanging it.
constexpr auto kDeadline = 30s;

const tcp::endpoint kLoopbackAny(asio::ip::make_address_v4("127.0.0.1"), 0);

// A blocking test client on 127.0.0.1 whose reads give up at a deadline.
// Not safe to share between threads.
class Client {
 public:
  // Opens the socket without connecting it.
  Client() : socket_(io_) { socket_.open(tcp::v4()); }
  explicit Client(std::uint16_t port) : Client() { connect(port); }

  void connect(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  // The next `count` bytes, or fewer when the peer closes or the deadline passes.
  std::string read(std::size_t count) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (bytes.size() < count) {
      if (!append_some(bytes, count - bytes.size(), deadline)) break;
    }
    return bytes;
  }

  struct Ending {
    std::string bytes;
    bool closed = false;  // false when the deadline passed first
  };
  // Everything until the peer closes its side (end of stream or reset).
  Ending read_to_end() {
    Ending ending;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (append_some(ending.bytes, 64 * 1024, deadline)) {
    }
    ending.closed = closed_;
    return ending;
  }

 private:
  // Appends up to `limit` bytes as soon as any arrive; false once the peer
  // has closed or the deadline has passed.
  bool append_some(std::string& bytes, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd descriptor{socket_.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return false;
    std::string chunk(limit, '\0');
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    bytes.append(chunk, 0, n);
    if (ec) closed_ = true;
    return !ec;
  }

  asio::io_context io_;
  tcp::socket socket_;
  bool closed_ = false;
};

// Reads `socket` to its end.
asio::awaitable<std::string> read_all(tcp::socket& socket) {
  std::string received;
  std::array<char, 4096> buffer;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    received.append(buffer.data(), n);
    if (ec) co_return received;
  }
}

// Echoes every byte back and half-closes once the peer has.
asio::awaitable<void> echo_session(tcp::socket socket) {
  std::array<char, 8192> buffer;
  for (;;) {
    error_code read_error;
    error_code write_error;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error));
    if (n > 0) {
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, write_error));
    }
    if (read_error || write_error) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Keeps accepting through errors: a test that runs the process out of file
// descriptors may make an accept of this server fail too.
asio::awaitable<void> echo_server(tcp::acceptor acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, echo_session(tcp::socket(std::move(socket))), asio::detached);
  }
}

// Takes one connection, reads it to its end, then answers "got " and what it read.
asio::awaitable<void> answer_after_end(tcp::acceptor acceptor) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  const std::string received = co_await read_all(socket);
  co_await asio::async_write(socket, asio::buffer("got " + received), asio::use_awaitable);
}

// Takes one connection, says "bye" and half-closes, then reads the connection
// to its end and hands over what it read.
asio::awaitable<void> leave_first(tcp::acceptor acceptor, std::shared_ptr<std::promise<std::string>> received) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), asio::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
  received->set_value(co_await read_all(socket));
}

// Byte `offset` of the data that load-test tunnel `tunnel` sends.
char pattern_byte(std::size_t tunnel, std::size_t offset) {
  const auto x = static_cast<std::uint32_t>(offset * 2654435761u + tunnel * 40503u);
  return static_cast<char>(x >> 24);
}

// The tunnel listener and an echo server on 127.0.0.1, served by a few
// threads, with the log captured at debug level.
class ConnectTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Options options;
    options.filter = *log::Filter::parse("debug");
    options.capture = [this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(log_mutex_);
      log_lines_.emplace_back(message);
    };
    log::install(options);

    tcp::acceptor listener(io_, kLoopbackAny);
    connect_port_ = listener.local_endpoint().port();
    asio::co_spawn(io_, accept_connect_loop(std::move(listener)), asio::detached);
    tcp::acceptor echo(io_, kLoopbackAny);
    echo_port_ = echo.local_endpoint().port();
    asio::co_spawn(io_, echo_server(std::move(echo)), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    io_.stop();
    for (auto& thread : threads_) thread.join();
    log::uninstall();
  }

  std::string echo_target() const { return "127.0.0.1:" + std::to_string(echo_port_); }

  // Whether a log line starting with `prefix` was written, waiting for it up
  // to the deadline.
  bool logged(std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    do {
      {
        std::lock_guard lock(log_mutex_);
        for (const auto& line : log_lines_) {
          if (line.starts_with(prefix)) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  void clear_log() {
    std::lock_guard lock(log_mutex_);
    log_lines_.clear();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::uint16_t connect_port_ = 0;
  std::uint16_t echo_port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

// A CONNECT head for `target` of exactly `size` bytes, padded with a header.
std::string padded_head(const std::string& target, std::size_t size) {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nX-Padding: ";
  const std::size_t rest = std::string_view("\r\n\r\n").size();
  head.append(size - head.size() - rest, 'a');
  head += "\r\n\r\n";
  return head;
}

TEST_F(ConnectTunnelTest, EarlyPayloadFollowsTheReplyThroughTheTunnel) {
  // A TLS-like greeting sent in the same write as the head must not be lost
  // while the head is read.
  const std::string greeting("\x16\x03\x01\x00\x05hello\r\n\r\nCONNECT", 20);
  Client client(connect_port_);
  client.send("CONNECT " + echo_target() + " HTTP/1.1\r\nHost: " + echo_target() + "\r\n\r\n" + greeting);
  EXPECT_EQ(client.read(kEstablished.size() + greeting.size()), std::string(kEstablished) + greeting);

  client.send("and more");
  EXPECT_EQ(client.read(8), "and more");
}

TEST_F(ConnectTunnelTest, AcceptsHeadsUpToTheSizeLimit) {
  struct Case {
    const char* name;
    std::string head;
  };
  const std::string target = echo_target();
  const Case cases[] = {
      {"exactly 4096 bytes", padded_head(target, 4096)},
      {"end completed by byte 4097", padded_head(target, 4097)},
      {"method merely starting with CONNECT", "CONNECTX " + target + "\r\n\r\n"},
      {"tabs and runs of blanks", "CONNECT\t \t" + target + "  \tHTTP/1.1 extra\r\n\r\n"},
      {"invalid UTF-8 after the target", "CONNECT " + target + " \xff\xfe\r\nX: \xc0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(connect_port_);
    client.send(c.head);
    EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
    client.send("ping");
    EXPECT_EQ(client.read(4), "ping");
  }
}

TEST_F(ConnectTunnelTest, RefusedRequestsAreClosedWithNothingSent) {
  struct Case {
    const char* name;
    std::string request;
    bool close_after_sending;
    std::string error;  // start of the error logged
  };
  const std::string target = echo_target();
  const std::string long_label(70, 'a');  // too long for a DNS query, so no lookup leaves the machine
  // Claimed, never listened on, and outside the ephemeral range: a port taken
  // from port 0 and let go could be reused by another test, or even be the
  // proxy's own source port and connect to itself.
  const std::uint16_t refused_port = testing::claim_port_pair();
  std::string no_end = "CONNECT " + target + " HTTP/1.1\r\nX-Padding: ";
  no_end.append(5000 - no_end.size(), 'a');
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", false, "Not a CONNECT request"},
      {"fewer than 7 bytes at the first look", "CONNE", false, "Not a CONNECT request"},
      {"lower-case method", "connect " + target + " HTTP/1.1\r\n\r\n", false, "Not a CONNECT request"},
      {"bare CONNECT", "CONNECT\r\n\r\n", false, "Malformed CONNECT request: CONNECT"},
      {"5000 bytes without an end of head", no_end, false, "CONNECT request too large"},
      {"4098-byte head", padded_head(target, 4098), false, "CONNECT request too large"},
      {"client closes inside the head", "CONNECT " + target + " HTTP/1.1\r\n", true,
       "Connection closed while reading CONNECT request"},
      {"target without a port", "CONNECT example.com HTTP/1.1\r\n\r\n", false,
       "DNS resolution failed for example.com: "},
      {"port out of range", "CONNECT localhost:65536 HTTP/1.1\r\n\r\n", false,
       "DNS resolution failed for localhost:65536: "},
      {"empty host name", "CONNECT :" + std::to_string(echo_port_) + " HTTP/1.1\r\n\r\n", false,
       "DNS resolution failed for :" + std::to_string(echo_port_) + ": "},
      {"unresolvable host", "CONNECT " + long_label + ".invalid:443 HTTP/1.1\r\n\r\n", false,
       "DNS resolution failed for " + long_label + ".invalid:443: "},
      {"target refuses the connection", "CONNECT 127.0.0.1:" + std::to_string(refused_port) + " HTTP/1.1\r\n\r\n",
       false, "Failed to connect to 127.0.0.1:" + std::to_string(refused_port) + ": "},
      {"IPv6 literal", "CONNECT [::1]:" + std::to_string(refused_port) + " HTTP/1.1\r\n\r\n", false,
       "Failed to connect to [::1]:" + std::to_string(refused_port) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    Client client(connect_port_);
    client.send(c.request);
    if (c.close_after_sending) client.shutdown_send();
    const auto ending = client.read_to_end();
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes, "");
    EXPECT_TRUE(logged("CONNECT tunnel error: " + c.error));
  }
}

TEST_F(ConnectTunnelTest, HeadMustCompleteInTimeButAnOpenTunnelHasNoDeadline) {
  constexpr auto kHeadTime = 300ms;
  tcp::acceptor listener(io_, kLoopbackAny);
  const auto port = listener.local_endpoint().port();
  asio::co_spawn(io_, accept_connect_loop(std::move(listener), {}, kHeadTime), asio::detached);

  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"a half-sent head", "CONNECT " + echo_target() + " HTTP/1.1\r\nHost: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const auto start = std::chrono::steady_clock::now();
    Client client(port);
    if (!c.sent.empty()) client.send(c.sent);
    const auto ending = client.read_to_end();
    EXPECT_TRUE(ending.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHeadTime);
    EXPECT_EQ(ending.bytes, "");
    EXPECT_TRUE(logged("CONNECT tunnel error: CONNECT request not complete in time"));
  }

  // A head sent in pieces within the time opens a tunnel, which then stays
  // open while quiet for longer than the head time.
  Client client(port);
  client.send("CONNECT " + echo_target());
  std::this_thread::sleep_for(kHeadTime / 3);
  client.send(" HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
  std::this_thread::sleep_for(kHeadTime * 3);
  client.send("still here");
  EXPECT_EQ(client.read(10), "still here");
}

TEST_F(ConnectTunnelTest, ClientHalfCloseReachesTheTarget) {
  tcp::acceptor target(io_, kLoopbackAny);
  const auto port = target.local_endpoint().port();
  asio::co_spawn(io_, answer_after_end(std::move(target)), asio::detached);

  Client client(connect_port_);
  client.send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\nquestion");
  client.shutdown_send();
  // The target answers only after it has seen the end of the upload, and the
  // answer still comes back through the half-closed tunnel.
  const auto ending = client.read_to_end();
  EXPECT_TRUE(ending.closed);
  EXPECT_EQ(ending.bytes, std::string(kEstablished) + "got question");
}

TEST_F(ConnectTunnelTest, TargetHalfCloseReachesTheClient) {
  tcp::acceptor target(io_, kLoopbackAny);
  const auto port = target.local_endpoint().port();
  auto received = std::make_shared<std::promise<std::string>>();
  auto upload = received->get_future();
  asio::co_spawn(io_, leave_first(std::move(target), received), asio::detached);

  Client client(connect_port_);
  client.send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
  const auto ending = client.read_to_end();
  EXPECT_TRUE(ending.closed);
  EXPECT_EQ(ending.bytes, std::string(kEstablished) + "bye");

  // The upload direction stays open until the client ends it.
  client.send("still here");
  client.shutdown_send();
  ASSERT_EQ(upload.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(upload.get(), "still here");
}

TEST_F(ConnectTunnelTest, KeepsAcceptingAfterAnAcceptError) {
  // Run the process out of file descriptors so that the listener's accept
  // fails, then give them back: the queued connection must still be served.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  low.rlim_cur = std::min<rlim_t>(original.rlim_cur, 1024);

  Client client;  // its descriptors exist before the shortage
  std::vector<int> fillers;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  client.connect(connect_port_);
  const bool accept_failed = logged("CONNECT listener accept error: ");
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(accept_failed);

  client.send("CONNECT " + echo_target() + " HTTP/1.1\r\n\r\nhello");
  EXPECT_EQ(client.read(kEstablished.size() + 5), std::string(kEstablished) + "hello");

  Client later(connect_port_);
  later.send("CONNECT " + echo_target() + " HTTP/1.1\r\n\r\nagain");
  EXPECT_EQ(later.read(kEstablished.size() + 5), std::string(kEstablished) + "again");
}

// One load-test tunnel: sends 1 MiB of its own pattern through the tunnel to
// the echo server while checking every byte that comes back.
asio::awaitable<bool> round_trip(std::size_t tunnel, std::uint16_t connect_port, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::size_t kBytes = 1024 * 1024;
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), connect_port),
                                asio::use_awaitable);
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  std::string reply(kEstablished.size(), '\0');
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  if (reply != kEstablished) co_return false;

  auto upload = [&]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> chunk;
    for (std::size_t offset = 0; offset < kBytes; offset += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(tunnel, offset + i);
      co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
    }
    socket.shutdown(tcp::socket::shutdown_send);
  };
  auto check_echo = [&]() -> asio::awaitable<bool> {
    std::array<char, 16 * 1024> chunk;
    std::size_t offset = 0;
    for (;;) {
      error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      for (std::size_t i = 0; i < n; ++i) {
        if (chunk[i] != pattern_byte(tunnel, offset + i)) co_return false;
      }
      offset += n;
      if (ec) co_return ec == asio::error::eof && offset == kBytes;
    }
  };
  co_return co_await (upload() && check_echo());
}

TEST_F(ConnectTunnelTest, TwoHundredConcurrentTunnelsKeepEveryByte) {
  constexpr std::size_t kTunnels = 200;
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> intact{0};
  std::atomic<std::size_t> failed{0};
  asio::io_context clients;
  for (std::size_t i = 0; i < kTunnels; ++i) {
    asio::co_spawn(asio::make_strand(clients), round_trip(i, connect_port_, echo_target()),
                   [&](std::exception_ptr error, bool ok) {
                     if (error) ++failed;
                     if (!error && ok) ++intact;
                     ++finished;
                   });
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { clients.run_for(120s); });
  for (auto& runner : runners) runner.join();
  clients.stop();

  EXPECT_EQ(finished.load(), kTunnels);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(intact.load(), kTunnels);
}

}  // namespace
}  // namespace tolvark::proxy
