// Reading a body of declared length: the text grows with what arrives, not
// with what the head declares; bytes behind the body stay for the next
// request; a body that stops coming ends with a timeout.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include "http/declared_body.h"
#include "http/request_flow.h"
#include "stream_pair.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// A body read over a socket pair: the server end reads, the client sends.
struct Pair : testing::StreamPair {
  std::string text;
  std::optional<beast::error_code> result;  // set when the read has ended

  using StreamPair::StreamPair;

  // Starts reading a body of `length`, with `already` in the buffer as if
  // the head read had taken it along.
  void start(std::size_t length, const std::string& already = "", std::chrono::milliseconds idle = 10s) {
    preload(already);
    asio::co_spawn(io, read_declared_body(*server, buffer, length, idle, text),
                   [this](std::exception_ptr, beast::error_code ec) { result = ec; });
  }

  // Sends `bytes` from the client and lets the reader take in all of them.
  void send(const std::string& bytes) {
    StreamPair::send(bytes, [this] { return result.has_value(); });
  }

  // Runs until the read has ended.
  void finish() {
    run_until([this] { return result.has_value(); });
  }
};

// The server end's receive buffer: the system's default, and one so small
// that a large send arrives in many pieces.
class DeclaredBody : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(ReceiveBuffer, DeclaredBody, ::testing::Values(0, 16 * 1024),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Default") : std::to_string(info.param) + "Bytes";
                         });

TEST_P(DeclaredBody, GrowsWithWhatArrivesNotWithTheDeclaredLength) {
  Pair pair(GetParam());
  pair.start(kMaxJsonBody, "{");
  pair.send("\"");
  ASSERT_FALSE(pair.result.has_value());
  // Two bytes have come: the text holds them and room for a little more,
  // nowhere near the 2 MiB declared.
  EXPECT_LE(pair.text.capacity(), 2 * (kFirstBodyRoom + 2));

  // Half the body: the text is at most about twice that.
  std::string half(kMaxJsonBody / 2 - 2, 'a');
  pair.send(half);
  ASSERT_FALSE(pair.result.has_value());
  EXPECT_LE(pair.text.capacity(), 2 * kMaxJsonBody / 2 + kFirstBodyRoom);

  std::string rest(kMaxJsonBody - 2 - half.size() - 2, 'b');
  pair.send(rest + "\"}");
  ASSERT_TRUE(pair.result.has_value());
  EXPECT_FALSE(*pair.result) << pair.result->message();
  EXPECT_EQ(pair.text, "{\"" + half + rest + "\"}");
  EXPECT_EQ(pair.buffer.size(), 0u);
}

TEST(DeclaredBodyRoom, GrowsWithWhatArrivedAndIsWholeOnceAQuarterCame) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t length, filled, waiting, room;
  };
  const Case cases[] = {
      {"small body: all of it at once", 10'000, 0, 0, 10'000},
      {"one byte of 2 MiB: the first room", 2 * kMiB, 1, 0, 1 + kFirstBodyRoom},
      {"slow client: twice what came", 2 * kMiB, 100'000, 0, 200'000},
      {"waiting bytes count as arrived", 2 * kMiB, 100'000, 300'000, 400'000},
      {"twice what came stops at a quarter", 2 * kMiB, 384 * 1024, 0, kMiB / 2},
      {"just under a quarter", 2 * kMiB, 0, kMiB / 2 - 1, kMiB / 2 - 1},
      {"a quarter waits: the whole body", 2 * kMiB, 0, kMiB / 2, 2 * kMiB},
      {"a quarter came: the whole body", 2 * kMiB, kMiB / 2, 0, 2 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(body_room(c.length, c.filled, c.waiting), c.room) << c.name;
}

TEST_P(DeclaredBody, BodyThatComesAtSpeedIsNotMovedOnceAQuarterCame) {
  Pair pair(GetParam());
  pair.start(kMaxJsonBody, "{");
  std::string first(kMaxJsonBody / 4 + 4096, 'a');
  pair.send(first);
  ASSERT_FALSE(pair.result.has_value());
  const char* text_at = pair.text.data();
  EXPECT_GE(pair.text.capacity(), kMaxJsonBody);

  std::string rest(kMaxJsonBody - 1 - first.size() - 1, 'b');
  pair.send(rest + "}");
  ASSERT_TRUE(pair.result.has_value());
  EXPECT_FALSE(*pair.result) << pair.result->message();
  EXPECT_EQ(pair.text.data(), text_at) << "the body was copied to a larger text";
  EXPECT_EQ(pair.text, "{" + first + rest + "}");
}

TEST_P(DeclaredBody, BytesBehindTheBodyStayInTheBuffer) {
  struct Case {
    const char* name;
    std::string already;  // in the buffer before the read
    std::string sent;     // sent afterwards
  };
  const Case cases[] = {
      {"all in the buffer", "0123456789NEXT", ""},
      {"part in the buffer", "0123", "456789"},
      {"none in the buffer", "", "0123456789"},
      {"empty body", "NEXT", ""},
  };
  for (const auto& c : cases) {
    Pair pair(GetParam());
    std::size_t length = std::string(c.name) == "empty body" ? 0 : 10;
    pair.start(length, c.already);
    if (!c.sent.empty()) pair.send(c.sent);
    pair.finish();
    ASSERT_TRUE(pair.result.has_value()) << c.name;
    EXPECT_FALSE(*pair.result) << c.name;
    EXPECT_EQ(pair.text, std::string("0123456789").substr(0, length)) << c.name;
    std::string left(static_cast<const char*>(pair.buffer.data().data()), pair.buffer.size());
    EXPECT_EQ(left, c.already.size() > length && c.sent.empty() ? c.already.substr(length) : "") << c.name;
  }
}

TEST_P(DeclaredBody, BodyThatStopsComingTimesOut) {
  Pair pair(GetParam());
  pair.start(100, "", 200ms);
  pair.send("abc");
  ASSERT_FALSE(pair.result.has_value());
  pair.finish();
  ASSERT_TRUE(pair.result.has_value());
  EXPECT_EQ(*pair.result, beast::error::timeout);
  EXPECT_EQ(pair.text, "abc");
}

TEST_P(DeclaredBody, ClientThatLeavesEndsTheRead) {
  Pair pair(GetParam());
  pair.start(100);
  pair.send("abc");
  pair.client.close();
  pair.finish();
  ASSERT_TRUE(pair.result.has_value());
  EXPECT_EQ(*pair.result, asio::error::eof);
  EXPECT_EQ(pair.text, "abc");
}

}  // namespace
}  // namespace tolvark::proxy::http
