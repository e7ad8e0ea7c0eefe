// The event routes: reading the events file back, and the live stream.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "handlers/events.h"
#include "http_client.h"
#include "proxy_process.h"
#include "routes.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `count` lines {"n":1} to {"n":count}, each ended by a line feed.
std::string numbered_lines(int from, int to) {
  std::string out;
  // The doubled braces are fmt escapes for literal braces, so n = 3 gives the text {"n":3} and a
  // line feed.
  for (int n = from; n <= to; ++n) out += fmt::format("{{\"n\":{}}}\n", n);
  return out;
}

// The "n" of each event, in the order given.
std::vector<int> numbers(const std::vector<boost::json::value>& events) {
  std::vector<int> out;
  for (const auto& event : events) {
    // Values that are not objects, and objects without "n", map to -1, so the order and count of
    // such events can still be checked: [1] gives -1.
    const auto* object = event.if_object();
    const auto* n = object ? object->if_contains("n") : nullptr;
    out.push_back(n ? static_cast<int>(n->to_number<std::int64_t>()) : -1);
  }
  return out;
}

// Counts down inclusively. descending(150, 51) holds 100 numbers, and a `from` below `to` gives an
// empty vector.
std::vector<int> descending(int from, int to) {
  std::vector<int> out;
  for (int n = from; n >= to; --n) out.push_back(n);
  return out;
}

TEST(ReadRecentEvents, LastHundredLinesNewestFirst) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::vector<int> expected;
  };
  // Lines 141 to 150 damaged: the hundred examined lines hold 90 events.
  std::string damaged = numbered_lines(1, 140);
  for (int n = 141; n <= 150; ++n) damaged += fmt::format("{{\"n\":{}\n", n);
  std::string blanks = numbered_lines(1, 150) + "\n\n   \n";  // three empty lines count too
  // Only events 1 to 39 are expected, so the events written after the invalid line, 41 to 60, are
  // not expected back either.
  std::string bad_utf8 = numbered_lines(1, 39) + "{\"n\":\"\xff\"}\n" + numbered_lines(41, 60);
  std::vector<int> mixed = descending(140, 51);
  const std::vector<Case> cases = {
      {"150 valid lines", numbered_lines(1, 150), descending(150, 51)},
      {"fewer than a hundred", numbered_lines(1, 7), descending(7, 1)},
      {"damaged lines among the last hundred", damaged, descending(140, 51)},
      {"empty lines are skipped and count", blanks, descending(150, 54)},
      {"line 40 not UTF-8", bad_utf8, descending(39, 1)},
      {"CRLF ends and a last line without a line feed", "{\"n\":1}\r\n{\"n\":2}\r\n{\"n\":3}", {3, 2, 1}},
      {"a cut-off last line", numbered_lines(1, 3) + "{\"n\":4,", {3, 2, 1}},
      {"JSON values of any kind", "[1]\n\"text\"\n7\n{\"n\":5}\n", {5, -1, -1, -1}},
      {"empty file", "", {}},
  };
  // The same file is rewritten for every case, and the case name is attached to any failure.
  for (const Case& c : cases) {
    dir.write("events.ndjson", c.content);
    EXPECT_EQ(numbers(read_recent_events(dir / "events.ndjson")), c.expected) << c.name;
  }
  // A missing file and a directory both give an empty list rather than an error.
  EXPECT_TRUE(read_recent_events(dir / "missing.ndjson").empty());
  EXPECT_TRUE(read_recent_events(dir.path()).empty()) << "a folder reads as nothing";
}

TEST(ReadRecentEvents, LongFileLongLines) {
  TempDir dir;
  std::string content;
  std::string pad(9000, 'p');  // longer than the read buffer
  // 3000 lines of over 9000 bytes each. Only the newest hundred come back, and the pad of the
  // newest must arrive whole.
  for (int n = 1; n <= 3000; ++n) content += fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\n", n, pad);
  dir.write("events.ndjson", content);
  auto events = read_recent_events(dir / "events.ndjson");
  EXPECT_EQ(numbers(events), descending(3000, 2901));
  EXPECT_EQ(events.front().at("pad").as_string(), pad);
}

TEST(EventsRoute, RepliesWithTheFileCounterAndPath) {
  TempDir dir;
  dir.write("events.ndjson", "{\"b\":1,\"a\":2}\nnot json\n[3]\n");
  auto state = make_app_state({}, dir / "events.ndjson");
  state->events_emitted->store(7);  // events the queue dropped count too
  RouteServer server(proxy_routes(state));
  auto reply = send_raw(server.port(), get_request("/admin/events"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  std::string path;
  json::write_string(dir / "events.ndjson", path);
  // Keys come out sorted, including inside events ("a" before "b"). "not json" is dropped and the
  // rest come newest first. total_events is the counter's 7, not the file's 2. The path is
  // JSON-encoded the same way for comparison.
  EXPECT_EQ(reply.body, R"({"events":[[3],{"a":2,"b":1}],"file_path":)" + path + R"(,"returned":2,"total_events":7})");

  // A path in a folder that does not exist gives no events and zero counts.
  auto missing = make_app_state({}, dir / "nowhere/events.ndjson");
  RouteServer empty(proxy_routes(missing));
  std::string missing_path;
  json::write_string(dir / "nowhere/events.ndjson", missing_path);
  EXPECT_EQ(send_raw(empty.port(), get_request("/admin/events")).body,
            R"({"events":[],"file_path":)" + missing_path + R"(,"returned":0,"total_events":0})");
}

// Only latency_us varies, so the stream tests use it as the event's sequence number.
ToolCallEvent event_number(std::uint64_t n) {
  ToolCallEvent event;
  event.timestamp = 1'700'000'000'000;
  event.session_id = "s";
  event.tool_name = "grep";
  event.verdict = "allow";
  event.latency_us = n;
  return event;
}

std::string event_text(const ToolCallEvent& event) {
  std::string out;
  event_to_json(event, out);
  return out;
}

TEST(EventStreamSource, EventsLagIdleAndClose) {
  LogCapture capture;
  // The sender is held by a unique_ptr so the test can destroy it to close the channel.
  auto sender = std::make_unique<events::BroadcastSender<ToolCallEvent>>(kEventBroadcastCapacity);
  BroadcastEventSource source(sender->subscribe());
  // A deadline five seconds ahead lets next() wait for an event instead of returning idle.
  auto soon = [] { return std::chrono::steady_clock::now() + 5s; };

  sender->send(event_number(0));
  auto first = run_to_completion(source.next(soon()));
  EXPECT_EQ(first.kind, http::StreamStep::Kind::kEvent);
  EXPECT_EQ(first.data, event_text(event_number(0)));

  // Nothing waiting: the deadline gives an idle step.
  auto idle = run_to_completion(source.next(std::chrono::steady_clock::now()));
  EXPECT_EQ(idle.kind, http::StreamStep::Kind::kIdle);

  // 300 more while the client reads nothing: the oldest 44 are lost.
  for (std::uint64_t n = 1; n <= 300; ++n) sender->send(event_number(n));
  auto after_lag = run_to_completion(source.next(soon()));
  EXPECT_EQ(after_lag.data, event_text(event_number(45)));
  for (std::uint64_t n = 46; n <= 300; ++n) {
    auto step = run_to_completion(source.next(soon()));
    ASSERT_EQ(step.data, event_text(event_number(n)));
  }
  sender.reset();  // the channel closes
  auto end = run_to_completion(source.next(soon()));
  EXPECT_EQ(end.kind, http::StreamStep::Kind::kEnd);
  // One warning gives the size of the lag, and closing the channel is logged at debug level.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARN [events/stream] client lagged by 44 events",
                                                       "DEBUG [events/stream] channel closed, ending stream"}));
}

TEST(EventStreamSource, LagIsLoggedOncePerTimeTheClientFallsBehindWithAllItMissed) {
  LogCapture capture;
  events::BroadcastSender<ToolCallEvent> sender(kEventBroadcastCapacity);
  auto source = std::make_unique<BroadcastEventSource>(sender.subscribe());
  auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
  // Every event that arrives is counted, so once the queue is drained, sent - delivered is the
  // number lost.
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  // Reads `count` events (all that are waiting when 0) and checks that each
  // comes in order, after the ones it follows.
  std::uint64_t last = 0;
  auto read = [&](std::uint64_t count) {
    for (std::uint64_t i = 0; count == 0 || i < count; ++i) {
      // A count of 0 uses a deadline of now, so the loop ends at the first idle step once nothing
      // is waiting.
      auto step = run_to_completion(source->next(count == 0 ? std::chrono::steady_clock::now() : soon()));
      if (step.kind == http::StreamStep::Kind::kIdle) break;
      ASSERT_EQ(step.kind, http::StreamStep::Kind::kEvent);
      auto value = json::parse_json(step.data);
      ASSERT_TRUE(value.ok());
      std::uint64_t number = value.value().as_object().at("latency_us").to_number<std::uint64_t>();
      // The first event has nothing before it. After that, latency_us must strictly rise; gaps
      // where events were lost are allowed.
      if (delivered != 0) {
        ASSERT_GT(number, last);
      }
      last = number;
      ++delivered;
    }
  };
  auto send = [&](std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) sender.send(event_number(sent++));
  };
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      if (line.starts_with("WARN")) out.push_back(line);
    }
    return out;
  };

  // Falling behind twenty times over without ever catching up is one lag.
  for (int round = 0; round < 20; ++round) {
    send(300);
    read(10);
  }
  // No warning while the client is still behind: the lag is reported only once it catches up.
  EXPECT_TRUE(warnings().empty());
  read(0);  // caught up: nothing is waiting
  const std::uint64_t first_missed = sent - delivered;
  ASSERT_GT(first_missed, 20u * 44);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"WARN [events/stream] client lagged by " +
                                                  std::to_string(first_missed) + " events"}));

  // Keeping up is no lag; falling behind again is a new one.
  send(100);
  read(0);
  EXPECT_EQ(warnings().size(), 1u);
  // 257 is one more than the 256 the buffer keeps, so exactly one is lost and reported as a lag of
  // 1.
  send(257);
  read(0);
  EXPECT_EQ(sent - delivered, first_missed + 1);
  // A stream that ends while its client is behind says what it missed.
  send(300);
  read(1);
  source.reset();
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "WARN [events/stream] client lagged by " + std::to_string(first_missed) + " events",
                            "WARN [events/stream] client lagged by 1 events",
                            "WARN [events/stream] client lagged by 44 events"}));
}

TEST(EventStreamRoute, DeliversEventsSentAfterSubscribingAndKeepAliveComments) {
  auto state = make_app_state();
  std::vector<http::Route> routes = {
      {"GET", "/admin/events/stream", http::BodyKind::kNone,
       [state](http::Request) { return handle_events_stream(state, 50ms); }}};
  RouteServer server(std::move(routes));
  // Another subscriber is there already, so this event is really sent; the
  // client that comes later does not get it.
  auto console = state->event_broadcast.subscribe();
  // send returns how many subscribers the event reached: here only the console.
  ASSERT_EQ(state->event_broadcast.send(event_number(1)), 1u);

  StreamClient client(server.port(), get_request("/admin/events/stream"));
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  auto head = parse_reply(client.received());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  EXPECT_EQ(head.headers["cache-control"], "no-cache");
  // Where the body begins, so later searches skip the head.
  std::size_t body_start = client.received().find("\r\n\r\n") + 4;

  // The handler subscribed before it answered.
  EXPECT_EQ(state->event_broadcast.send(event_number(2)), 2u);
  std::string expected = "data: " + event_text(event_number(2)) + "\n\n";
  ASSERT_TRUE(client.read_until(expected, body_start)) << client.received();
  // Event 1 was sent before the handler subscribed, so it must not appear.
  EXPECT_EQ(client.received().find(event_text(event_number(1))), std::string::npos);
  std::size_t after_event = client.received().find(expected) + expected.size();
  // With nothing more sent, a keep-alive comment must follow the event.
  EXPECT_TRUE(client.read_until(": keep-alive\n\n", after_event)) << client.received();
}

}  // namespace
}  // namespace tolvark::proxy::testing
