// The server's deadlines on its clients, shortened: a request head that does
// not complete, a body that stops coming, an idle keep-alive connection, an
// HTTP/2 connection that never completes its preface or keeps no stream open,
// and an HTTP/2 reply the client never lets through. Each is checked both
// ways: the connection (or stream) that overstays is let go, and a client that
// keeps within the deadline is served.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "h2_client.h"
#include "http/client_deadlines.h"
#include "http/message.h"
#include "http/router.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ClientDeadlines short_deadlines() {
  ClientDeadlines d;
  d.head = 400ms;
  d.body_idle = 400ms;
  d.idle = 800ms;
  d.stalled_reply = 500ms;
  return d;
}

// Far beyond every deadline above: a connection still open then was kept.
constexpr auto kGiveUp = 10s;

// Far more than the socket buffers of a connection hold.
constexpr std::size_t kBigReply = 48 << 20;

std::vector<Route> routes() {
  std::vector<Route> out;
  out.push_back({"GET", "/ping", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   co_return text_response(200, "pong");
                 }});
  out.push_back({"POST", "/echo", BodyKind::kJson, [](Request r) -> asio::awaitable<Response> {
                   co_return text_response(200, r.body);
                 }});
  out.push_back({"GET", "/big", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   co_return text_response(200, std::string(kBigReply, 'b'));
                 }});
  // An event stream that sends a keep-alive comment every 100 ms.
  out.push_back({"GET", "/ticks", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   struct Quiet : EventSource {
                     asio::awaitable<StreamStep> next(Clock::time_point deadline) override {
                       asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
                       co_await timer.async_wait(asio::use_awaitable);
                       co_return StreamStep{StreamStep::Kind::kIdle, ""};
                     }
                   };
                   co_return event_stream_response(std::make_shared<Quiet>(), 100ms);
                 }});
  return out;
}

// A plain client socket on 127.0.0.1 that writes bytes when told and tells
// when the server closed the connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    opened_ = Clock::now();
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Sends `bytes` one at a time, `gap` apart; false as soon as the server
  // has closed the connection.
  bool dribble(std::string_view bytes, Clock::duration gap) {
    for (char c : bytes) {
      while (read_some(Clock::now())) {
      }
      if (closed_ || !send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }

  // Reads until `text` has come after the first `from` bytes received
  // (true), or the server closes or kGiveUp passes (false).
  bool read_until(std::string_view text, std::size_t from = 0) {
    while (received_.find(text, from) == std::string::npos) {
      if (!read_some(Clock::now() + kGiveUp)) return false;
    }
    return true;
  }

  // Reads until the server closes the connection; true when it did within
  // kGiveUp. closed_after() then tells when, from the connection's start.
  bool wait_closed() {
    auto limit = Clock::now() + kGiveUp;
    while (read_some(limit)) {
    }
    return closed_;
  }

  // Reads what has come so far.
  void drain() {
    while (read_some(Clock::now() + 50ms)) {
    }
  }

  Clock::duration closed_after() const { return closed_at_ - opened_; }
  const std::string& received() const { return received_; }

 private:
  bool read_some(Clock::time_point limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      closed_at_ = Clock::now();
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  Clock::time_point opened_;
  Clock::time_point closed_at_;
  bool closed_ = false;
  std::string received_;
};

class HttpDeadlinesTest : public ::testing::Test {
 protected:
  ClientDeadlines deadlines_ = short_deadlines();
  testing::RouteServer server_{routes(), deadlines_};
};

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string echo_head(std::size_t length) {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST_F(HttpDeadlinesTest, HeadMustCompleteWithinItsDeadline) {
  // One byte every 100 ms: the 39-byte head would take about 4 s.
  RawClient slowloris(server_.port());
  EXPECT_FALSE(slowloris.dribble(kPing, 100ms));
  ASSERT_TRUE(slowloris.wait_closed());
  EXPECT_LT(slowloris.closed_after(), 2s);
  EXPECT_EQ(slowloris.received().find("200"), std::string::npos) << slowloris.received();

  // Half a head, then nothing.
  RawClient half(server_.port());
  ASSERT_TRUE(half.send("GET /ping HTTP/1.1\r\nHo"));
  ASSERT_TRUE(half.wait_closed());
  EXPECT_GE(half.closed_after(), deadlines_.head);
  EXPECT_EQ(half.received(), "");

  // The deadline runs from the head's first byte: a client that waits
  // longer than it before it starts, then sends its head at once, is served.
  RawClient late(server_.port());
  std::this_thread::sleep_for(deadlines_.head + 200ms);
  ASSERT_TRUE(late.send(kPing));
  EXPECT_TRUE(late.read_until("pong"));

  // A head sent in pieces that ends in time is served.
  RawClient pieces(server_.port());
  ASSERT_TRUE(pieces.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(deadlines_.head / 2);
  ASSERT_TRUE(pieces.send("\r\n"));
  EXPECT_TRUE(pieces.read_until("pong"));
}

TEST_F(HttpDeadlinesTest, BodyThatStopsComingEndsTheConnection) {
  struct Case {
    const char* name;
    std::string head;
    std::string start;
  };
  const std::string chunked_head =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"declared length", echo_head(100), "\"abc"},
      {"chunked", chunked_head, "4\r\n\"abc\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.head + c.start)) << c.name;
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(client.closed_after(), deadlines_.body_idle) << c.name;
    EXPECT_LT(client.closed_after(), 3s) << c.name;
  }
}

TEST_F(HttpDeadlinesTest, BodyDeadlineIsPerByteNotForTheWholeBody) {
  // Eight pieces, half the body deadline apart: twice the deadline in all.
  std::string body = "\"" + std::string(14, 'x') + "\"";
  ASSERT_EQ(body.size(), 16u);
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(echo_head(body.size())));
  for (std::size_t at = 0; at < body.size(); at += 2) {
    std::this_thread::sleep_for(deadlines_.body_idle / 2);
    ASSERT_TRUE(client.send(body.substr(at, 2)));
  }
  EXPECT_TRUE(client.read_until(body));
  EXPECT_NE(client.received().find("HTTP/1.1 200"), std::string::npos) << client.received();
}

TEST_F(HttpDeadlinesTest, IdleConnectionsAreClosed) {
  // Kept alive after a request, then silent.
  RawClient kept(server_.port());
  ASSERT_TRUE(kept.send(kPing));
  ASSERT_TRUE(kept.read_until("pong"));
  auto served = Clock::now();
  ASSERT_TRUE(kept.wait_closed());
  EXPECT_GE(Clock::now() - served, deadlines_.idle - 50ms);

  // Never sent anything.
  RawClient silent(server_.port());
  ASSERT_TRUE(silent.wait_closed());
  EXPECT_GE(silent.closed_after(), deadlines_.idle);

  // A client that comes back within the idle time is served again, and the
  // idle time starts anew after each request.
  RawClient regular(server_.port());
  for (int i = 0; i < 3; ++i) {
    std::size_t before = regular.received().size();
    ASSERT_TRUE(regular.send(kPing)) << i;
    ASSERT_TRUE(regular.read_until("pong", before)) << i;
    std::this_thread::sleep_for(deadlines_.idle * 2 / 3);
  }
}

TEST_F(HttpDeadlinesTest, EventStreamIsNotIdle) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("GET /ticks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.read_until(": keep-alive"));
  std::this_thread::sleep_for(deadlines_.idle + deadlines_.head + 200ms);
  // Still streaming after the idle and head deadlines have passed.
  client.drain();
  EXPECT_TRUE(client.read_until(": keep-alive", client.received().size()));
}

// HTTP/2 ----------------------------------------------------------------

constexpr std::string_view kMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST_F(HttpDeadlinesTest, Http2PrefaceMustCompleteInTime) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"part of the opening", std::string(kMagic.substr(0, 10))},
      {"the opening without SETTINGS", std::string(kMagic)},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.sent)) << c.name;
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(client.closed_after(), deadlines_.head) << c.name;
    EXPECT_LT(client.closed_after(), deadlines_.idle) << c.name;
  }
}

TEST_F(HttpDeadlinesTest, Http2ConnectionWithoutStreamsGetsGoaway) {
  testing::H2Client client(server_.port());
  auto id = client.get("/ping");
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.stream(id).body, "pong");
  auto done = Clock::now();
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_GE(Clock::now() - done, deadlines_.idle - 50ms);
  ASSERT_TRUE(client.goaway_received().has_value());
  EXPECT_EQ(*client.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_F(HttpDeadlinesTest, Http2OpenStreamKeepsTheConnection) {
  testing::H2Client client(server_.port());
  auto ticks = client.get("/ticks");
  auto until = Clock::now() + deadlines_.idle * 2;
  client.pump_until([&] { return Clock::now() > until; });
  EXPECT_FALSE(client.disconnected());
  EXPECT_FALSE(client.goaway_received().has_value());
  EXPECT_FALSE(client.stream(ticks).closed);
  EXPECT_NE(client.stream(ticks).body.find(": keep-alive"), std::string::npos);
  // Once the stream is gone, the idle time runs.
  client.reset(ticks);
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_TRUE(client.goaway_received().has_value());
}

TEST_F(HttpDeadlinesTest, Http2ReplyThatCannotBeSentIsReset) {
  testing::H2Options options;
  options.initial_window = 0;
  options.manual_window = true;
  testing::H2Client client(server_.port(), options);
  auto stalled = client.get("/ping");
  auto asked = Clock::now();
  ASSERT_TRUE(client.finish(stalled));
  EXPECT_GE(Clock::now() - asked, deadlines_.stalled_reply - 50ms);
  EXPECT_EQ(client.stream(stalled).status, 200);
  EXPECT_EQ(client.stream(stalled).body, "");
  EXPECT_EQ(client.stream(stalled).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  // Only the stream went: the connection still answers.
  EXPECT_FALSE(client.disconnected());
  auto next = client.get("/ping");
  EXPECT_TRUE(client.pump_until([&] { return client.stream(next).status == 200; }));
}

TEST_F(HttpDeadlinesTest, Http2ClientThatReadsNothingLosesTheConnection) {
  // Windows wide open: only the client's not reading holds the reply up.
  testing::H2Options options;
  options.initial_window = NGHTTP2_MAX_WINDOW_SIZE;
  options.connection_window = NGHTTP2_MAX_WINDOW_SIZE;
  testing::H2Client client(server_.port(), options);
  auto big = client.get("/big");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(big).status == 200; }));
  std::this_thread::sleep_for(deadlines_.stalled_reply * 2);
  // What was in the socket buffers still comes, then the end: the
  // connection was stopped while its write waited, so neither a reset of
  // the stream nor a GOAWAY could follow.
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_FALSE(client.stream(big).ended);
  EXPECT_LT(client.stream(big).body.size(), kBigReply);
  EXPECT_FALSE(client.goaway_received().has_value());
}

}  // namespace
}  // namespace tolvark::proxy::http
