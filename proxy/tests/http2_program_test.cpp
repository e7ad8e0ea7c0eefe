// The real tolvark-proxy program over HTTP/2 with prior knowledge: the same
// replies as over HTTP/1.1, and its event stream beside other streams of one
// connection.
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
#include "proxy_process.h"

namespace tolvark::proxy::testing {
namespace {

// The program on a free port without a CONNECT listener, stopped with
// Ctrl-C at the end.
class Program {
 public:
  explicit Program(std::vector<std::string> args = {}) : process_(dir_, with_ports(std::move(args))) {
    EXPECT_TRUE(process_.wait_for_out("HTTP API server listening")) << process_.out() << process_.err();
  }
  ~Program() {
    process_.signal(SIGINT);
    EXPECT_EQ(process_.wait_exit(), 0);
  }
  std::uint16_t port() const { return process_.http_port(); }

 private:
  static std::vector<std::string> with_ports(std::vector<std::string> args) {
    args.insert(args.end(), {"--port", "0", "--no-connect"});
    return args;
  }

  TempDir dir_;
  ProxyProcess process_;
};

// `text` with every "uptime_seconds" value set to 0: the second may tick
// between two requests.
std::string without_uptime(std::string text) {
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

const auto post = &FetchRequest::post;

TEST(Http2Program, AdminRoutesAndRejectionsAnswerAsOverHttp1) {
  Program proxy;
  ASSERT_NE(proxy.port(), 0);
  std::string over_limit = "\"" + std::string(http::kMaxJsonBody - 1, 'o') + "\"";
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
  EXPECT_EQ(client.stream(events).error, NGHTTP2_CANCEL);

  // After GOAWAY with nothing open the program closes the connection.
  client.goaway();
  EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); }));
}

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
    H2Client gone(proxy.http_port());
    auto id = gone.get("/admin/events/stream");
    ASSERT_TRUE(gone.pump_until([&] { return gone.stream(id).status == 200; }));
  }
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
  EXPECT_EQ(proxy.err(), "");
}

}  // namespace
}  // namespace tolvark::proxy::testing
