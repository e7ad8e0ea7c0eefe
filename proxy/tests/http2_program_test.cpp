// The real tolvark-proxy program over HTTP/2 with prior knowledge: the same
// replies as over HTTP/1.1, and its event stream beside other streams of one
// connection, for the admin and chat routes alike.
#include <signal.h>

#include <string>
#include <vector>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <gtest/gtest.h>

#include "curl_fetch.h"
#include "h2_client.h"
#include "http/request_flow.h"
#include "http_client.h"
#include "mock_provider.h"
#include "proxy.h"
#include "proxy_process.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

// The program on a free port without a CONNECT listener, stopped with
// Ctrl-C at the end.
class Program {
 public:
  // Builds `process_` from `dir_` and the caller's arguments, then waits for the listening line.
  // The check is EXPECT rather than ASSERT, so a program that never listens still yields an
  // object, and the tests catch that through `port()` being 0.
  explicit Program(std::vector<std::string> args = {}) : process_(dir_, with_ports(std::move(args))) {
    EXPECT_TRUE(process_.wait_for_out("HTTP API server listening")) << process_.out() << process_.err();
  }
  // Every test that uses Program also checks that SIGINT ends the program with exit code 0.
  ~Program() {
    process_.signal(SIGINT);
    EXPECT_EQ(process_.wait_exit(), 0);
  }
  std::uint16_t port() const { return process_.http_port(); }

 private:
  // Appends "--port 0" and "--no-connect" after the caller's arguments, so callers pass only their
  // own options, such as an upstream URL.
  static std::vector<std::string> with_ports(std::vector<std::string> args) {
    args.insert(args.end(), {"--port", "0", "--no-connect"});
    return args;
  }

  // `dir_` must stay declared before `process_`: members are built in declaration order, and
  // `process_` is built from `dir_`.
  TempDir dir_;
  ProxyProcess process_;
};

// `text` with every "uptime_seconds" value set to 0: the second may tick
// between two requests.
std::string without_uptime(std::string text) {
  // Each pass replaces only the run of digits right after the key, then searches again one byte
  // on. For example, {"uptime_seconds":123,"x":1} becomes {"uptime_seconds":0,"x":1}.
  const std::string key = "\"uptime_seconds\":";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t start = at + key.size();
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(start, end - start, "0");
  }
  return text;
}

const std::string kJson = "Content-Type: application/json";

// A pointer to FetchRequest::post. It is called without an object, so the case lists can write
// post(path, fields, body) briefly.
const auto post = &FetchRequest::post;

TEST(Http2Program, AdminRoutesAndRejectionsAnswerAsOverHttp1) {
  Program proxy;
  ASSERT_NE(proxy.port(), 0);
  // The quotes make the JSON string kMaxJsonBody + 1 bytes long, one byte over the limit. With a
  // limit of 10 it would be 9 'o's plus 2 quotes, 11 bytes, so the case expects 413.
  std::string over_limit = "\"" + std::string(http::kMaxJsonBody - 1, 'o') + "\"";
  // `without_uptime` goes in as the last argument, so the uptime value can't make the two replies
  // of one case differ.
  expect_same_replies(proxy.port(),
                      {
                          {"health", {"GET", "/health"}, 200},
                          {"health head", {"HEAD", "/health"}, 200},
                          {"stats", {"GET", "/admin/stats"}, 200},
                          {"attribution", {"GET", "/admin/attribution"}, 200},
                          {"recent events", {"GET", "/admin/events"}, 200},
                          {"unknown path", {"GET", "/no/such/route"}, 404},
                          {"wrong method", post("/health", {kJson}, "{}"), 405},
                          {"get on a post route", {"GET", "/admin/runtime-env"}, 405},
                          {"foreign host", {"GET", "/health", {"Host: attacker.example"}}, 421},
                          {"no content type", post("/admin/runtime-env", {}, "{}"), 415},
                          {"text content type", post("/admin/runtime-env", {"Content-Type: text/plain"}, "{}"), 415},
                          {"not json", post("/admin/runtime-env", {kJson}, "{\"a\""), 400},
                          {"too large", post("/admin/runtime-env", {kJson}, over_limit), 413},
                          {"wrong shape", post("/admin/runtime-env", {kJson}, "[1]"), 422},
                          {"empty update", post("/admin/runtime-env", {kJson}, "{}"), 200},
                      },
                      without_uptime);
}

const std::string kChat = "/v1/chat/completions";

// A provider that answers each route with a reply of its kind.
MockProvider::Reply provider_reply(const MockProvider::Request& request) {
  MockProvider::Reply reply;
  // The answer is chosen by target: /v1/messages and /v1/models get their own bodies, and every
  // other target gets the OpenAI-style reply.
  if (request.target == "/v1/messages") {
    reply.body = kAnthropicReply;
  } else if (request.target == "/v1/models") {
    reply.body = R"({"object":"list","data":[{"id":"gpt","object":"model"}]})";
  } else {
    reply.body = kOpenAiReply;
  }
  return reply;
}

// A conversation in which the agent ran the same command four times: one
// time more than the default configuration allows.
std::string looping_conversation() {
  // Builds four tool calls, call-1 to call-4, with the same name and arguments, each answered by a
  // tool message with the same error. `calls` is joined by commas. Each entry of `outputs` starts
  // with one, because it follows the assistant message in the list.
  std::string calls;
  std::string outputs;
  for (int i = 1; i <= 4; ++i) {
    std::string id = "call-" + std::to_string(i);
    if (i > 1) calls += ",";
    calls += R"({"id":")" + id + R"(","type":"function","function":{"name":"bash","arguments":"{\"cmd\":\"make\"}"}})";
    outputs += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":"make: *** [all] Error 1"})";
  }
  return R"({"model":"gpt","messages":[{"role":"user","content":"fix the build"},)"
         R"({"role":"assistant","content":null,"tool_calls":[)" +
         calls + "]}" + outputs + "]}";
}

TEST(Http2Program, ChatRoutesAnswerAsOverHttp1) {
  MockProvider provider(provider_reply);
  // The program forwards to the mock provider, so forwarded cases reach `provider_reply`.
  Program proxy({"--upstream-url", provider.base_url()});
  ASSERT_NE(proxy.port(), 0);
  std::string over_limit = "\"" + std::string(http::kMaxJsonBody - 1, 'o') + "\"";
  const std::string hello = R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})";
  expect_same_replies(
      proxy.port(),
      {
          {"not json content", post(kChat, {"Content-Type: text/plain"}, hello), 415},
          {"no content type", post("/v1/messages", {}, hello), 415},
          {"malformed", post(kChat, {kJson}, "{\"model\""), 400},
          {"too large", post(kChat, {kJson}, over_limit), 413},
          {"forwarded", post(kChat, {kJson, "Authorization: Bearer agent"}, hello), 200},
          {"forwarded as a stream",
           post(kChat, {kJson}, R"({"model":"gpt","stream":true,"messages":[{"role":"user","content":"hi"}]})"), 200},
          {"forwarded messages",
           post("/v1/messages", {kJson, "X-Api-Key: agent-key"},
                R"({"model":"claude","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"),
           200},
          {"model list", {"GET", "/v1/models"}, 200},
          {"model list head", {"HEAD", "/v1/models"}, 200},
          {"get on a chat route", {"GET", kChat}, 405},
      });
  // What the provider got is the same too, whichever protocol the agent used.
  auto sent = provider.requests();
  // Five of the ten cases reach the provider: the three forwarded POSTs and the two model-list
  // requests. Each is sent twice, which makes 10. The rejected cases never leave the program.
  ASSERT_EQ(sent.size(), 10u);
  // Compares each log entry with the next, so it relies on the two sends of a case being adjacent
  // in the provider's log.
  for (std::size_t i = 0; i < sent.size(); i += 2) {
    SCOPED_TRACE(sent[i].target);
    EXPECT_EQ(sent[i + 1].method, sent[i].method);
    EXPECT_EQ(sent[i + 1].target, sent[i].target);
    EXPECT_EQ(sent[i + 1].headers, sent[i].headers);
    EXPECT_EQ(sent[i + 1].body, sent[i].body);
  }
  // The first entry is the "forwarded" case, and the agent's Authorization value must reach the
  // provider unchanged.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer agent");

  // A blocked request, each protocol in a session of its own so that both
  // meet the same engine state.
  auto blocked = [&](Protocol protocol, const std::string& session) {
    return fetch(proxy.port(), protocol, post(kChat, {kJson, "X-Session-Id: " + session}, looping_conversation()));
  };
  auto one = blocked(Protocol::kHttp1, "over-http1");
  auto two = blocked(Protocol::kHttp2, "over-http2");
  EXPECT_EQ(one.status, 429);
  EXPECT_EQ(one.headers["x-should-retry"], "false");
  EXPECT_EQ(two.status, one.status);
  EXPECT_EQ(two.headers, one.headers);
  EXPECT_EQ(two.body, one.body);
  EXPECT_NE(two.body.find(R"("error":"tool_loop_detected")"), std::string::npos) << two.body;
  // The count is still 10, which shows that neither blocked request reached the provider.
  EXPECT_EQ(provider.requests().size(), 10u);
}

TEST(Http2Program, EventStreamCarriesTheSameEventsOverBothProtocols) {
  MockProvider provider(provider_reply);
  Program proxy({"--upstream-url", provider.base_url()});
  ASSERT_NE(proxy.port(), 0);
  // The HTTP/1.1 stream is read up to the end of its head. `body_start` is the offset where its
  // chunked body begins.
  StreamClient one(proxy.port(), get_request("/admin/events/stream"));
  ASSERT_TRUE(one.read_until("\r\n\r\n"));
  std::size_t body_start = one.received().find("\r\n\r\n") + 4;
  auto one_head = parse_reply(one.received());
  H2Client client(proxy.port());
  auto events = client.get("/admin/events/stream");
  // A nonzero status means the response head has arrived. Only then are the event stream's head
  // fields compared with the HTTP/1.1 ones.
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status != 0; }));
  EXPECT_EQ(client.stream(events).status, one_head.status);
  EXPECT_EQ(client.stream(events).header("content-type"), one_head.headers["content-type"]);
  EXPECT_EQ(client.stream(events).header("cache-control"), one_head.headers["cache-control"]);

  // A blocked request on the same connection as the stream: four judged
  // calls, four events, on both streams.
  auto chat = client.submit("POST", kChat, {{"content-type", "application/json"}}, looping_conversation());
  ASSERT_TRUE(client.finish(chat));
  EXPECT_EQ(client.stream(chat).status, 429);
  auto count_events = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) ++n;
    return n;
  };
  // Counts "data: " lines. Each event gives one, so four of them mean four events.
  ASSERT_TRUE(client.pump_until([&] { return count_events(client.stream(events).body) == 4; }))
      << client.stream(events).body;
  std::string two_body = client.stream(events).body;
  // `last_event` runs from the last "data: " to the end. The HTTP/1.1 client reads until it holds
  // that text, searching from `body_start` on.
  std::string last_event = two_body.substr(two_body.rfind("data: "));
  ASSERT_TRUE(one.read_until(last_event, body_start)) << one.received();
  auto without_keep_alives = [](std::string text) {
    // Erases 14 bytes, the exact length of ": keep-alive\n\n", so only events are compared.
    for (std::size_t at; (at = text.find(": keep-alive\n\n")) != std::string::npos;) text.erase(at, 14);
    return text;
  };
  // The HTTP/1.1 body goes through `unchunk` before the comparison. The HTTP/2 body is used as
  // received.
  std::string one_body = unchunk(std::string_view(one.received()).substr(body_start));
  EXPECT_EQ(without_keep_alives(two_body), without_keep_alives(one_body));
  EXPECT_NE(two_body.find(R"("tool_name":"bash")"), std::string::npos) << two_body;
  EXPECT_FALSE(client.stream(events).closed);
}

TEST(Http2Program, EventStreamBesideOtherStreamsOfOneConnection) {
  Program proxy;
  ASSERT_NE(proxy.port(), 0);
  H2Client client(proxy.port());
  auto events = client.get("/admin/events/stream");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).status != 0; }));
  EXPECT_EQ(client.stream(events).status, 200);
  EXPECT_EQ(client.stream(events).header("content-type"), "text/event-stream");
  EXPECT_EQ(client.stream(events).header("cache-control"), "no-cache");

  // Other requests on the same connection are answered while it stays open.
  auto health = client.get("/health");
  auto stats = client.get("/admin/stats");
  // A text/plain content type on a JSON route gives 415 on this connection too.
  auto refused = client.submit("POST", "/admin/runtime-env", {{"content-type", "text/plain"}}, std::string("{}"));
  ASSERT_TRUE(client.finish(health));
  ASSERT_TRUE(client.finish(stats));
  ASSERT_TRUE(client.finish(refused));
  EXPECT_EQ(client.stream(health).status, 200);
  EXPECT_NE(client.stream(health).body.find(R"("service":"tolvark-proxy")"), std::string::npos);
  EXPECT_EQ(client.stream(stats).status, 200);
  EXPECT_EQ(client.stream(refused).status, 415);
  EXPECT_FALSE(client.stream(events).closed);

  // The stream can be given up without the connection.
  client.reset(events);
  auto again = client.get("/health");
  ASSERT_TRUE(client.finish(again));
  EXPECT_EQ(client.stream(again).status, 200);
  // The stream's close code is the CANCEL that the client itself sent.
  EXPECT_EQ(client.stream(events).error, NGHTTP2_CANCEL);

  // After GOAWAY with nothing open the program closes the connection.
  client.goaway();
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
}

// Three event streams are open at SIGINT: one over HTTP/1.1, one over HTTP/2, and one whose client
// was already destroyed. The exit code must be 0 and stderr empty.
TEST(Http2Program, CtrlCWithEventStreamsOpenEndsCleanly) {
  TempDir dir;
  ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
  ASSERT_TRUE(proxy.wait_for_out("HTTP API server listening")) << proxy.out();
  StreamClient one(proxy.http_port(), get_request("/admin/events/stream"));
  ASSERT_TRUE(one.read_until("\r\n\r\n"));
  H2Client two(proxy.http_port());
  auto events = two.get("/admin/events/stream");
  ASSERT_TRUE(two.pump_until([&] { return two.stream(events).status == 200; }));
  // One more whose client has gone already.
  {
    // Leaving the block destroys `gone`, so its connection is already gone when the signal
    // arrives.
    H2Client gone(proxy.http_port());
    auto id = gone.get("/admin/events/stream");
    ASSERT_TRUE(gone.pump_until([&] { return gone.stream(id).status == 200; }));
  }
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
  EXPECT_EQ(proxy.err(), "");
}

TEST(Http2Program, BodiesStillComingAtTheEndOfTheGraceAreAnsweredAndTheExitKeepsTheGrace) {
  TempDir dir;
  ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
  ASSERT_TRUE(proxy.wait_for_out("HTTP API server listening")) << proxy.out();
  H2Client client(proxy.http_port());
  // Two streams whose bodies stop after a few bytes, the first with a
  // declared length.
  std::vector<std::int32_t> unfinished = {
      client.submit_open("POST", "/v1/chat/completions",
                         {{"content-type", "application/json"}, {"content-length", "100"}}),
      client.submit_open("POST", "/v1/messages", {{"content-type", "application/json"}}),
  };
  // Each body sends 11 bytes and no end of stream. For the first, that is far short of its
  // declared 100 bytes.
  for (auto id : unfinished) client.send_body(id, R"({"messages")", false);
  // A finished /health request shows the connection is served while both bodies are still pending.
  auto health = client.get("/health");
  ASSERT_TRUE(client.finish(health));
  ASSERT_EQ(client.stream(health).status, 200);

  // The time is taken just before SIGTERM. The final check bounds the whole shutdown by
  // `kShutdownGrace`.
  auto signalled = std::chrono::steady_clock::now();
  proxy.signal(SIGTERM);
  // The 503 replies and the GOAWAY arrive while this pumps until the server closes the connection.
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
  for (auto id : unfinished) {
    SCOPED_TRACE(id);
    // Each unfinished stream gets a complete 503 reply with END_STREAM, even though its request
    // body never ended.
    EXPECT_EQ(client.stream(id).status, 503);
    EXPECT_TRUE(client.stream(id).ended);
    EXPECT_EQ(client.stream(id).body, R"({"error":"the proxy is shutting down"})");
  }
  // The optional GOAWAY code must be present and equal to NO_ERROR.
  EXPECT_EQ(client.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(proxy.wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace);
}

}  // namespace
}  // namespace tolvark::proxy::testing
