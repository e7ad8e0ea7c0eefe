// The number of header fields in an HTTP/1.1 request head is bounded, and
// counted before the head is parsed: a head of many short lines is refused
// with 431 as soon as it has too many, whether or not it has ended.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "http/head_read.h"
#include "http/message.h"
#include "http/request_flow.h"
#include "http/router.h"
#include "http_client.h"
#include "raw_client.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;

std::string head_with_fields(std::size_t fields, bool ended = true) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 1; i < fields; ++i) head += "a:\r\n";
  return ended ? head + "\r\n" : head;
}

// Scans `bytes` given in pieces of `piece`, as a buffer that grows.
HeadBytes scan_in_pieces(const std::string& bytes, std::size_t piece) {
  HeadScan scan;
  HeadBytes held = HeadBytes::kUnended;
  for (std::size_t end = std::min(piece, bytes.size());; end = std::min(end + piece, bytes.size())) {
    held = scan.scan(std::string_view(bytes).substr(0, end));
    if (held != HeadBytes::kUnended || end == bytes.size()) return held;
  }
}

TEST(HeadFields, ScanFindsTheEndAndCountsFieldsInAnyPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    HeadBytes held;
  };
  const Case cases[] = {
      {"no fields", "GET / HTTP/1.1\r\n\r\n", HeadBytes::kWhole},
      {"at the limit", head_with_fields(kMaxHeaderFields), HeadBytes::kWhole},
      {"one past the limit", head_with_fields(kMaxHeaderFields + 1), HeadBytes::kTooManyFields},
      {"past the limit, not ended", head_with_fields(kMaxHeaderFields + 1, false), HeadBytes::kTooManyFields},
      {"at the limit, not ended", head_with_fields(kMaxHeaderFields, false), HeadBytes::kUnended},
      {"bare line feeds do not end a head", "GET / HTTP/1.1\n\n\n", HeadBytes::kUnended},
      {"what follows the head is not counted", head_with_fields(3) + head_with_fields(kMaxHeaderFields + 1),
       HeadBytes::kWhole},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.bytes.size()}) {
      EXPECT_EQ(scan_in_pieces(c.bytes, piece), c.held) << c.name << ", pieces of " << piece;
    }
  }
}

std::vector<Route> routes() {
  std::vector<Route> out;
  out.push_back({"GET", "/ping", BodyKind::kNone, [](Request r) -> asio::awaitable<Response> {
                   co_return text_response(200, "pong " + std::to_string(r.headers.fields().size()));
                 }});
  return out;
}

TEST(HeadFields, AHeadWithTooManyFieldsIsRefusedAndTheConnectionClosed) {
  testing::RouteServer server(routes());
  auto served = testing::send_raw(server.port(), head_with_fields(kMaxHeaderFields));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "pong " + std::to_string(kMaxHeaderFields));

  // Behind a request that is served, on the same connection.
  auto refused = testing::send_raw(server.port(), head_with_fields(2) + head_with_fields(kMaxHeaderFields + 1) +
                                                      head_with_fields(2));
  EXPECT_NE(refused.raw.find("pong 2"), std::string::npos) << refused.raw;
  EXPECT_NE(refused.raw.find("HTTP/1.1 431"), std::string::npos) << refused.raw;
  EXPECT_EQ(refused.raw.find("pong 2"), refused.raw.rfind("pong 2")) << refused.raw;
}

TEST(HeadFields, TooManyFieldsAreRefusedBeforeTheHeadEnds) {
  testing::RouteServer server(routes());
  testing::RawClient client(server.port());
  // Far shorter than the longest head, and never ended.
  std::string head = head_with_fields(kMaxHeaderFields + 1, false);
  ASSERT_LT(head.size(), kMaxHeaderBytes / 8);
  ASSERT_TRUE(client.send(head));
  ASSERT_TRUE(client.wait_closed());
  auto reply = testing::parse_reply(client.received());
  EXPECT_EQ(reply.status, 431) << client.received();
  EXPECT_EQ(reply.headers["connection"], "close");
}

}  // namespace
}  // namespace tolvark::proxy::http
