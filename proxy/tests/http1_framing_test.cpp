// HTTP/1.1 request framing by Transfer-Encoding: only a coding list that
// ends in "chunked", and names it once, frames a body; any other list is
// refused with 400 and the connection closed, so that body bytes can never
// be taken for the next request. Framing that never ends (a chunk-size line,
// a trailer section) is refused with 400 and the connection closed.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "http/message.h"
#include "http/router.h"
#include "http_client.h"
#include "raw_client.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
using testing::send_raw;

std::vector<Route> routes() {
  std::vector<Route> out;
  out.push_back({"GET", "/ping", BodyKind::kNone, [](Request) -> asio::awaitable<Response> {
                   co_return text_response(200, "pong");
                 }});
  out.push_back({"POST", "/echo", BodyKind::kJson, [](Request r) -> asio::awaitable<Response> {
                   co_return text_response(200, "echo " + r.body);
                 }});
  return out;
}

// A request for the connection to serve next, if it takes body bytes for one.
const std::string kSmuggled = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// `body` in chunked framing, followed by `kSmuggled`: served as a second
// request only when the chunked body was read to its end.
std::string chunked_then_ping(std::string_view body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n" + kSmuggled;
}

TEST(Http1Framing, TransferEncodingMustEndInChunkedOnce) {
  testing::RouteServer server(routes());
  struct Case {
    const char* name;
    std::vector<std::string> codings;  // one Transfer-Encoding field each
    bool framed;
  };
  const Case cases[] = {
      {"chunked", {"chunked"}, true},
      {"letter case", {"Chunked"}, true},
      {"capitals", {"CHUNKED"}, true},
      {"blanks around", {"  chunked\t"}, true},
      {"a coding before chunked", {"gzip, chunked"}, true},
      {"no blank after the comma", {"gzip,chunked"}, true},
      {"blanks around the comma", {"gzip \t,\t chunked"}, true},
      {"chunked in a second field", {"gzip", "chunked"}, true},
      {"a longer name", {"xchunked"}, false},
      {"a longer name after", {"chunkedx"}, false},
      {"no chunked", {"gzip"}, false},
      {"identity", {"identity"}, false},
      {"chunked not last", {"chunked, gzip"}, false},
      {"chunked twice", {"chunked, chunked"}, false},
      {"chunked twice without a blank", {"chunked,chunked"}, false},
      {"chunked twice after a coding", {"gzip, chunked, chunked"}, false},
      {"chunked in two fields", {"chunked", "chunked"}, false},
      {"chunked, then another field", {"chunked", "gzip"}, false},
      {"empty", {""}, false},
  };
  for (const auto& c : cases) {
    std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    for (const auto& coding : c.codings) head += "Transfer-Encoding: " + coding + "\r\n";
    auto reply = send_raw(server.port(), head + "\r\n" + chunked_then_ping("{\"k\":1}"));
    if (c.framed) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_NE(reply.raw.find("echo {\"k\":1}"), std::string::npos) << c.name << ": " << reply.raw;
      // The bytes after the body are the next request.
      EXPECT_NE(reply.raw.find("pong"), std::string::npos) << c.name << ": " << reply.raw;
    } else {
      EXPECT_EQ(reply.status, 400) << c.name;
      EXPECT_EQ(reply.body, "") << c.name;
      // One reply, then the connection ends: nothing of the body is served.
      EXPECT_EQ(reply.raw.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << reply.raw;
      EXPECT_EQ(reply.raw.find("pong"), std::string::npos) << c.name << ": " << reply.raw;
    }
  }
}

TEST(Http1Framing, RefusedOnEveryRouteWhateverFollows) {
  testing::RouteServer server(routes());
  // A request that takes no body, and a path nobody serves: the framing is
  // judged before routing.
  const std::string heads[] = {
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
  };
  for (const auto& head : heads) {
    auto reply = send_raw(server.port(), head + kSmuggled);
    EXPECT_EQ(reply.status, 400) << head;
    EXPECT_EQ(reply.raw.find("pong"), std::string::npos) << reply.raw;
  }
}

TEST(Http1Framing, EndlessChunkFramingIsRefusedAndTheConnectionClosed) {
  testing::RouteServer server(routes());
  struct Case {
    const char* name;
    std::string body_start;  // followed by bytes that never end it
    char filler;
    std::string error;
  };
  const Case cases[] = {
      {"chunk size", "1", '0', "chunk-size line longer than 4096 bytes"},
      {"chunk extension", "5;name=", 'v', "chunk-size line longer than 4096 bytes"},
      {"trailer field", "5\r\nhello\r\n0\r\nX-Trailer: ", 't', "trailer section longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n" +
                            c.body_start));
    // Far more than any bound: the server answers long before the end.
    const std::string piece(64 * 1024, c.filler);
    for (int i = 0; i < 16 && !client.closed(); ++i) {
      if (!client.send(piece)) break;
      client.drain();
    }
    ASSERT_TRUE(client.wait_closed());
    auto reply = testing::parse_reply(client.received());
    EXPECT_EQ(reply.status, 400) << client.received();
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_EQ(reply.body, "Failed to buffer the request body: " + c.error);
  }
}

}  // namespace
}  // namespace tolvark::proxy::http
