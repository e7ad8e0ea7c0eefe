// Shutdown of the real program on SIGTERM, as on Ctrl-C: no new connections
// and no new requests, the requests in hand are answered (HTTP/1.1 with
// `Connection: close`, HTTP/2 under GOAWAY), exit status 0 as soon as they
// are; those still going near the end of the grace period are cut short
// with an answer that says so, also those whose body is still coming; the
// program is gone within the grace period whatever its clients do.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "h2_client.h"
#include "http_client.h"
#include "mock_provider.h"
#include "proxy.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "running_proxy.h"
#include "temp_dir.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

using namespace std::chrono_literals;

// A provider that holds each request until it is released (or `hold` has
// passed), saying when one has come.
class SlowProvider {
 public:
  explicit SlowProvider(std::chrono::milliseconds hold)
      : provider_([this, hold](const MockProvider::Request&) {
          asked_.fetch_add(1);
          auto until = std::chrono::steady_clock::now() + hold;
          while (!released_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
          MockProvider::Reply reply;
          reply.body = kOpenAiReply;
          return reply;
        }) {}
  ~SlowProvider() { released_.store(true); }

  std::string base_url() const { return provider_.base_url(); }
  bool asked() const { return asked_.load() > 0; }
  int asked_count() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
  std::atomic<bool> released_{false};
  MockProvider provider_;
};

TEST(Shutdown, SigtermLetsTheRequestInHandFinishAndTakesNoNewConnections) {
  SlowProvider provider(2s);
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto reply = std::async(std::launch::async, [&] { return proxy.post("/v1/chat/completions", R"({"messages":[]})"); });
  ASSERT_TRUE(eventually([&] { return provider.asked(); }));

  proxy.process().signal(SIGTERM);
  ASSERT_TRUE(proxy.process().wait_for_out("Shutting down..."));
  // The listener closes while the request is still waiting for the provider.
  EXPECT_TRUE(eventually([&] { return send_raw(proxy.port(), get_request("/health")).status == 0; }, 1s));
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);

  auto answered = reply.get();
  EXPECT_EQ(answered.status, 200) << answered.raw;
  EXPECT_NE(answered.body.find(R"("content":"hello")"), std::string::npos) << answered.body;
  EXPECT_EQ(proxy.process().wait_exit(), 0);
}

// The JSON body of the answer to a request cut short by the shutdown.
const std::string kShuttingDownBody = R"({"error":"the proxy is shutting down"})";
// The event that ends a stream cut short, in each dialect.
const std::string kOpenAiCutEvent =
    "data: {\"error\":{\"message\":\"the proxy is shutting down\",\"type\":\"server_error\"}}\n\n";
const std::string kAnthropicCutEvent =
    "event: error\ndata: {\"error\":{\"message\":\"the proxy is shutting down\",\"type\":\"api_error\"},"
    "\"type\":\"error\"}\n\n";

// A reply of each dialect whose text is `bytes` long: replayed as an event
// stream, its text is one event far larger than what the sockets hold.
std::string long_reply(const std::string& path, std::size_t bytes) {
  const std::string text(bytes, 'x');
  if (path == "/v1/messages") {
    return R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":")" + text +
           R"("}],"stop_reason":"end_turn"})";
  }
  return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         text + R"("},"finish_reason":"stop"}]})";
}

// A provider that never answers a request, except one for the model "long"
// or "longish", which gets long_reply() at once: 4 MiB or 96 KiB long.
class StalledProvider {
 public:
  StalledProvider()
      : provider_([this](const MockProvider::Request& request) {
          asked_.fetch_add(1);
          MockProvider::Reply reply;
          if (request.body.find(R"("model":"long")") != std::string::npos) {
            reply.body = long_reply(request.target, 4 * 1024 * 1024);
          } else if (request.body.find(R"("model":"longish")") != std::string::npos) {
            reply.body = long_reply(request.target, 96 * 1024);
          } else {
            reply.no_answer = true;
          }
          return reply;
        }) {}

  std::string base_url() const { return provider_.base_url(); }
  int asked_count() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
  MockProvider provider_;
};

// The last few hundred bytes of `text`, for a failure message.
std::string tail(const std::string& text) { return text.substr(text.size() - std::min<std::size_t>(text.size(), 300)); }

std::string chat_request_bytes(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Shutdown, RequestsInHandWhenTheGraceEndsAreAnsweredBeforeTheExit) {
  StalledProvider provider;
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  const std::string waiting = R"({"messages":[]})";
  // Longer than what the sockets hold while the client reads nothing
  // (HTTP/1.1, with a small receive buffer), or than the client's
  // flow-control window (HTTP/2).
  const std::string streamed = R"({"messages":[],"model":"long","stream":true})";
  const std::string streamed_h2_body = R"({"messages":[],"model":"longish","stream":true})";

  // Waiting for the provider: HTTP/1.1 (each chat route and the model list)
  // and HTTP/2 (each chat route).
  struct Waiting {
    std::string path;
    std::unique_ptr<RawClient> client;
  };
  std::vector<Waiting> waiting_h1;
  for (std::string path : {"/v1/chat/completions", "/v1/messages"}) {
    waiting_h1.push_back({path, std::make_unique<RawClient>(proxy.port())});
    ASSERT_TRUE(waiting_h1.back().client->send(chat_request_bytes(path, waiting)));
  }
  waiting_h1.push_back({"/v1/models", std::make_unique<RawClient>(proxy.port())});
  ASSERT_TRUE(waiting_h1.back().client->send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  H2Client h2(proxy.port(), H2Options{.manual_window = true});
  std::map<std::int32_t, std::string> waiting_h2;
  for (std::string path : {"/v1/chat/completions", "/v1/messages"}) {
    waiting_h2[h2.submit("POST", path, {{"content-type", "application/json"}}, waiting)] = path;
  }

  // Streamed replies whose head went out, stuck behind clients that read
  // nothing more (HTTP/1.1) or give no flow-control window back (HTTP/2).
  struct Streamed {
    std::string path;
    std::string cut_event;
    std::string unfinished_end;  // what a whole stream ends with
  };
  const std::vector<Streamed> dialects = {{"/v1/chat/completions", kOpenAiCutEvent, "data: [DONE]\n\n"},
                                          {"/v1/messages", kAnthropicCutEvent, "event: message_stop"}};
  std::vector<std::unique_ptr<RawClient>> streamed_h1;
  std::vector<std::int32_t> streamed_h2;
  for (const auto& dialect : dialects) {
    streamed_h1.push_back(std::make_unique<RawClient>(proxy.port(), 4096));
    ASSERT_TRUE(streamed_h1.back()->send(chat_request_bytes(dialect.path, streamed)));
    ASSERT_TRUE(streamed_h1.back()->read_until("\r\n\r\n"));
    streamed_h2.push_back(
        h2.submit("POST", dialect.path, {{"content-type", "application/json"}}, streamed_h2_body));
  }
  ASSERT_TRUE(h2.pump_until([&] {
    return provider.asked_count() == 9 && h2.stream(streamed_h2[0]).status == 200 &&
           h2.stream(streamed_h2[1]).status == 200;
  }));

  auto signalled = std::chrono::steady_clock::now();
  proxy.process().signal(SIGTERM);
  ASSERT_TRUE(proxy.process().wait_for_out("Grace period over: cutting short the requests in hand"))
      << proxy.process().out();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, kShutdownGrace - kShutdownAnswerTime - 100ms);

  // Each stream is read from here on, all at once: the rest of its long
  // event, then the error event instead of the stream's own end, then a
  // proper end.
  std::vector<std::future<bool>> closed_h1;
  for (auto& client : streamed_h1) {
    closed_h1.push_back(std::async(std::launch::async, [&client] { return client->wait_closed(); }));
  }
  ASSERT_TRUE(h2.pump_until([&] {
    for (std::int32_t id : streamed_h2) {
      if (auto left = h2.stream(id).unconsumed) h2.consume(id, left);
    }
    return h2.disconnected();
  }));
  for (std::size_t i = 0; i < dialects.size(); ++i) {
    SCOPED_TRACE("HTTP/1.1 stream of " + dialects[i].path);
    ASSERT_TRUE(closed_h1[i].get());
    auto answered = parse_reply(streamed_h1[i]->received());
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.headers["transfer-encoding"], "chunked");
    EXPECT_TRUE(answered.body.ends_with("\r\n0\r\n\r\n")) << tail(answered.body);
    std::string events = unchunk(answered.body);
    EXPECT_TRUE(events.ends_with(dialects[i].cut_event)) << tail(events);
    EXPECT_EQ(events.find(dialects[i].unfinished_end), std::string::npos);
  }
  for (std::size_t i = 0; i < dialects.size(); ++i) {
    SCOPED_TRACE("HTTP/2 stream of " + dialects[i].path);
    const auto& stream = h2.stream(streamed_h2[i]);
    EXPECT_EQ(stream.status, 200);
    EXPECT_TRUE(stream.ended);
    EXPECT_TRUE(stream.body.ends_with(dialects[i].cut_event)) << tail(stream.body);
    EXPECT_EQ(stream.body.find(dialects[i].unfinished_end), std::string::npos);
  }

  // The waiting ones: 503 naming the shutdown, HTTP/1.1 with the connection
  // closed after it.
  for (auto& [path, client] : waiting_h1) {
    SCOPED_TRACE("HTTP/1.1 " + path);
    ASSERT_TRUE(client->wait_closed());
    auto answered = parse_reply(client->received());
    EXPECT_EQ(answered.status, 503) << client->received();
    EXPECT_EQ(answered.headers["connection"], "close");
    EXPECT_EQ(answered.headers["content-type"], "application/json");
    EXPECT_EQ(answered.body, kShuttingDownBody);
  }
  for (const auto& [id, path] : waiting_h2) {
    SCOPED_TRACE("HTTP/2 " + path);
    EXPECT_EQ(h2.stream(id).status, 503);
    EXPECT_TRUE(h2.stream(id).ended);
    EXPECT_EQ(h2.stream(id).body, kShuttingDownBody);
  }
  EXPECT_EQ(h2.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(proxy.process().wait_exit(), 0);
}

// What a program adds to its exit beyond its own shutdown: a program built
// with AddressSanitizer checks its memory for leaks as it exits.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kExitCheck{1500};
#else
constexpr std::chrono::milliseconds kExitCheck{0};
#endif

// Clients that make a shutdown's work hard: requests whose body stops after
// a few bytes, in both framings, and a streamed reply far longer than what
// the sockets hold, to a client that reads nothing of it after its head (its
// answer can never be written). The provider answers only the stream.
struct HardClients {
  std::vector<std::string> unfinished;
  std::vector<std::unique_ptr<RawClient>> sending;
  std::unique_ptr<RawClient> stuck;

  // False when a client could not start.
  bool open(std::uint16_t port) {
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    unfinished = {head + "Content-Length: 100\r\n\r\n{\"messages\"",
                  head + "Transfer-Encoding: chunked\r\n\r\na\r\n{\"messages\""};
    for (const auto& request : unfinished) {
      sending.push_back(std::make_unique<RawClient>(port));
      if (!sending.back()->send(request)) return false;
    }
    stuck = std::make_unique<RawClient>(port, 4096);
    return stuck->send(chat_request_bytes("/v1/chat/completions", R"({"messages":[],"model":"long","stream":true})")) &&
           stuck->read_until("\r\n\r\n");
  }

  // Checks that each request whose body was coming got 503 naming the
  // shutdown, with the connection closed after it.
  void expect_bodies_cut_short() {
    for (std::size_t i = 0; i < sending.size(); ++i) {
      SCOPED_TRACE(unfinished[i]);
      ASSERT_TRUE(sending[i]->wait_closed());
      auto answered = parse_reply(sending[i]->received());
      EXPECT_EQ(answered.status, 503) << sending[i]->received();
      EXPECT_EQ(answered.headers["connection"], "close");
      EXPECT_EQ(answered.headers["content-type"], "application/json");
      EXPECT_EQ(answered.body, kShuttingDownBody);
    }
  }
};

TEST(Shutdown, BodiesStillComingAreAnsweredAndTheExitKeepsTheGraceWhateverClientsDo) {
  StalledProvider provider;
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  HardClients clients;
  ASSERT_TRUE(clients.open(proxy.port()));

  auto signalled = std::chrono::steady_clock::now();
  proxy.process().signal(SIGTERM);
  clients.expect_bodies_cut_short();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, kShutdownGrace - kShutdownAnswerTime - 100ms);
  EXPECT_EQ(proxy.process().wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace + kExitCheck);
}

TEST(Shutdown, SupervisedChildLeavesBeforeItsSupervisorWouldKillIt) {
  StalledProvider provider;
  TempDir dir;
  const std::uint16_t port = free_port();
  ProxyProcess supervisor(
      dir, {"--supervised", "--port", std::to_string(port), "--no-connect", "--upstream-url", provider.base_url()});
  ASSERT_TRUE(eventually([&] { return send_raw(port, get_request("/health")).status == 200; })) << supervisor.err();
  const std::string started = "[supervisor] Proxy started (PID ";
  const std::string err = supervisor.err();
  ASSERT_NE(err.find(started), std::string::npos) << err;
  const pid_t child = static_cast<pid_t>(std::stol(err.substr(err.find(started) + started.size())));
  HardClients clients;
  ASSERT_TRUE(clients.open(port));

  auto signalled = std::chrono::steady_clock::now();
  supervisor.signal(SIGINT);
  clients.expect_bodies_cut_short();
  ASSERT_TRUE(eventually([&] { return !running(child); }, 10s));
  // The supervisor kills a child still there after its grace, which is as
  // long as the program's own.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace + kExitCheck);
  EXPECT_EQ(supervisor.wait_exit(), 0);
}

TEST(Shutdown, SigtermAnswersTheRequestsTakenOverBothProtocolsAndTakesNoOther) {
  SlowProvider provider(1500ms);
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  // HTTP/1.1, both kept alive: one connection idle after a request, one with
  // a chat request in hand.
  const std::string body = R"({"messages":[]})";
  const std::string chat =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  RawClient idle(proxy.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_until("\"status\":\"ok\""));
  RawClient busy(proxy.port());
  ASSERT_TRUE(busy.send(chat));
  // HTTP/2: a chat stream in hand.
  H2Client h2(proxy.port());
  auto stream = h2.submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
  ASSERT_TRUE(h2.pump_until([&] { return provider.asked_count() == 2; }));

  auto signalled = std::chrono::steady_clock::now();
  proxy.process().signal(SIGTERM);
  // Closed at once, not at the end of the grace period.
  ASSERT_TRUE(idle.wait_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace / 2);

  ASSERT_TRUE(h2.pump_until([&] { return h2.disconnected(); }));
  EXPECT_EQ(h2.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(h2.goaway_last_stream(), stream);
  EXPECT_EQ(h2.stream(stream).status, 200);
  EXPECT_NE(h2.stream(stream).body.find(R"("content":"hello")"), std::string::npos) << h2.stream(stream).body;

  ASSERT_TRUE(busy.wait_closed());
  auto answered = parse_reply(busy.received());
  EXPECT_EQ(answered.status, 200) << busy.received();
  EXPECT_EQ(answered.headers["connection"], "close");
  // Gone as soon as both were answered (the provider takes 1.5 s), before
  // the grace period ends.
  EXPECT_EQ(proxy.process().wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace - 250ms);
  EXPECT_EQ(provider.asked_count(), 2);
}

}  // namespace
}  // namespace tolvark::proxy::testing
