// The server's deadlines on its clients, shortened: a request head that does
// not complete, a body that stops coming (over both protocols), an idle
// keep-alive connection, an HTTP/2 connection that never completes its
// preface or keeps no stream open, and a reply the client never lets through
// (over both protocols). Each is checked both
// ways: the connection (or stream) that overstays is let go, and a client that
// keeps within the deadline is served. HTTP/2 control frames keep nothing
// alive, and a flood of them ends the connection.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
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
#include "h2_frames.h"
#include "http/client_deadlines.h"
#include "http/message.h"
#include "http/router.h"
#include "quiet_event_source.h"
#include "raw_client.h"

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
constexpr auto kGiveUp = testing::RawClient::kWaitLimit;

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
                   co_return event_stream_response(std::make_shared<testing::QuietEventSource>(), 100ms);
                 }});
  // An event stream whose events come as fast as they can be sent.
  out.push_back({"GET", "/flood", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   struct Flood : EventSource {
                     asio::awaitable<StreamStep> next(Clock::time_point) override {
                       co_return StreamStep{StreamStep::Kind::kEvent, std::string(16 * 1024, 'f')};
                     }
                     bool endless() const override { return true; }
                   };
                   co_return event_stream_response(std::make_shared<Flood>());
                 }});
  return out;
}

using testing::RawClient;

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
  // Cut off before the head was whole.
  EXPECT_FALSE(slowloris.dribble(kPing, 100ms));
  ASSERT_TRUE(slowloris.wait_closed());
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

TEST_F(HttpDeadlinesTest, ClientThatStopsReadingLosesTheConnection) {
  struct Case {
    const char* path;
    std::size_t whole;  // the reply's size; SIZE_MAX for an endless stream
  };
  const Case cases[] = {{"/big", kBigReply}, {"/flood", SIZE_MAX}};
  for (const auto& c : cases) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << c.path;
    // Once the reply has started, reads nothing for a good while; then what
    // the socket buffers held comes, and the end.
    ASSERT_TRUE(client.read_until("HTTP/1.1 200")) << c.path;
    std::this_thread::sleep_for(deadlines_.stalled_reply * 4);
    EXPECT_TRUE(client.wait_closed()) << c.path;
    EXPECT_LT(client.received().size(), c.whole) << c.path;
  }
}

TEST(HttpStalledWrites, ClientThatReadsWithPausesGetsTheWholeReply) {
  // After a pause the client must read a good part of its socket buffer
  // before the server sees any progress (the receiving side reopens its
  // window only then), which takes a while under a sanitizer: the deadline
  // is longer here, and the pauses well within it.
  ClientDeadlines deadlines = short_deadlines();
  deadlines.stalled_reply = 2s;
  testing::RouteServer server(routes(), deadlines);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Each pause while the server waits to write; then the rest, until the
  // idle connection is closed.
  for (int pause = 0; pause < 4; ++pause) {
    client.read_more(4 << 20);
    std::this_thread::sleep_for(600ms);
  }
  client.read_more(kBigReply);
  ASSERT_GT(client.received().size(), kBigReply);
  EXPECT_EQ(client.received().substr(client.received().size() - 10), std::string(10, 'b'));
  EXPECT_NE(client.received().find("HTTP/1.1 200"), std::string::npos);
}

// HTTP/2 ----------------------------------------------------------------

constexpr std::string_view kMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The header block of GET /ping, as HPACK codes it: :method GET and :scheme
// http from the static table, then :path and :authority as literals.
const std::string kPingBlock = std::string("\x82\x86\x04\x05/ping\x01\x09") + "127.0.0.1";

TEST_F(HttpDeadlinesTest, Http2PrefaceMustCompleteInTime) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"part of the opening", std::string(kMagic.substr(0, 10))},
      {"the opening without SETTINGS", std::string(kMagic)},
  };
  // The idle deadline far beyond what wait_closed() waits, so that a closing
  // seen at all is the head deadline's.
  ClientDeadlines long_idle = deadlines_;
  long_idle.idle = 10 * RawClient::kWaitLimit;
  testing::RouteServer server{routes(), long_idle};
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.sent)) << c.name;
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(client.closed_after(), long_idle.head) << c.name;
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

TEST_F(HttpDeadlinesTest, Http2BodyThatStopsComingResetsTheStream) {
  testing::H2Client client(server_.port());
  const testing::H2Client::Fields json{{"content-type", "application/json"}};
  // Head only; then nothing.
  auto silent = client.submit_open("POST", "/echo", json);
  // Part of the body; then nothing.
  auto stopped = client.submit_open("POST", "/echo", json);
  client.send_body(stopped, "\"abc", false);
  auto asked = Clock::now();
  ASSERT_TRUE(client.pump_until([&] { return client.stream(silent).closed && client.stream(stopped).closed; }));
  EXPECT_GE(Clock::now() - asked, deadlines_.body_idle - 50ms);
  for (auto id : {silent, stopped}) {
    EXPECT_EQ(client.stream(id).status, 0) << id;
    EXPECT_EQ(client.stream(id).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << id;
  }
  // Only the streams went: the connection still answers.
  EXPECT_FALSE(client.disconnected());
  auto next = client.get("/ping");
  EXPECT_TRUE(client.pump_until([&] { return client.stream(next).status == 200; }));
}

TEST_F(HttpDeadlinesTest, Http2BodyDeadlineIsPerByteNotForTheWholeBody) {
  testing::H2Client client(server_.port());
  auto id = client.submit_open("POST", "/echo", {{"content-type", "application/json"}});
  // Eight pieces, half the body deadline apart: twice the deadline in all.
  std::string body = "\"" + std::string(14, 'x') + "\"";
  for (std::size_t at = 0; at < body.size(); at += 2) {
    auto until = Clock::now() + deadlines_.body_idle / 2;
    client.pump_until([&] { return Clock::now() >= until; });
    client.send_body(id, body.substr(at, 2), at + 2 == body.size());
  }
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, body);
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


// A header block must be complete within the head deadline from its first
// frame, as an HTTP/1.1 head must: the connection gets GOAWAY and closes
// (before the idle deadline, which an open stream would switch off).
TEST_F(HttpDeadlinesTest, Http2HeaderBlockMustCompleteInTime) {
  using tolvark::testing::h2_frame;
  const std::string ping_request = h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1,
                                            kPingBlock);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"HEADERS without END_HEADERS", tolvark::testing::h2_preface() + tolvark::testing::h2_unfinished_headers(1)},
      {"and a CONTINUATION without it",
       tolvark::testing::h2_preface() + h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, kPingBlock.substr(0, 2)) +
           h2_frame(NGHTTP2_CONTINUATION, 0, 1, kPingBlock.substr(2, 7))},
      {"a HEADERS frame cut short", tolvark::testing::h2_preface() + ping_request.substr(0, ping_request.size() - 3)},
      {"after a request answered", tolvark::testing::h2_preface() + ping_request + tolvark::testing::h2_unfinished_headers(3)},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.sent)) << c.name;
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(client.closed_after(), deadlines_.head - 50ms) << c.name;
    EXPECT_LT(client.closed_after(), deadlines_.idle) << c.name;
    EXPECT_EQ(tolvark::testing::h2_goaway_code(tolvark::testing::h2_frames_in(client.received())), NGHTTP2_NO_ERROR) << c.name;
  }

  // A block whose end comes within the deadline is served.
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(tolvark::testing::h2_preface() + h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, kPingBlock.substr(0, 2))));
  std::this_thread::sleep_for(deadlines_.head / 2);
  ASSERT_TRUE(client.send(h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, kPingBlock.substr(2))));
  EXPECT_TRUE(client.read_until("pong"));
}

// The block of a stream that is not taken (refused past the stream limit,
// or reset for its header list) is dropped as it comes, but a block left
// unfinished holds the connection all the same: the head deadline ends it,
// while an open event stream would keep the idle deadline off for ever.
TEST_F(HttpDeadlinesTest, Http2BlockOfAStreamNotTakenMustCompleteInTime) {
  using tolvark::testing::h2_frame;
  const std::string ticks =
      h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1,
               std::string("\x82\x86\x04\x06/ticks\x01\x09") + "127.0.0.1");
  // The HEADERS frame of a block whose fields pass the header list limit
  // many times over, without the CONTINUATION that would end it.
  const std::string bomb = tolvark::testing::h2_reference_bomb(3, "/ping", 20000);
  const std::string oversized_start = bomb.substr(0, 9 + 16384);
  struct Case {
    const char* name;
    std::uint32_t max_streams;
    std::string unfinished;
  };
  const Case cases[] = {
      {"refused past the stream limit", 1, tolvark::testing::h2_unfinished_headers(3)},
      {"reset for its header list", 100, oversized_start},
  };
  for (const auto& c : cases) {
    ClientDeadlines deadlines = deadlines_;
    deadlines.http2.max_streams = c.max_streams;
    testing::RouteServer server{routes(), deadlines};
    RawClient client(server.port());
    ASSERT_TRUE(client.send(tolvark::testing::h2_preface() + ticks)) << c.name;
    ASSERT_TRUE(client.read_until(": keep-alive")) << c.name;
    ASSERT_TRUE(client.send(c.unfinished)) << c.name;
    auto sent = Clock::now();
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(Clock::now() - sent, deadlines.head - 50ms) << c.name;
    EXPECT_EQ(tolvark::testing::h2_goaway_code(tolvark::testing::h2_frames_in(client.received())), NGHTTP2_NO_ERROR)
        << c.name;
  }

  // The end of such a block, in time, ends its deadline: the connection
  // stays while the event stream is open.
  ClientDeadlines deadlines = deadlines_;
  deadlines.http2.max_streams = 1;
  testing::RouteServer server{routes(), deadlines};
  RawClient client(server.port());
  ASSERT_TRUE(client.send(tolvark::testing::h2_preface() + ticks + tolvark::testing::h2_unfinished_headers(3)));
  std::this_thread::sleep_for(deadlines.head / 2);
  ASSERT_TRUE(client.send(h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 3, "")));
  std::this_thread::sleep_for(deadlines.head * 2);
  client.drain();
  ASSERT_TRUE(client.send(tolvark::testing::h2_ping()));
  EXPECT_TRUE(client.read_until(std::string(8, 'p'))) << "no PING answer: the connection was closed";
}

// Sends `frame` every `gap` until the server closes the connection or
// kGiveUp passes.
void repeat_until_closed(RawClient& client, const std::string& frame, std::chrono::milliseconds gap) {
  auto until = Clock::now() + kGiveUp;
  while (Clock::now() < until && client.send(frame)) {
    std::this_thread::sleep_for(gap);
    client.drain();
  }
  client.wait_closed();
}

// The control frames a client may send without a request.
struct ControlFrame {
  const char* name;
  std::string frame;
};
std::vector<ControlFrame> control_frames() {
  return {
      {"PING", tolvark::testing::h2_ping()},
      {"SETTINGS", tolvark::testing::h2_settings()},
      {"WINDOW_UPDATE", tolvark::testing::h2_window_update()},
      {"PRIORITY", tolvark::testing::h2_frame(NGHTTP2_PRIORITY, 0, 1, std::string("\0\0\0\0\x10", 5))},
  };
}

TEST_F(HttpDeadlinesTest, Http2ControlFramesDoNotKeepAConnectionWithoutStreams) {
  for (const auto& c : control_frames()) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(tolvark::testing::h2_preface())) << c.name;
    repeat_until_closed(client, c.frame, 50ms);
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(client.closed_after(), deadlines_.idle - 50ms) << c.name;
    EXPECT_LT(client.closed_after(), kGiveUp) << c.name;
    EXPECT_EQ(tolvark::testing::h2_goaway_code(tolvark::testing::h2_frames_in(client.received())), NGHTTP2_NO_ERROR) << c.name;
  }
}

TEST_F(HttpDeadlinesTest, Http2FloodOfControlFramesEndsTheConnection) {
  for (const auto& c : control_frames()) {
    RawClient client(server_.port());
    std::string flood = tolvark::testing::h2_preface();
    for (int i = 0; i < 2000; ++i) flood += c.frame;
    client.send(flood);
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_LT(client.closed_after(), deadlines_.idle) << c.name;
    EXPECT_EQ(tolvark::testing::h2_goaway_code(tolvark::testing::h2_frames_in(client.received())), NGHTTP2_ENHANCE_YOUR_CALM)
        << c.name;
  }

  // A few hundred control frames before each request are no flood.
  RawClient client(server_.port());
  std::string sent = tolvark::testing::h2_preface();
  for (std::uint32_t stream = 1; stream <= 5; stream += 2) {
    for (int i = 0; i < 250; ++i) sent += tolvark::testing::h2_ping();
    sent += tolvark::testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, stream,
                              kPingBlock);
  }
  ASSERT_TRUE(client.send(sent));
  client.wait_closed();  // at the idle deadline
  auto frames = tolvark::testing::h2_frames_in(client.received());
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const auto& f) { return f.type == NGHTTP2_DATA && f.payload == "pong"; }),
            3);
  EXPECT_EQ(tolvark::testing::h2_goaway_code(frames), NGHTTP2_NO_ERROR);
}

}  // namespace
}  // namespace tolvark::proxy::http
