// The HTTP/2 session of the server: the same replies as HTTP/1.1, streams
// served independently on one connection, deferred event streams, flow
// control, resets, GOAWAY, the stream limits, and what a connection may
// cost the server: its header lists, its refused streams, and the queue for
// a client that does not read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "curl_fetch.h"
#include "events/broadcast.h"
#include "h2_client.h"
#include "h2_frames.h"
#include "http_client.h"
#include "http/header_block_edge.h"
#include "http/in_flight.h"
#include "http/request_flow.h"
#include "proxy_process.h"
#include "raw_client.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvark::testing::eventually;
using testing::expect_same_replies;
using testing::fetch;
using testing::FetchRequest;
using testing::H2Client;
using testing::Protocol;

// Requests held at /wait until the test opens the gate. Safe to share
// between threads.
struct Gate {
  std::atomic<int> waiting{0};
  std::atomic<bool> open{false};
};

// Events for /events streams: every stream gets each text sent after it
// started; the text "<end>" ends the streams, and "<throw>" makes their
// sources fail. Counts its live sources, so
// that a test can see every stream let go of its source.
struct Feed {
  events::BroadcastSender<std::string> sender{16};
  std::atomic<int> live_sources{0};
};

class FeedSource : public EventSource {
 public:
  explicit FeedSource(std::shared_ptr<Feed> feed) : live_(std::move(feed)), events_(live_.feed->sender.subscribe()) {}

  asio::awaitable<StreamStep> next(std::chrono::steady_clock::time_point deadline) override {
    using Status = events::Received<std::string>::Status;
    while (true) {
      auto got = co_await events_.recv_until(deadline);
      switch (got.status) {
        case Status::kValue:
          if (*got.value == "<end>") co_return StreamStep{};
          if (*got.value == "<throw>") throw std::runtime_error("the source failed");
          co_return StreamStep{StreamStep::Kind::kEvent, *got.value};
        case Status::kTimedOut:
          co_return StreamStep{StreamStep::Kind::kIdle, ""};
        case Status::kClosed:
          co_return StreamStep{};
        case Status::kLagged:
          continue;
      }
    }
  }
  bool endless() const override { return true; }

 private:
  // Counts the source live from before it subscribes until after it has
  // unsubscribed (members go in reverse order).
  struct Live {
    explicit Live(std::shared_ptr<Feed> f) : feed(std::move(f)) { ++feed->live_sources; }
    ~Live() { --feed->live_sources; }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    std::shared_ptr<Feed> feed;
  };
  Live live_;
  events::BroadcastReceiver<std::string> events_;
};

// A body whose every position matters: bytes lost, doubled or reordered
// anywhere show.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

const std::string kBig = patterned(5 * 1024 * 1024 + 7);

std::vector<Route> routes(std::shared_ptr<Gate> gate, std::shared_ptr<Feed> feed) {
  std::vector<Route> out;
  out.push_back({"GET", "/ping", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   co_return text_response(200, "pong");
                 }});
  out.push_back({"POST", "/echo", BodyKind::kJson, [](Request r) -> asio::awaitable<Response> {
                   Response reply = json_response(201, r.json);
                   reply.headers.set("x-query", r.target.substr(r.path.size()));
                   co_return reply;
                 }});
  out.push_back({"GET", "/boom", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   throw std::runtime_error("broken handler");
                   co_return empty_response(200);
                 }});
  out.push_back({"GET", "/big", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   Response reply = text_response(200, kBig);
                   reply.headers.add("x-repeated", "one");
                   reply.headers.add("x-repeated", "two");
                   co_return reply;
                 }});
  out.push_back({"GET", "/wait", BodyKind::kNone, [gate](Request) -> asio::awaitable<Response> {
                   ++gate->waiting;
                   asio::steady_timer pause(co_await asio::this_coro::executor);
                   while (!gate->open) {
                     pause.expires_after(5ms);
                     co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                   }
                   --gate->waiting;
                   co_return text_response(200, "opened");
                 }});
  out.push_back({"GET", "/events", BodyKind::kNone, [feed](Request) -> asio::awaitable<Response> {
                   co_return event_stream_response(std::make_shared<FeedSource>(feed), std::chrono::hours(1));
                 }});
  // Quiet streams that tick: a stream whose client went is noticed soon.
  out.push_back({"GET", "/events-ticking", BodyKind::kNone, [feed](Request) -> asio::awaitable<Response> {
                   co_return event_stream_response(std::make_shared<FeedSource>(feed), 10ms);
                 }});
  return out;
}

class Http2Test : public ::testing::Test {
 protected:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  testing::RouteServer server_{routes(gate_, feed_)};

  // Sends `text` to every /events stream; true when at least `streams` got it.
  bool publish(const std::string& text, std::size_t streams = 1) { return feed_->sender.send(text) >= streams; }
};

std::string json_body_of(std::size_t size) { return "\"" + std::string(size - 2, 'j') + "\""; }

// A client that gives received data back to the server only through
// read_to_close(), with stream windows of `window` bytes.
testing::H2Options manual_window(std::uint32_t window) {
  testing::H2Options options;
  options.initial_window = window;
  options.manual_window = true;
  return options;
}

// Pumps until stream `id` is closed, giving back every byte it receives.
bool read_to_close(H2Client& client, std::int32_t id) {
  return client.pump_until([&] {
    client.consume(id, client.stream(id).unconsumed);
    return client.stream(id).closed;
  });
}

TEST_F(Http2Test, GivesTheSameRepliesAsHttp1) {
  const std::string json = "application/json";
  auto post = &FetchRequest::post;
  expect_same_replies(server_.port(), {
      {"text", {"GET", "/ping?q=1"}, 200},
      {"head", {"HEAD", "/ping"}, 200},
      {"unknown path", {"GET", "/nowhere"}, 404},
      {"wrong method", {"DELETE", "/ping"}, 405},
      {"get on a post route", {"GET", "/echo"}, 405},
      {"foreign host", {"GET", "/ping", {"Host: evil.example:80"}}, 421},
      {"foreign host on an unknown path", {"GET", "/nowhere", {"Host: evil.example"}}, 421},
      {"no content type", post("/echo", {}, "{}"), 415},
      {"text content type", post("/echo", {"Content-Type: text/plain"}, "{}"), 415},
      {"not json", post("/echo", {"Content-Type: " + json}, "{\"a\":"), 400},
      {"empty body", post("/echo", {"Content-Type: " + json}, ""), 400},
      {"json", post("/echo?x=y", {"Content-Type: " + json}, R"({"b":[1,2],"a":null})"), 201},
      {"body at the limit", post("/echo", {"Content-Type: " + json}, json_body_of(kMaxJsonBody)), 201},
      {"body over the limit", post("/echo", {"Content-Type: " + json}, json_body_of(kMaxJsonBody + 1)), 413},
      {"handler failure", {"GET", "/boom"}, 500},
      {"multi-megabyte reply", {"GET", "/big"}, 200},
  });
  // A few of the replies in full, so that both cannot be wrong alike.
  auto big = fetch(server_.port(), Protocol::kHttp2, {"GET", "/big"});
  EXPECT_TRUE(big.body == kBig);
  EXPECT_EQ(big.headers["x-repeated"], "one, two");
  EXPECT_EQ(big.headers["content-length"], std::to_string(kBig.size()));
  auto echo = fetch(server_.port(), Protocol::kHttp2,
                    post("/echo?x=y", {"Content-Type: application/json"}, R"({"b":1,"a":2})"));
  EXPECT_EQ(echo.body, R"({"a":2,"b":1})");
  EXPECT_EQ(echo.headers["x-query"], "?x=y");
  EXPECT_EQ(echo.headers["content-type"], "application/json");
}

TEST_F(Http2Test, EventStreamIsTheSameOverBothProtocols) {
  for (Protocol protocol : {Protocol::kHttp1, Protocol::kHttp2}) {
    SCOPED_TRACE(testing::protocol_name(protocol));
    // A text published while the previous round's stream still listens
    // would count as delivered before this round's stream has subscribed.
    ASSERT_TRUE(eventually([&] { return feed_->live_sources == 0; }));
    std::atomic<bool> done{false};
    testing::Fetched got;
    std::thread client([&] {
      got = fetch(server_.port(), protocol, {"GET", "/events"});
      done = true;
    });
    // Each text goes out once the stream has subscribed.
    ASSERT_TRUE(eventually([&] { return publish("first"); }));
    publish("two\nlines");
    publish("<end>");
    client.join();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers["content-type"], "text/event-stream");
    EXPECT_EQ(got.headers["cache-control"], "no-cache");
    EXPECT_EQ(got.headers.count("content-length"), 0u);
    EXPECT_EQ(got.body, "data: first\n\ndata: two\ndata: lines\n\n");
  }
  EXPECT_TRUE(eventually([&] { return feed_->live_sources == 0; }));
}

TEST_F(Http2Test, StreamsOfOneConnectionAreServedIndependently) {
  H2Client client(server_.port());
  auto waiting = client.get("/wait");
  auto events = client.get("/events");
  ASSERT_TRUE(client.pump_until([&] { return gate_->waiting == 1 && client.stream(events).status == 200; }));
  // The event stream's head is out before any event.
  EXPECT_EQ(client.stream(events).header("content-type"), "text/event-stream");
  EXPECT_EQ(client.stream(events).body, "");

  // While one handler waits and one stream is quiet, others come and go.
  auto ping = client.get("/ping");
  auto big = client.get("/big");
  auto echo = client.submit("POST", "/echo", {{"content-type", "application/json"}}, std::string("[true]"));
  ASSERT_TRUE(client.finish(ping));
  ASSERT_TRUE(client.finish(big));
  ASSERT_TRUE(client.finish(echo));
  EXPECT_EQ(client.stream(ping).body, "pong");
  EXPECT_TRUE(client.stream(big).body == kBig);
  EXPECT_EQ(client.stream(echo).status, 201);
  EXPECT_EQ(client.stream(echo).body, "[true]");

  ASSERT_TRUE(publish("hello"));
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).body == "data: hello\n\n"; }));
  EXPECT_FALSE(client.stream(waiting).closed);

  gate_->open = true;
  ASSERT_TRUE(client.finish(waiting));
  EXPECT_EQ(client.stream(waiting).body, "opened");
  EXPECT_FALSE(client.stream(events).closed);

  publish("<end>");
  ASSERT_TRUE(client.finish(events));
  EXPECT_TRUE(client.stream(events).ended);
  EXPECT_EQ(client.stream(events).error, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.stream(events).body, "data: hello\n\n");
  EXPECT_FALSE(client.disconnected());
  EXPECT_TRUE(eventually([&] { return feed_->live_sources == 0; }));
}

TEST_F(Http2Test, FlowControlHoldsOneStreamWithoutStallingAnother) {
  testing::H2Options options = manual_window(16 * 1024);
  H2Client client(server_.port(), options);
  auto held = client.get("/big");
  auto read = client.get("/big");
  // Only `read` gets its data acknowledged.
  ASSERT_TRUE(read_to_close(client, read));
  EXPECT_TRUE(client.stream(read).body == kBig);
  EXPECT_FALSE(client.stream(held).closed);
  EXPECT_LE(client.stream(held).body.size(), options.initial_window);

  ASSERT_TRUE(read_to_close(client, held));
  EXPECT_TRUE(client.stream(held).ended);
  EXPECT_TRUE(client.stream(held).body == kBig);
}

TEST_F(Http2Test, AnEventStreamToAClientThatStopsReadingLosesEventsInsteadOfPilingThemUp) {
  H2Client client(server_.port(), manual_window(4 * 1024));
  auto events = client.get("/events");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status == 200; }));
  // Far more than the window holds, each given time to be taken.
  constexpr int kEvents = 400;
  const std::string event(1000, 'e');
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(publish(event));
    std::this_thread::sleep_for(2ms);
  }
  publish("<end>");
  ASSERT_TRUE(read_to_close(client, events));
  EXPECT_TRUE(client.stream(events).ended);
  // What the window held, the event in hand and what the source still keeps
  // (16): the rest was lost, not kept for a client that did not read.
  std::size_t received = 0;
  const std::string& body = client.stream(events).body;
  for (std::size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) ++received;
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 40u);
}

TEST_F(Http2Test, RequestBodiesAreLimitedWithoutADeclaredLength) {
  H2Client client(server_.port());
  auto fits = client.submit("POST", "/echo", {{"content-type", "application/json"}}, json_body_of(kMaxJsonBody));
  auto over = client.submit("POST", "/echo", {{"content-type", "application/json"}}, json_body_of(kMaxJsonBody + 1));
  ASSERT_TRUE(client.finish(fits));
  ASSERT_TRUE(client.finish(over));
  EXPECT_EQ(client.stream(fits).status, 201);
  EXPECT_EQ(client.stream(fits).body.size(), kMaxJsonBody);
  EXPECT_EQ(client.stream(over).status, 413);
  EXPECT_EQ(client.stream(over).body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(Http2Test, ResetStreamsLetGoOfTheirWork) {
  H2Client client(server_.port());
  auto events = client.get("/events-ticking");
  auto upload = client.submit("POST", "/echo", {{"content-type", "application/json"}}, json_body_of(1024 * 1024));
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status == 200; }));
  EXPECT_EQ(feed_->live_sources, 1);
  client.reset(events);
  client.reset(upload);
  auto ping = client.get("/ping");
  ASSERT_TRUE(client.finish(ping));
  EXPECT_EQ(client.stream(ping).body, "pong");
  EXPECT_EQ(client.stream(upload).status, 0);
  EXPECT_EQ(client.stream(events).error, NGHTTP2_CANCEL);
  // The stream's source goes at its next tick.
  EXPECT_TRUE(eventually([&] { return feed_->live_sources == 0; }));

  // A handler that finishes after its stream was reset answers nobody.
  auto waiting = client.get("/wait");
  ASSERT_TRUE(client.pump_until([&] { return gate_->waiting == 1; }));
  client.reset(waiting);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(waiting).closed; }));
  gate_->open = true;
  ASSERT_TRUE(eventually([&] { return gate_->waiting == 0; }));
  auto after = client.get("/ping");
  ASSERT_TRUE(client.finish(after));
  EXPECT_EQ(client.stream(after).body, "pong");
  EXPECT_EQ(client.stream(waiting).status, 0);
  EXPECT_FALSE(client.disconnected());
}

// Requests whose bodies never come, reset by the client, leave nothing to
// write: they stop counting as in flight all the same, while the connection
// stays open, however many come.
TEST_F(Http2Test, StreamsResetBeforeTheirBodyStopCounting) {
  H2Client client(server_.port());
  ASSERT_TRUE(client.finish(client.get("/ping")));
  ASSERT_TRUE(eventually([] { return requests_in_flight() == 0; }, 5s));
  constexpr int kRounds = 20;
  constexpr int kStreamsPerRound = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kStreamsPerRound; ++i) {
      ids.push_back(client.submit_open("POST", "/echo", {{"content-type", "application/json"}}));
    }
    // The heads go out before the resets (a reset before its head would
    // cancel the request in the client).
    ASSERT_TRUE(client.pump_until([] { return true; }));
    for (auto id : ids) client.reset(id);
    ASSERT_TRUE(client.pump_until([] { return true; }));
  }
  EXPECT_TRUE(eventually([] { return requests_in_flight() == 0; }, 5s)) << requests_in_flight() << " in flight";
  EXPECT_FALSE(client.disconnected());
  auto ping = client.get("/ping");
  ASSERT_TRUE(client.finish(ping));
  EXPECT_EQ(client.stream(ping).body, "pong");
}

// What a shutdown waits for: an open endless event stream is not counted
// once its handler has returned, over either protocol; a handler still
// running for a stream the client reset is counted until it returns.
TEST_F(Http2Test, InFlightCountsRunningHandlersButNoEndlessStream) {
  H2Client client(server_.port());
  auto events = client.get("/events-ticking");
  ASSERT_TRUE(client.pump_until([&] { return !client.stream(events).body.empty(); }));
  testing::RawClient http1(server_.port());
  ASSERT_TRUE(http1.send("GET /events-ticking HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(http1.read_until(": keep-alive"));
  EXPECT_TRUE(eventually([] { return requests_in_flight() == 0; }, 5s)) << requests_in_flight() << " in flight";

  auto waiting = client.get("/wait");
  ASSERT_TRUE(client.pump_until([&] { return gate_->waiting == 1; }));
  client.reset(waiting);
  // Served after the reset has been read, and its own mark let go.
  auto ping = client.get("/ping");
  ASSERT_TRUE(client.finish(ping));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests_in_flight(), 1u) << "the handler of the reset stream still runs";
  gate_->open = true;
  EXPECT_TRUE(eventually([] { return requests_in_flight() == 0; }, 5s)) << requests_in_flight() << " in flight";
  EXPECT_FALSE(client.stream(events).closed);
}

TEST_F(Http2Test, AFailingEventSourceResetsOnlyItsStream) {
  H2Client client(server_.port());
  auto events = client.get("/events");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status == 200; }));
  ASSERT_TRUE(publish("before"));
  ASSERT_TRUE(client.pump_until([&] { return !client.stream(events).body.empty(); }));
  publish("<throw>");
  ASSERT_TRUE(client.finish(events));
  EXPECT_EQ(client.stream(events).error, NGHTTP2_INTERNAL_ERROR);
  EXPECT_FALSE(client.stream(events).ended);
  EXPECT_EQ(client.stream(events).body, "data: before\n\n");
  auto ping = client.get("/ping");
  ASSERT_TRUE(client.finish(ping));
  EXPECT_EQ(client.stream(ping).body, "pong");
  EXPECT_TRUE(eventually([&] { return feed_->live_sources == 0; }));
}

TEST_F(Http2Test, GoawayFromTheClientLetsOpenStreamsFinish) {
  H2Client client(server_.port());
  auto events = client.get("/events");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status == 200; }));
  client.goaway();
  ASSERT_TRUE(client.pump_until([] { return true; }));
  ASSERT_TRUE(publish("after goaway"));
  publish("<end>");
  ASSERT_TRUE(client.finish(events));
  EXPECT_TRUE(client.stream(events).ended);
  EXPECT_EQ(client.stream(events).body, "data: after goaway\n\n");
  // With nothing left open the server ends the connection.
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  EXPECT_TRUE(eventually([&] { return feed_->live_sources == 0; }));
}

TEST_F(Http2Test, ADroppedConnectionLetsGoOfItsStreams) {
  {
    H2Client client(server_.port());
    auto events = client.get("/events-ticking");
    client.get("/wait");
    ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status == 200 && gate_->waiting == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return feed_->live_sources == 0; }));
  gate_->open = true;
  EXPECT_TRUE(eventually([&] { return gate_->waiting == 0; }));
  // Bytes that are no HTTP/2 frame end that connection with a GOAWAY.
  auto raw = testing::send_raw(server_.port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nthis is not a frame at all");
  std::vector<int> frame_types;
  for (std::size_t at = 0; at + 9 <= raw.raw.size();) {
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(raw.raw[at + i])); };
    frame_types.push_back(static_cast<int>(byte(3)));
    at += 9 + (byte(0) << 16 | byte(1) << 8 | byte(2));
  }
  EXPECT_NE(std::find(frame_types.begin(), frame_types.end(), NGHTTP2_GOAWAY), frame_types.end());
  auto ping = fetch(server_.port(), Protocol::kHttp2, {"GET", "/ping"});
  EXPECT_EQ(ping.body, "pong");
}

TEST_F(Http2Test, StreamLimits) {
  testing::H2Options options;
  options.streams_before_settings = 1000;
  H2Client client(server_.port(), options);
  // Streams beyond the advertised limit are refused, the others served.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 101; ++i) ids.push_back(client.get("/wait"));
  ASSERT_TRUE(client.pump_until([&] { return client.stream(ids.back()).closed && gate_->waiting == 100; }));
  EXPECT_EQ(client.server_max_streams(), 100u);
  EXPECT_EQ(client.stream(ids.back()).error, NGHTTP2_REFUSED_STREAM);

  // Handlers whose streams were reset still count until they finish.
  for (int i = 0; i < 100; ++i) client.reset(ids[i]);
  auto refused = client.get("/ping");
  ASSERT_TRUE(client.finish(refused));
  EXPECT_EQ(client.stream(refused).error, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(client.stream(refused).status, 0);
  gate_->open = true;
  ASSERT_TRUE(eventually([&] { return gate_->waiting == 0; }));
  auto served = client.get("/ping");
  ASSERT_TRUE(client.finish(served));
  EXPECT_EQ(client.stream(served).body, "pong");

  // A header list over the limit resets its stream, without an answer
  // (that would need the rest of it decoded in full); the connection goes on.
  H2Client::Fields big_fields, fine_fields;
  for (int i = 0; i < 7; ++i) big_fields.emplace_back("x-big-" + std::to_string(i), std::string(10 * 1024, 'x'));
  for (int i = 0; i < 6; ++i) fine_fields.emplace_back("x-big-" + std::to_string(i), std::string(10 * 1024, 'x'));
  auto big_head = client.submit("GET", "/ping", big_fields);
  auto fine_head = client.submit("GET", "/ping", fine_fields);
  ASSERT_TRUE(client.finish(big_head));
  ASSERT_TRUE(client.finish(fine_head));
  EXPECT_EQ(client.stream(big_head).status, 0);
  EXPECT_EQ(client.stream(big_head).error, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.stream(fine_head).status, 200);
  EXPECT_FALSE(client.disconnected());
}

using tolvark::testing::h2_data_on;
using tolvark::testing::h2_frame;
using tolvark::testing::h2_frames_in;
using tolvark::testing::h2_get;
using tolvark::testing::h2_get_block;
using tolvark::testing::h2_goaway_code;
using tolvark::testing::h2_preface;
using tolvark::testing::h2_reference_bomb;
using tolvark::testing::h2_resets;
using tolvark::testing::h2_unfinished_headers;
using testing::RawClient;

// A literal field with incremental indexing: ":path: /ping" goes into the
// header table.
const std::string kIndexedPingPath = std::string("\x44\x05/ping");
// A request whose :path is the newest entry of the header table.
const std::string kPathFromTable = std::string("\xbe\x82\x86\x01\x09") + "127.0.0.1";

// The frames the server has sent once stream `id` has brought "pong", or
// once it closed the connection or kWaitLimit passed.
std::vector<tolvark::testing::ReceivedFrame> frames_until_pong(RawClient& client, std::uint32_t id) {
  auto frames = h2_frames_in(client.received());
  auto until = RawClient::Clock::now() + RawClient::kWaitLimit;
  while (h2_data_on(frames, id) != "pong" && RawClient::Clock::now() < until && !client.closed()) {
    client.read_more(1);
    frames = h2_frames_in(client.received());
  }
  return frames;
}

// Checks that stream `id` was answered "pong" (`reset` 0) or reset with
// `reset` and no answer.
void expect_answered_or_reset(const std::vector<tolvark::testing::ReceivedFrame>& frames, std::uint32_t id,
                              std::uint32_t reset, const char* name) {
  if (reset == 0) {
    EXPECT_EQ(h2_data_on(frames, id), "pong") << name;
  } else {
    EXPECT_EQ(h2_resets(frames, reset), std::vector<std::uint32_t>{id}) << name;
    EXPECT_EQ(h2_data_on(frames, id), "") << name;
  }
}

// A header list is counted as it is decoded (32 bytes more per field, as
// HTTP/2 counts): one that fits is served; past kMaxHeaderBytes its stream
// is reset, the rest of its block decoded only for the header table, which
// stays in step with the client's (the next request names an entry the
// block added after its limit).
TEST_F(Http2Test, AHeaderListPastTheLimitResetsItsStreamAndTheTableStaysInStep) {
  // The request's own fields (178 bytes as counted) and the 4,000-byte field
  // (4,038) with n references to it: 15 fit, 16 do not.
  struct Case {
    const char* name;
    std::size_t references;
    std::string tail;
    std::string next_block;  // the request on stream 3
    std::uint32_t reset;     // how stream 1 ends; 0: answered
  };
  const Case cases[] = {
      {"a list at the limit", 15, "", h2_get_block("/ping"), 0},
      {"one field past it", 16, kIndexedPingPath, kPathFromTable, NGHTTP2_ENHANCE_YOUR_CALM},
      {"100,000 references", 100'000, kIndexedPingPath, kPathFromTable, NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(h2_preface() + h2_reference_bomb(1, "/ping", c.references, c.tail) +
                            h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 3,
                                     c.next_block)))
        << c.name;
    auto frames = frames_until_pong(client, 3);
    EXPECT_EQ(h2_data_on(frames, 3), "pong") << c.name;
    expect_answered_or_reset(frames, 1, c.reset, c.name);
    EXPECT_EQ(h2_goaway_code(frames), -1) << c.name;
  }
}

// A header block may name fields of the header table, but its list weighs
// no more than the whole table beside a fixed multiple of its own bytes: a
// block of a few bytes that names one large entry of the table again and
// again resets its stream, and the connection goes on.
TEST_F(Http2Test, AHeaderListWeighsAboutWhatItsBlockWeighs) {
  struct Case {
    const char* name;
    std::size_t references;  // of the 4,000-byte entry, by the request on stream 3
    std::uint32_t reset;     // how stream 3 ends; 0: answered
  };
  const Case cases[] = {
      {"the entry named once", 1, 0},
      {"named twice", 2, NGHTTP2_ENHANCE_YOUR_CALM},
      {"named 15 times (a list under the limit)", 15, NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    const std::string named = h2_get_block("/ping") + std::string(c.references, '\xbe');
    ASSERT_TRUE(client.send(h2_preface() + h2_reference_bomb(1, "/ping", 0) +
                            h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 3, named) +
                            h2_get(5, "/ping")))
        << c.name;
    auto frames = frames_until_pong(client, 5);
    EXPECT_EQ(h2_data_on(frames, 1), "pong") << c.name;
    EXPECT_EQ(h2_data_on(frames, 5), "pong") << c.name;
    expect_answered_or_reset(frames, 3, c.reset, c.name);
    EXPECT_EQ(h2_goaway_code(frames), -1) << c.name;
  }
}

// Whether a header block is left unfinished is read from the frames alone,
// whatever pieces the bytes come in: a payload is skipped, not read as
// frames.
TEST(HeaderBlockEdge, TellsAnUnfinishedBlockWhateverPiecesTheBytesComeIn) {
  const std::string preface = h2_preface();
  const std::string whole = h2_get(1, "/ping");
  const std::string open_block = h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, "\x82");
  const std::string last_piece = h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, "\x86");
  struct Case {
    const char* name;
    std::string bytes;
    bool unfinished;
  };
  const Case cases[] = {
      {"the preface alone", preface, false},
      {"a whole block", preface + whole, false},
      {"HEADERS without its end", preface + open_block, true},
      {"and a CONTINUATION without it", preface + open_block + h2_frame(NGHTTP2_CONTINUATION, 0, 1, "\x86"), true},
      {"and the CONTINUATION that ends it", preface + open_block + last_piece, false},
      {"a whole block cut short", preface + whole.substr(0, whole.size() - 1), true},
      {"a PING whose payload looks like an open HEADERS", preface + h2_frame(NGHTTP2_PING, 0, 0, open_block.substr(0, 8)),
       false},
      {"a new block after a whole one", preface + whole + h2_frame(NGHTTP2_HEADERS, 0, 3, ""), true},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    HeaderBlockEdge at_once;
    at_once.take(bytes, c.bytes.size(), now);
    EXPECT_EQ(at_once.unfinished_since().has_value(), c.unfinished) << c.name;
    HeaderBlockEdge bytewise;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytewise.take(bytes + i, 1, now);
    EXPECT_EQ(bytewise.unfinished_since().has_value(), c.unfinished) << c.name;
  }
}

ClientDeadlines with_limits(Http2Limits limits) {
  ClientDeadlines deadlines;
  deadlines.http2 = limits;
  return deadlines;
}

// Streams refused past the concurrency limit are a flood once more than the
// limit of them come within a second, whether nghttp2 refuses them (past
// the limit the server's SETTINGS named, not yet acknowledged) or the
// server's own count does (a handler of a reset stream still runs): the
// connection gets GOAWAY (ENHANCE_YOUR_CALM). Fewer are each refused once,
// and the connection goes on.
TEST(Http2RefusedStreams, MoreThanTheFloodLimitEndTheConnection) {
  auto gate = std::make_shared<Gate>();
  Http2Limits limits;
  limits.max_streams = 1;
  limits.flood_per_second = 50;
  testing::RouteServer server(routes(gate, std::make_shared<Feed>()), with_limits(limits));
  const std::string reset_first = h2_frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));
  struct Case {
    const char* name;
    std::uint32_t refused;
    // The client acknowledges the server's SETTINGS and resets the stream
    // that takes the one place, whose handler runs on.
    bool own_count;
    bool flood;
  };
  const Case cases[] = {
      {"at the limit", 50, false, false},
      {"one past it", 51, false, true},
      {"a burst far past it", 5000, false, true},
      {"at the limit, by the server's own count", 50, true, false},
      {"one past it, by the server's own count", 51, true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return gate->waiting == 0; })) << c.name;
    gate->open = false;
    RawClient client(server.port());
    std::string sent = h2_preface();
    if (c.own_count) {
      // The acknowledgement of the server's SETTINGS, once they came.
      ASSERT_TRUE(client.send(sent)) << c.name;
      client.read_more(9);
      sent = h2_frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
    }
    ASSERT_TRUE(client.send(sent + h2_get(1, "/wait"))) << c.name;
    ASSERT_TRUE(eventually([&] { return gate->waiting == 1; })) << c.name;
    auto refused_so_far = [&] { return h2_resets(h2_frames_in(client.received()), NGHTTP2_REFUSED_STREAM).size(); };
    auto wait_refused = [&](std::size_t count) {
      auto until = RawClient::Clock::now() + RawClient::kWaitLimit;
      while (refused_so_far() < count && RawClient::Clock::now() < until && !client.closed()) client.read_more(1);
    };
    if (c.own_count) {
      // Each stream once the last was refused: the client keeps to the
      // limit it acknowledged, as nghttp2 sees it.
      ASSERT_TRUE(client.send(reset_first)) << c.name;
      for (std::uint32_t i = 0; i < c.refused && client.send(h2_get(3 + 2 * i, "/ping")); ++i) wait_refused(i + 1);
    } else {
      std::string burst;
      for (std::uint32_t i = 0; i < c.refused; ++i) burst += h2_get(3 + 2 * i, "/ping");
      ASSERT_TRUE(client.send(burst)) << c.name;
    }
    if (c.flood) {
      ASSERT_TRUE(client.wait_closed()) << c.name;
      EXPECT_EQ(h2_goaway_code(h2_frames_in(client.received())), NGHTTP2_ENHANCE_YOUR_CALM) << c.name;
    } else {
      std::vector<std::uint32_t> each_once;
      for (std::uint32_t i = 0; i < c.refused; ++i) each_once.push_back(3 + 2 * i);
      wait_refused(c.refused);
      client.drain();
      auto frames = h2_frames_in(client.received());
      EXPECT_EQ(h2_resets(frames, NGHTTP2_REFUSED_STREAM), each_once) << c.name;
      EXPECT_EQ(h2_goaway_code(frames), -1) << c.name;
      EXPECT_FALSE(client.closed()) << c.name;
    }
    gate->open = true;
  }
}

// A client that sends streams to be refused and reads nothing: once more
// frames wait for it than the limit, the server stops reading from it, so
// that its sends stall instead of the queue growing. When it reads again,
// every stream it sent is refused once and the connection serves on.
TEST(Http2QueueForTheClient, IsBoundedWhileTheClientDoesNotRead) {
  namespace ip = asio::ip;
  auto gate = std::make_shared<Gate>();
  Http2Limits limits;
  limits.max_streams = 1;
  limits.flood_per_second = 1'000'000'000;  // this client is no flood here
  limits.queued_frames = 64;
  testing::RouteServer server(routes(gate, std::make_shared<Feed>()), with_limits(limits));

  asio::io_context io;
  ip::tcp::socket socket(io);
  socket.open(ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect({ip::make_address("127.0.0.1"), server.port()});
  socket.non_blocking(true);
  boost::system::error_code ec;
  std::string received;
  auto read_what_came = [&] {
    char chunk[65536];
    for (std::size_t n; (n = socket.read_some(asio::buffer(chunk), ec)) > 0 && !ec;) received.append(chunk, n);
  };
  // Sends `bytes` until all went, or nothing could be sent for `stall`, or
  // the connection failed; reads meanwhile when `reading`. Gives how many
  // bytes went.
  auto send = [&](std::string_view bytes, bool reading, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < bytes.size() && std::chrono::steady_clock::now() - last_progress < stall) {
      if (reading) read_what_came();
      std::size_t n = socket.write_some(asio::buffer(bytes.substr(sent)), ec);
      if (ec && ec != asio::error::would_block) break;
      if (n > 0) {
        sent += n;
        last_progress = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return sent;
  };

  const std::string opening = h2_preface() + h2_get(1, "/wait");
  ASSERT_EQ(send(opening, true, 5s), opening.size());
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));
  // Streams to be refused, a batch at a time, until the sends stall; far
  // fewer bytes than that would leave the queue (tens of bytes kept for
  // every one of a few bytes sent) unbounded.
  constexpr std::size_t kGiveUpAt = 16 << 20;
  constexpr std::uint32_t kBatch = 1000;
  std::uint32_t next = 3;
  std::size_t sent = 0;
  std::string unsent;
  while (sent < kGiveUpAt) {
    std::string batch;
    for (std::uint32_t i = 0; i < kBatch; ++i, next += 2) batch += h2_get(next, "/ping");
    std::size_t went = send(batch, false, 1s);
    ASSERT_FALSE(ec && ec != asio::error::would_block) << ec.message();
    sent += went;
    if (went < batch.size()) {
      unsent = batch.substr(went);
      break;
    }
  }
  ASSERT_LT(sent, kGiveUpAt) << "the server read on while the client read nothing";
  EXPECT_TRUE(received.empty());

  // Reading again: the rest goes, and every stream is refused once.
  ASSERT_EQ(send(unsent, true, 10s), unsent.size());
  const std::uint32_t streams = (next - 3) / 2;
  auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<std::uint32_t> refused;
  while (std::chrono::steady_clock::now() < until) {
    read_what_came();
    refused = h2_resets(h2_frames_in(received), NGHTTP2_REFUSED_STREAM);
    if (refused.size() >= streams) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(refused.size(), streams);
  for (std::uint32_t i = 0; i < streams; ++i) ASSERT_EQ(refused[i], 3 + 2 * i);
  gate->open = true;
  until = std::chrono::steady_clock::now() + 10s;
  while (h2_data_on(h2_frames_in(received), 1) != "opened" && std::chrono::steady_clock::now() < until) {
    read_what_came();
    std::this_thread::sleep_for(5ms);
  }
  auto frames = h2_frames_in(received);
  EXPECT_EQ(h2_data_on(frames, 1), "opened");
  EXPECT_EQ(h2_goaway_code(frames), -1);
}

// Every HEADERS that begins a block starts the head deadline for its own
// stream, whatever became of the block before it: an unfinished block after
// a stream that nghttp2 reset mid-block still ends the connection at the
// head deadline (an open stream would keep the idle deadline from it).
TEST(Http2HeaderBlockDeadline, RestartsForEachBlockAfterAResetStream) {
  ClientDeadlines deadlines;
  deadlines.head = 300ms;
  deadlines.idle = 30s;
  testing::RouteServer server(routes(std::make_shared<Gate>(), std::make_shared<Feed>()), deadlines);
  // An upper-case field name, which HTTP/2 forbids: a literal without
  // indexing and a new name.
  const std::string upper_case = h2_get_block("/ping") + std::string("\x00\x03X-Y\x01z", 7);
  struct Case {
    const char* name;
    std::string first;
    std::uint32_t reset;  // how the first stream ends
  };
  const Case cases[] = {
      {"after a field that is not allowed",
       h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1, upper_case),
       NGHTTP2_PROTOCOL_ERROR},
      {"after a header list past the limit", h2_reference_bomb(1, "/ping", 100), NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(h2_preface() + c.first + h2_unfinished_headers(3))) << c.name;
    ASSERT_TRUE(client.wait_closed()) << c.name;
    EXPECT_GE(client.closed_after(), deadlines.head - 50ms) << c.name;
    auto frames = h2_frames_in(client.received());
    EXPECT_EQ(h2_resets(frames, c.reset), std::vector<std::uint32_t>{1}) << c.name;
    EXPECT_EQ(h2_goaway_code(frames), NGHTTP2_NO_ERROR) << c.name;
  }
}

}  // namespace
}  // namespace tolvark::proxy::http
