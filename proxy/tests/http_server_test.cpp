/*
 * Tests the HTTP server from outside: raw HTTP/1.1 bytes through send_raw, a bare socket for the
 * 100-continue exchange, and HTTP/2 with prior knowledge through libcurl. Each test builds its own
 * TestServer from test_routes(), whose handlers answer a fixed reply, describe a JSON body, throw,
 * or play a scripted event stream. The tests cover routing by method and path, the Host check, the
 * JSON body rules and size limit (plain and chunked), pipelining, head limits, handler failure and
 * event-stream framing. The pure checks is_json_content_type and is_loopback_host are tried
 * against case tables.
 */
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "curl_fetch.h"
#include "http/request_flow.h"
#include "http_client.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Fetched;
using testing::fetch;
using testing::FetchRequest;
using testing::get_request;
using testing::Protocol;
using testing::post_request;
using testing::send_raw;

// Hands out a fixed list of steps.
class ScriptedEvents : public EventSource {
 public:
  // Takes the steps by value, so each instance plays its own copy of the list.
  explicit ScriptedEvents(std::deque<StreamStep> steps) : steps_(std::move(steps)) {}
  // Ignores the deadline argument; once the list is used up, every later call returns a
  // default-built StreamStep.
  asio::awaitable<StreamStep> next(std::chrono::steady_clock::time_point) override {
    if (steps_.empty()) co_return StreamStep{};
    // Copied out before pop_front, because the front element is destroyed by the pop.
    StreamStep step = steps_.front();
    steps_.pop_front();
    co_return step;
  }

 private:
  std::deque<StreamStep> steps_;
};

std::vector<Route> test_routes() {
  std::vector<Route> routes;
  // Routes are matched on method and path; the query string plays no part, as
  // RoutesByMethodAndPathIgnoringTheQuery checks.
  routes.push_back({"GET", "/ping", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                      co_return text_response(200, "pong");
                    }});
  // Describes the JSON body it got: its kind, and a string's length.
  routes.push_back({"POST", "/echo", BodyKind::kJson, [](Request r) -> asio::awaitable<Response> {
                      boost::json::object out;
                      // The kind is written as its name, e.g. "string" or "object"; only strings
                      // add "length" and only objects add "value", so an array gives just
                      // {"kind":"array"}.
                      out["kind"] = boost::json::to_string(r.json.kind());
                      if (r.json.is_string()) out["length"] = r.json.as_string().size();
                      // The tests expect the echoed object's keys in sorted order: {"b":1,"a":2}
                      // comes back as {"a":2,"b":1}.
                      if (r.json.is_object()) out["value"] = r.json;
                      co_return json_response(200, out);
                    }});
  routes.push_back({"GET", "/boom", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                      // Thrown before the co_return, which is only there to make the lambda a
                      // coroutine; the server turns the escape into an empty 500.
                      throw std::runtime_error("broken handler");
                      co_return empty_response(200);
                    }});
  routes.push_back({"GET", "/stream", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                      // An idle step is expected to come out as a ": keep-alive" comment, and the
                      // two-line event "x\ny" as two "data:" lines.
                      std::deque<StreamStep> steps{{StreamStep::Kind::kEvent, "a"},
                                                   {StreamStep::Kind::kIdle, ""},
                                                   {StreamStep::Kind::kEvent, "x\ny"},
                                                   {StreamStep::Kind::kEnd, ""}};
                      // The steps are built inside the handler, so every request to /stream
                      // replays the full list from its start.
                      co_return event_stream_response(std::make_shared<ScriptedEvents>(steps));
                    }});
  return routes;
}

// The server with the routes above.
class TestServer : public testing::RouteServer {
 public:
  TestServer() : testing::RouteServer(test_routes()) {}
};

TEST(HttpRequestChecks, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Matching ignores case, surrounding spaces and parameters, and accepts a "+json" suffix only
  // after a non-empty subtype; near misses such as jsonp, json-seq and text/json are refused.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ;x=y", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/+json", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(HttpRequestChecks, LoopbackHosts) {
  struct Case {
    const char* value;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:8080", true},      {"localhost", true},
      {"LocalHost:1", true},      {"[::1]", true},               {"[::1]:8080", true},
      {"localhost:", true},       {"evil.example", false},       {"127.0.0.1.evil.example", false},
      {"localhost.evil", false},  {"localhost:80x", false},      {"127.0.0.2", false},
      {"", false},                {"[::2]:80", false},           {"0.0.0.0:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.value), c.local) << c.value;
}

TEST(HttpServer, RoutesByMethodAndPathIgnoringTheQuery) {
  TestServer server;
  auto ok = send_raw(server.port(), get_request("/ping?verbose=1"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "pong");
  EXPECT_EQ(ok.headers["content-type"], "text/plain; charset=utf-8");

  auto missing = send_raw(server.port(), get_request("/nowhere"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-length"], "0");
  EXPECT_EQ(missing.body, "");

  // A 405 names in Allow the methods the path does have; a GET route also admits HEAD.
  auto wrong = send_raw(server.port(), post_request("/ping", "application/json", "{}"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["allow"], "GET,HEAD");
  EXPECT_EQ(wrong.body, "");

  auto wrong_post = send_raw(server.port(), get_request("/echo"));
  EXPECT_EQ(wrong_post.status, 405);
  EXPECT_EQ(wrong_post.headers["allow"], "POST");

  // HEAD gives the headers of the GET reply, so content-length is 4 for "pong", while the body
  // stays empty.
  auto head = send_raw(server.port(), get_request("/ping", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "4");
  EXPECT_EQ(head.body, "");
}

TEST(HttpServer, ForeignHostGets421BeforeRouting) {
  TestServer server;
  struct Case {
    const char* host;
    int status;
  };
  // Hosts with any port, or none, are accepted for the three loopback names; anything else gets
  // 421.
  const Case cases[] = {{"evil.example", 421},      {"evil.example:8080", 421}, {"127.0.0.1.nip.example", 421},
                        {"localhost:1234", 200},    {"[::1]:9", 200},           {"127.0.0.1", 200}};
  for (const auto& c : cases) {
    std::string request = std::string("GET /ping HTTP/1.1\r\nHost: ") + c.host + "\r\nConnection: close\r\n\r\n";
    auto reply = send_raw(server.port(), request);
    EXPECT_EQ(reply.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // The Host check comes before routing: an unknown path with a foreign host gets 421, not 404.
  auto unknown = send_raw(server.port(), "GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(unknown.status, 421);
  // HTTP/1.0 without any Host is fine.
  auto bare = send_raw(server.port(), "GET /ping HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bare.status, 200);
}

TEST(HttpServer, JsonBodyRulesInOrder) {
  TestServer server;
  // Two quotes plus kMaxJsonBody - 2 letters make a body of exactly kMaxJsonBody bytes, which the
  // assert pins at 2,097,152; `over` is one byte longer.
  std::string exact = "\"" + std::string(kMaxJsonBody - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), 2'097'152u);
  std::string over = "\"" + std::string(kMaxJsonBody - 1, 'a') + "\"";
  struct Case {
    std::string name;
    std::string request;
    int status;
    // Error messages that end with a parser's text are checked by prefix only.
    std::string body;  // exact, or a prefix when it ends with "*"
  };
  const std::string not_json = "Expected request with `Content-Type: application/json`";
  // The cases fix the order of the checks: content type (415), then declared size (413), then JSON
  // parsing (400).
  const std::vector<Case> cases = {
      {"no content type", post_request("/echo", "", "{}"), 415, not_json},
      {"text content type", post_request("/echo", "text/plain", "{}"), 415, not_json},
      // The content type is judged before the size.
      {"too large and not json", post_request("/echo", "text/plain", over), 415, not_json},
      {"declared too large", post_request("/echo", "application/json", over), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"exactly the limit", post_request("/echo", "application/json", exact), 200,
       R"({"kind":"string","length":2097150})"},
      {"malformed", post_request("/echo", "application/json", "{\"a\":"), 400,
       "Failed to parse the request body as JSON: *"},
      {"trailing garbage", post_request("/echo", "application/json; charset=utf-8", "{} x"), 400,
       "Failed to parse the request body as JSON: *"},
      {"empty body", post_request("/echo", "application/json", ""), 400, "Failed to parse the request body as JSON: *"},
      {"array", post_request("/echo", "application/vnd.x+json", "[1]"), 200, R"({"kind":"array"})"},
      {"object keys sorted", post_request("/echo", "application/json", R"({"b":1,"a":2})"), 200,
       R"({"kind":"object","value":{"a":2,"b":1}})"},
  };
  for (const auto& c : cases) {
    auto reply = send_raw(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.body.ends_with("*")) {
      // Besides the prefix, the reply must be longer than the pattern, so some parser detail
      // follows the fixed text.
      EXPECT_TRUE(reply.body.starts_with(c.body.substr(0, c.body.size() - 1))) << c.name << ": " << reply.body;
      EXPECT_GT(reply.body.size(), c.body.size()) << c.name;
    } else {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    // Every error reply, whatever its cause, is expected as plain text.
    if (c.status >= 400) {
      EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.name;
    }
  }
}

// Splits the body into chunks of at most 64 KiB, each led by its size in hex: a 2,097,152-byte
// body gives 32 chunks headed "10000"; `finish` adds the closing zero-size chunk.
std::string chunked_post(std::string_view body, bool finish) {
  std::string out =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    std::string_view piece = body.substr(at, 65536);
    // 32 bytes hold the hex digits of any size_t plus the CRLF.
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  if (finish) out += "0\r\n\r\n";
  return out;
}

TEST(HttpServer, ChunkedBodiesCountAgainstTheSameLimit) {
  TestServer server;
  std::string exact = "\"" + std::string(kMaxJsonBody - 2, 'b') + "\"";
  auto fits = send_raw(server.port(), chunked_post(exact, true));
  EXPECT_EQ(fits.status, 200);
  // One trailing space still parses as JSON, so the 413 can only come from the byte count, summed
  // across chunks.
  auto over = send_raw(server.port(), chunked_post(exact + " ", true));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(HttpServer, CutShortBodyIsAReadError) {
  TestServer server;
  // Declares 10 body bytes but sends 4; the expected 400 carries the read failure's text after the
  // fixed prefix.
  std::string request =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\"";
  auto reply = send_raw(server.port(), request);
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("Failed to buffer the request body: ")) << reply.body;
  EXPECT_GT(reply.body.size(), std::string("Failed to buffer the request body: ").size());
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server;
  // A bare socket rather than send_raw, so the interim reply can be read before any body byte is
  // sent.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), server.port()});
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  asio::streambuf got;
  // read_until may read past the blank line, so bytes after the 100 head are kept and joined to
  // the rest for parsing.
  asio::read_until(socket, got, "\r\n\r\n");
  std::string interim(asio::buffers_begin(got.data()), asio::buffers_end(got.data()));
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  got.consume(got.size());
  asio::write(socket, asio::buffer(std::string("{}")));
  boost::system::error_code ec;
  // Reads to end of stream; `ec` takes the end-of-file error, and the connection ends because the
  // head asked for Connection: close.
  asio::read(socket, got, ec);
  std::string rest(asio::buffers_begin(got.data()), asio::buffers_end(got.data()));
  auto reply = testing::parse_reply(interim.substr(interim.find("\r\n\r\n") + 4) + rest);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"kind":"object","value":{}})");
}

TEST(HttpServer, KeepsTheConnectionForPipelinedRequests) {
  TestServer server;
  // Both requests go out in one write; the first has no Connection: close, so the server must keep
  // the connection to answer the second.
  std::string two = "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                    post_request("/echo", "application/json", "{\"k\":true}");
  auto reply = send_raw(server.port(), two);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.raw.find("pong"), std::string::npos);
  EXPECT_NE(reply.raw.find(R"({"kind":"object","value":{"k":true}})"), std::string::npos);
}

TEST(HttpServer, BytesBehindADeclaredBodyBelongToTheNextRequest) {
  TestServer server;
  // Bodies read straight from the connection: what follows each one, in the
  // same packet, is the next request.
  std::string large = "\"" + std::string(300'000, 'z') + "\"";
  auto kept_alive = [](std::string request) {
    // Removes the 19-byte "Connection: close\r\n" that post_request adds, so only the last request
    // ends the connection.
    return request.replace(request.find("Connection: close\r\n"), 19, "");
  };
  std::string three = kept_alive(post_request("/echo", "application/json", "{\"n\":1}")) +
                      kept_alive(post_request("/echo", "application/json", large)) +
                      post_request("/echo", "application/json", "{\"n\":3}");
  auto reply = send_raw(server.port(), three);
  EXPECT_EQ(reply.status, 200);
  std::size_t first = reply.raw.find(R"({"kind":"object","value":{"n":1}})");
  std::size_t second = reply.raw.find(R"({"kind":"string","length":300000})");
  std::size_t third = reply.raw.find(R"({"kind":"object","value":{"n":3}})");
  ASSERT_NE(first, std::string::npos) << reply.raw;
  ASSERT_NE(second, std::string::npos) << reply.raw;
  ASSERT_NE(third, std::string::npos) << reply.raw;
  // Replies must come back in the order the requests were sent.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST(HttpServer, RefusesOversizedHeadsAndBrokenRequests) {
  TestServer server;
  // The head limit lies between these sizes: 70 KiB is refused with 431 and 60 KiB is served.
  std::string big = "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n";
  EXPECT_EQ(send_raw(server.port(), big).status, 431);
  std::string fine = "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(60 * 1024, 'x') +
                     "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(send_raw(server.port(), fine).status, 200);
  // A request line that does not parse gives a 400.
  EXPECT_EQ(send_raw(server.port(), "NONSENSE\r\n\r\n").status, 400);
}

TEST(HttpServer, HandlerFailureGivesAnEmpty500) {
  TestServer server;
  auto reply = send_raw(server.port(), get_request("/boom"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
}

TEST(HttpServer, EventStreamSendsEventsAndKeepAliveComments) {
  TestServer server;
  auto reply = send_raw(server.port(), get_request("/stream"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
  EXPECT_EQ(reply.headers["cache-control"], "no-cache");
  EXPECT_EQ(reply.headers["transfer-encoding"], "chunked");
  // The HTTP/1.1 body arrives chunked, so it is unchunked before comparing.
  EXPECT_EQ(testing::unchunk(reply.body), "data: a\n\n: keep-alive\n\ndata: x\ndata: y\n\n");
}

// HTTP/2 through libcurl with prior knowledge: a GET, or a JSON POST with
// `json_body`.
Fetched curl_http2(std::uint16_t port, const std::string& path, const char* json_body = nullptr,
                   const char* host = nullptr) {
  FetchRequest request;
  request.path = path;
  // A given host is sent as an extra Host header, which the Host check then judges as for
  // HTTP/1.1.
  if (host != nullptr) request.headers.push_back(std::string("Host: ") + host);
  if (json_body != nullptr) {
    request.method = "POST";
    request.headers.push_back("Content-Type: application/json");
    request.body = json_body;
  }
  return fetch(port, Protocol::kHttp2, request);
}

TEST(HttpServer, ServesHttp2WithPriorKnowledge) {
  TestServer server;
  auto ping = curl_http2(server.port(), "/ping");
  // Confirms libcurl really spoke HTTP/2 rather than falling back to HTTP/1.1.
  EXPECT_EQ(ping.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");

  auto echo = curl_http2(server.port(), "/echo", R"({"z":1,"a":[true]})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, R"({"kind":"object","value":{"a":[true],"z":1}})");

  auto bad = curl_http2(server.port(), "/echo", "{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;

  EXPECT_EQ(curl_http2(server.port(), "/nowhere").status, 404);
  // No JSON body means a GET, which the POST-only route refuses.
  EXPECT_EQ(curl_http2(server.port(), "/echo").status, 405);
  EXPECT_EQ(curl_http2(server.port(), "/ping", nullptr, "evil.example").status, 421);

  auto stream = curl_http2(server.port(), "/stream");
  EXPECT_EQ(stream.status, 200);
  // Over HTTP/2 the body has no chunk framing, so it is compared as is.
  EXPECT_EQ(stream.body, "data: a\n\n: keep-alive\n\ndata: x\ndata: y\n\n");
}

TEST(HttpServer, Http2BodyLimit) {
  TestServer server;
  std::string exact = "\"" + std::string(kMaxJsonBody - 2, 'c') + "\"";
  auto fits = curl_http2(server.port(), "/echo", exact.c_str());
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, R"({"kind":"string","length":2097150})");
  std::string over = exact + " ";
  // The same limit holds over HTTP/2; curl's error text is printed if the status differs.
  auto refused = curl_http2(server.port(), "/echo", over.c_str());
  EXPECT_EQ(refused.status, 413) << refused.error;
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace tolvark::proxy::http
