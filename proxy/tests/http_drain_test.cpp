// The server's connections when it stops accepting (a shutdown): no new
// request is read, the requests taken are answered (HTTP/1.1 with
// `Connection: close`, HTTP/2 under a GOAWAY naming the last stream taken)
// and count as in flight until then, and the connections close.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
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
#include "http/in_flight.h"
#include "http/message.h"
#include "http/router.h"
#include "proxy_process.h"
#include "quiet_event_source.h"
#include "raw_client.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawClient;
using tolvark::testing::eventually;

// How long /slow takes to answer.
constexpr auto kSlow = 600ms;

// A reply sent a piece at a time, as a chat reply's event stream is: its
// events "0" to "29", one every 20 ms, then its end.
class CountingEvents : public EventSource {
 public:
  asio::awaitable<StreamStep> next(std::chrono::steady_clock::time_point) override {
    if (sent_ == kCount) co_return StreamStep{};
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return StreamStep{StreamStep::Kind::kEvent, std::to_string(sent_++)};
  }
  static constexpr int kCount = 30;

 private:
  int sent_ = 0;
};

class HttpDrainTest : public ::testing::Test {
 protected:
  std::vector<Route> routes() {
    std::vector<Route> out;
    out.push_back({"GET", "/ping", BodyKind::kNone,
                   [](Request) -> asio::awaitable<Response> { co_return text_response(200, "pong"); }});
    out.push_back({"GET", "/slow", BodyKind::kNone, [this](Request) -> asio::awaitable<Response> {
                     slow_started_.store(true);
                     asio::steady_timer timer(co_await asio::this_coro::executor, kSlow);
                     co_await timer.async_wait(asio::use_awaitable);
                     co_return text_response(200, "slept");
                   }});
    out.push_back({"POST", "/echo", BodyKind::kJson,
                   [](Request r) -> asio::awaitable<Response> { co_return text_response(200, r.body); }});
    out.push_back({"GET", "/count", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                     co_return event_stream_response(std::make_shared<CountingEvents>());
                   }});
    // An event stream of keep-alive comments, one every 100 ms.
    out.push_back({"GET", "/ticks", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                     co_return event_stream_response(std::make_shared<testing::QuietEventSource>(), 100ms);
                   }});
    return out;
  }

  // Waits until no request is in flight any more; false after 5 s.
  static bool none_in_flight() {
    return eventually([] { return requests_in_flight() == 0; }, 5s);
  }

  std::atomic<bool> slow_started_{false};
  testing::RouteServer server_{routes()};
};

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kSlowRequest = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(HttpDrainTest, Http1AnswersTheRequestTakenWithCloseAndReadsNoOther) {
  // Kept alive after one request, then idle.
  RawClient idle(server_.port());
  ASSERT_TRUE(idle.send(kPing));
  ASSERT_TRUE(idle.read_until("pong"));
  // Half a head: not taken yet.
  RawClient partial(server_.port());
  ASSERT_TRUE(partial.send("GET /ping HTTP/1.1\r\nHo"));
  // A request in hand, and the next one already sent behind it.
  RawClient busy(server_.port());
  ASSERT_TRUE(busy.send(kSlowRequest + kPing));
  ASSERT_TRUE(eventually([&] { return slow_started_.load(); }, 5s));

  // Closed by the drain: a kept connection would wait for its head (30 s)
  // or idle (120 s) deadline, far beyond what wait_closed() waits.
  server_.stop_accepting();
  ASSERT_TRUE(idle.wait_closed());
  ASSERT_TRUE(partial.wait_closed());
  EXPECT_EQ(partial.received(), "");

  ASSERT_TRUE(busy.wait_closed());
  EXPECT_NE(busy.received().find("HTTP/1.1 200"), std::string::npos) << busy.received();
  EXPECT_NE(busy.received().find("Connection: close\r\n"), std::string::npos) << busy.received();
  EXPECT_NE(busy.received().find("slept"), std::string::npos);
  EXPECT_EQ(busy.received().find("pong"), std::string::npos) << "a request sent after the drain was served";
  EXPECT_TRUE(none_in_flight());
  // Nothing new is accepted.
  EXPECT_THROW(RawClient late(server_.port()), std::runtime_error);
}

TEST_F(HttpDrainTest, Http1RequestWhoseBodyIsStillComingCountsAndIsAnswered) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n\"ab"));
  ASSERT_TRUE(eventually([] { return requests_in_flight() == 1; }, 5s));
  server_.stop_accepting();
  std::this_thread::sleep_for(200ms);
  // Taken before the drain: it still counts, and its body is still read.
  EXPECT_EQ(requests_in_flight(), 1u);
  ASSERT_TRUE(client.send("cde\""));
  ASSERT_TRUE(client.wait_closed());
  EXPECT_NE(client.received().find("HTTP/1.1 200"), std::string::npos) << client.received();
  EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(client.received().find("\"abcde\""), std::string::npos);
  EXPECT_TRUE(none_in_flight());
}

TEST_F(HttpDrainTest, Http1EventStreamEndsProperly) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("GET /ticks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.read_until(": keep-alive"));
  server_.stop_accepting();
  ASSERT_TRUE(client.wait_closed());
  EXPECT_TRUE(client.received().ends_with("\r\n0\r\n\r\n")) << client.received();
}

// A reply streamed a piece at a time has an end: taken before the drain, it
// still counts as in flight and is sent whole, over both protocols.
TEST_F(HttpDrainTest, Http1StreamedReplyTakenIsSentWhole) {
  const std::string last = "data: " + std::to_string(CountingEvents::kCount - 1) + "\n\n";
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.read_until("data: 0\n\n"));
  server_.stop_accepting();
  EXPECT_GT(requests_in_flight(), 0u);  // the exit waits for it
  ASSERT_TRUE(client.wait_closed());
  EXPECT_NE(client.received().find(last + "\r\n0\r\n\r\n"), std::string::npos) << client.received();
  EXPECT_TRUE(none_in_flight());
}

TEST_F(HttpDrainTest, Http2StreamedReplyTakenIsSentWhole) {
  const std::string last = "data: " + std::to_string(CountingEvents::kCount - 1) + "\n\n";
  testing::H2Client client(server_.port());
  auto count = client.get("/count");
  ASSERT_TRUE(client.pump_until([&] { return !client.stream(count).body.empty(); }));
  server_.stop_accepting();
  EXPECT_GT(requests_in_flight(), 0u);  // the exit waits for it
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_EQ(client.goaway_last_stream(), count);
  EXPECT_TRUE(client.stream(count).ended);
  EXPECT_TRUE(client.stream(count).body.ends_with(last)) << client.stream(count).body;
  EXPECT_TRUE(none_in_flight());
}

TEST_F(HttpDrainTest, Http2AnswersTheStreamsTakenUnderGoawayThenCloses) {
  testing::H2Client client(server_.port());
  auto done = client.get("/ping");
  ASSERT_TRUE(client.finish(done));
  auto slow = client.get("/slow");
  auto ticks = client.get("/ticks");
  ASSERT_TRUE(client.pump_until([&] { return slow_started_.load() && !client.stream(ticks).body.empty(); }));

  server_.stop_accepting();
  ASSERT_TRUE(client.pump_until([&] { return client.goaway_received().has_value(); }));
  EXPECT_EQ(*client.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.goaway_last_stream(), ticks);
  EXPECT_FALSE(client.stream(slow).closed) << "GOAWAY came only after the streams taken";

  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_EQ(client.stream(slow).status, 200);
  EXPECT_EQ(client.stream(slow).body, "slept");
  EXPECT_TRUE(client.stream(slow).ended);
  EXPECT_TRUE(client.stream(ticks).ended);  // the event stream ended, not cut
  EXPECT_TRUE(none_in_flight());
}

TEST_F(HttpDrainTest, Http2ConnectionWithoutStreamsGetsGoawayAndCloses) {
  testing::H2Client client(server_.port());
  auto done = client.get("/ping");
  ASSERT_TRUE(client.finish(done));
  // Closed by the drain: a kept connection would wait for its idle deadline
  // (120 s), far beyond what pump_until() waits.
  server_.stop_accepting();
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_EQ(client.goaway_last_stream(), done);
}

}  // namespace
}  // namespace tolvark::proxy::http
