// Reading a chunked body: a chunk-size line and the trailer section are
// bounded, and so is the read buffer while the body comes, whatever the
// client sends; bodies within the bounds are read whole, and bytes behind
// them stay for the next request.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "http/chunked_body.h"
#include "stream_pair.h"

namespace tolvark::proxy::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Head of a chunked POST that each Pair's parser takes before the body read starts, so the read
// begins right at the first chunk-size line.
const std::string kHead = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
// A whole request placed after the body; what stays in the buffer must be a prefix of it, showing
// the read took no byte past the body's end.
const std::string kNext = "GET /ping HTTP/1.1\r\n\r\n";

// A chunked body read over a socket pair, its head already parsed.
struct Pair : testing::StreamPair {
  bhttp::request_parser<bhttp::string_body> parser;
  // Set only by the completion handler in start, which ignores the exception pointer; callers poll
  // it to learn whether the read has ended.
  std::optional<BodyRead> result;  // set when the read has ended

  Pair() {
    beast::error_code ec;
    // Only the head is fed here; the body bytes reach read_chunked_body through the socket or the
    // preloaded buffer.
    parser.put(asio::buffer(kHead), ec);
    EXPECT_TRUE(parser.is_header_done()) << ec.message();
  }

  void start(const std::string& already = "") {
    // Bytes in `already` go to preload before the coroutine is spawned, so they stand for data
    // received along with the head.
    preload(already);
    asio::co_spawn(io, read_chunked_body(*server, buffer, parser, 10s),
                   [this](std::exception_ptr, BodyRead body) { result = std::move(body); });
  }

  // Sends `bytes` in pieces of `piece`, each taken in before the next goes.
  void send(const std::string& bytes, std::size_t piece) {
    // Sending stops once result is set, so a read that fails early is not fed the rest of a
    // megabyte-sized input.
    for (std::size_t at = 0; at < bytes.size() && !result; at += piece) {
      StreamPair::send(bytes.substr(at, piece), [this] { return result.has_value(); });
    }
  }

  // Reads a body of which `already` is in the buffer and `sent` comes in
  // pieces of `piece`; false when the read has not ended.
  bool read(const std::string& already, const std::string& sent, std::size_t piece) {
    start(already);
    if (!sent.empty()) send(sent, piece);
    run_until([this] { return result.has_value(); });
    return result.has_value();
  }

  // Copies the bytes still in the buffer after the read, that is, whatever followed the body's
  // end.
  std::string left() const { return std::string(static_cast<const char*>(buffer.data().data()), buffer.size()); }
};

// Builds one chunk with a lowercase hex size, e.g. chunk("hello", ";a=1") gives
// "5;a=1\r\nhello\r\n", and a 100000-byte chunk gets the size 186a0.
std::string chunk(const std::string& data, const std::string& extensions = "") {
  char size[20];
  // Twenty bytes hold the sixteen hex digits of a 64-bit size plus the terminator.
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + extensions + "\r\n" + data + "\r\n";
}

// A line of a chunk of `size` (hexadecimal) whose CRLF ends it at exactly
// `length` bytes.
std::string line_of(std::size_t length, const std::string& size = "5") {
  const std::string start = size + ";x=";
  // The filler makes the line, CRLF included, exactly `length` bytes: line_of(10) is
  // "5;x=vvvv\r\n". `length` must be at least the prefix size plus 2.
  return start + std::string(length - start.size() - 2, 'v') + "\r\n";
}

// A trailer section (its blank line included) of exactly `length` bytes.
std::string trailers_of(std::size_t length) {
  const std::string start = "X-Check: ";
  // Nine-byte prefix plus filler plus "\r\n\r\n" gives exactly `length` bytes: trailers_of(20) is
  // "X-Check: ttttttt\r\n\r\n".
  return start + std::string(length - start.size() - 4, 't') + "\r\n\r\n";
}

TEST(ChunkedBody, FramingRoomFollowsTheLineAndTheTrailers) {
  struct Case {
    const char* name;
    std::string pending;
    std::optional<std::size_t> room;  // nullopt: beyond bound
  };
  // All 'a' bytes are hex digits, so this reads as a size line still growing, one byte short of
  // the bound and with no CRLF yet.
  const std::string long_line(kMaxChunkLineBytes - 1, 'a');
  // The cases show the CRLF ending the previous chunk is not counted toward a line, a whole line
  // may reach the bound with its CRLF, and the "0\r\n" line is outside the trailer count: trailers
  // with 100 bytes of bound left leave a room of 100.
  const Case cases[] = {
      {"nothing yet", "", kChunkedReadBytes},
      {"a line begun", "1f;name=va", kChunkedReadBytes},
      {"after the previous chunk's CRLF", "\r\n1f", kChunkedReadBytes},
      {"a line one short of the bound", long_line, kChunkedReadBytes},
      {"a line at the bound, its end still to come", long_line + "a", std::nullopt},
      {"the same after a CRLF", "\r\n" + long_line + "a", std::nullopt},
      {"a whole last line at the bound", line_of(kMaxChunkLineBytes, "0"), kChunkedReadBytes},
      {"a whole last line beyond the bound", line_of(kMaxChunkLineBytes + 1, "0"), std::nullopt},
      {"trailers begun", "0\r\nX-A: 1\r\n", kChunkedReadBytes},
      {"trailers near the bound", "0\r\n" + std::string(kMaxTrailerBytes - 100, 't'), 100},
      {"trailers at the bound, their end still to come", "0\r\n" + std::string(kMaxTrailerBytes, 't'), std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::size_t> room = chunk_framing_room(c.pending);
    if (c.room) {
      ASSERT_TRUE(room.ok()) << c.name << ": " << room.error();
      EXPECT_EQ(room.value(), *c.room) << c.name;
    } else {
      EXPECT_FALSE(room.ok()) << c.name;
    }
  }
}

TEST(ChunkedBody, FramingBeyondItsBoundEndsTheReadWithTheBufferBounded) {
  const std::string line_error = "chunk-size line longer than 4096 bytes";
  const std::string trailer_error = "trailer section longer than 65536 bytes";
  struct Case {
    const char* name;
    std::string sent;
    std::size_t piece;
    std::string error;
  };
  // One MiB of '0' after a leading '1' is a valid hex size line that never ends.
  const std::string endless(1 << 20, '0');
  const Case cases[] = {
      {"an endless chunk size", "1" + endless, 1000, line_error},
      {"an endless extension", "5;name=" + std::string(1 << 20, 'v'), 1000, line_error},
      {"an endless extension after a chunk", chunk("hello") + "5;" + std::string(1 << 20, 'v'), 1000, line_error},
      {"an endless extension, sent at once", "5;" + std::string(1 << 20, 'v'), 1 << 21, line_error},
      {"a line one byte too long, whole in one send", line_of(kMaxChunkLineBytes + 1) + "hello\r\n0\r\n\r\n", 1 << 21,
       line_error},
      {"an endless trailer field", chunk("hello") + "0\r\nX-Long: " + std::string(1 << 20, 't'), 1000, trailer_error},
      {"endless trailer fields",
       "0\r\n" +
           [] {
             // Repeats a 16-byte field until the section reaches at least 1 MiB, so no single
             // field is long but the section as a whole is.
             std::string fields;
             while (fields.size() < (1 << 20)) fields += "X-Field: value\r\n";
             return fields;
           }(),
       4000, trailer_error},
      {"trailers one byte too long", "0\r\n" + trailers_of(kMaxTrailerBytes + 1), 1000, trailer_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.start();
    pair.send(c.sent, c.piece);
    pair.run_until([&] { return pair.result.has_value(); });
    ASSERT_TRUE(pair.result.has_value());
    EXPECT_EQ(pair.result->outcome, BodyRead::Outcome::kFailed);
    EXPECT_EQ(pair.result->error, c.error);
    // Even with a megabyte sent, the buffer may grow only to twice the line bound plus the trailer
    // bound before the read fails.
    EXPECT_LE(pair.buffer.capacity(), 2 * (kMaxChunkLineBytes + kMaxTrailerBytes));
  }
}

TEST(ChunkedBody, BodiesWithinTheBoundsAreReadWhole) {
  struct Case {
    const char* name;
    std::string already;  // in the buffer before the read
    std::string sent;
    std::size_t piece;
    std::string body;
  };
  // 100000 bytes, far more than one 7000-byte piece, so the chunk's data must arrive over many
  // sends.
  const std::string big(100'000, 'b');
  const Case cases[] = {
      {"all in the buffer", chunk("{\"k\":") + chunk("1}") + "0\r\n\r\n" + kNext, "", 1, "{\"k\":1}"},
      {"part in the buffer", chunk("{\"k\":"), chunk("1}") + "0\r\n\r\n" + kNext, 3, "{\"k\":1}"},
      {"a byte at a time", "", chunk("hello", ";a=1") + chunk("world") + "0\r\n\r\n" + kNext, 1, "helloworld"},
      {"a chunk larger than a read", "", chunk(big) + "0\r\n\r\n" + kNext, 7000, big},
      {"a line at the bound, in pieces", "", line_of(kMaxChunkLineBytes) + "hello\r\n0\r\n\r\n" + kNext, 100, "hello"},
      {"a line at the bound, at once", "", line_of(kMaxChunkLineBytes) + "hello\r\n0\r\n\r\n" + kNext, 1 << 20,
       "hello"},
      {"a last line at the bound", "", chunk("hello") + line_of(kMaxChunkLineBytes, "0") + "\r\n" + kNext, 100,
       "hello"},
      {"trailers at the bound, in pieces", "", chunk("hello") + "0\r\n" + trailers_of(kMaxTrailerBytes) + kNext, 1000,
       "hello"},
      {"trailers at the bound, at once", "", chunk("hello") + "0\r\n" + trailers_of(kMaxTrailerBytes) + kNext, 1 << 20,
       "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // Fails the case if the read has not ended, before result is dereferenced below.
    ASSERT_TRUE(pair.read(c.already, c.sent, c.piece));
    EXPECT_EQ(pair.result->outcome, BodyRead::Outcome::kComplete) << pair.result->error;
    EXPECT_EQ(pair.result->text, c.body);
    // The next request is left whole, unless part of it is still unread.
    EXPECT_TRUE(kNext.starts_with(pair.left())) << pair.left();
  }
}

// A trailer section of `fields` short fields, its blank line included.
std::string trailer_fields(std::size_t fields) {
  std::string section;
  // Each field is 4 bytes, so n fields make a section of 4n + 2 bytes; with kMaxTrailerBytes / 4 -
  // 1 fields the section is kMaxTrailerBytes - 2 bytes when the bound divides by 4, so it fails on
  // the field count, not the byte bound.
  for (std::size_t i = 0; i < fields; ++i) section += "t:\r\n";
  return section + "\r\n";
}

TEST(ChunkedBody, TrailerFieldsAreCountedBeforeTheyAreParsed) {
  // Expected message when the trailer fields exceed kMaxHeaderFields; it must match the read's
  // error text exactly.
  const std::string too_many = "trailer section with more than " + std::to_string(kMaxHeaderFields) + " fields";
  struct Case {
    const char* name;
    std::string already;  // in the buffer before the read
    std::string sent;
    std::size_t piece;
    std::string error;  // empty: read whole
  };
  // A last chunk carrying an extension, so the trailer section begins right after this line.
  const std::string last = chunk("hello") + "0;a=1\r\n";
  const Case cases[] = {
      {"at the limit, in pieces", "", last + trailer_fields(kMaxHeaderFields) + kNext, 5, ""},
      {"at the limit, at once", "", last + trailer_fields(kMaxHeaderFields) + kNext, 1 << 20, ""},
      {"at the limit, already buffered", last + trailer_fields(kMaxHeaderFields) + kNext, "", 1, ""},
      {"none", "", last + "\r\n" + kNext, 1, ""},
      {"one past the limit, in pieces", "", last + trailer_fields(kMaxHeaderFields + 1) + kNext, 5, too_many},
      {"one past the limit, at once", "", last + trailer_fields(kMaxHeaderFields + 1) + kNext, 1 << 20, too_many},
      {"one past the limit, already buffered", last + trailer_fields(kMaxHeaderFields + 1), "", 1, too_many},
      {"as many as fit the bound", "", last + trailer_fields(kMaxTrailerBytes / 4 - 1), 1 << 20, too_many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_TRUE(pair.read(c.already, c.sent, c.piece));
    if (c.error.empty()) {
      EXPECT_EQ(pair.result->outcome, BodyRead::Outcome::kComplete) << pair.result->error;
      EXPECT_EQ(pair.result->text, "hello");
      EXPECT_TRUE(kNext.starts_with(pair.left())) << pair.left();
      // Trailers within the limit reach the parser's fields; the "none" case has no field named t.
      EXPECT_EQ(pair.parser.get().count("t"), c.name == std::string("none") ? 0 : kMaxHeaderFields);
    } else {
      EXPECT_EQ(pair.result->outcome, BodyRead::Outcome::kFailed);
      EXPECT_EQ(pair.result->error, c.error);
      // A rejected section has none of its fields in the parser, showing the count happens before
      // any field is parsed.
      EXPECT_EQ(pair.parser.get().count("t"), 0u);
    }
  }
}

TEST(ChunkedBody, BodyBeyondTheLimitIsTooLarge) {
  Pair pair;
  pair.start();
  // One chunk holding exactly kMaxJsonBody bytes, then a one-byte chunk that takes the body past
  // that limit.
  pair.send(chunk(std::string(kMaxJsonBody, 'a')) + chunk("b"), 64 * 1024);
  pair.run_until([&] { return pair.result.has_value(); });
  ASSERT_TRUE(pair.result.has_value());
  // Going over the size limit yields kTooLarge, an outcome kept apart from kFailed.
  EXPECT_EQ(pair.result->outcome, BodyRead::Outcome::kTooLarge);
}

TEST(ChunkedBody, ClientThatLeavesEndsTheRead) {
  Pair pair;
  pair.start();
  pair.send(chunk("abc"), 100);
  // The client closes after one chunk and never sends a last chunk, so the body is cut short.
  pair.client.close();
  pair.run_until([&] { return pair.result.has_value(); });
  ASSERT_TRUE(pair.result.has_value());
  EXPECT_EQ(pair.result->outcome, BodyRead::Outcome::kFailed);
  // The error text is beast's message for partial_message, the error the parser gives when the
  // stream ends mid-body.
  EXPECT_EQ(pair.result->error, beast::error_code(bhttp::error::partial_message).message());
}

}  // namespace
}  // namespace tolvark::proxy::http
