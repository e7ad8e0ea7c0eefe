// A plain blocking HTTP client for tests: sends raw request bytes to
// 127.0.0.1 and reads the raw reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tolvark::proxy::testing {

struct RawReply {
  int status = 0;  // 0 when nothing parsable came back
  std::map<std::string, std::string> headers;  // names lower-cased, last wins
  std::string body;                             // as sent (chunk framing included)
  std::string raw;
};

// Connects, writes `request`, closes the sending side (unless
// `close_sending` is false, as for an HTTP client that waits for its reply)
// and reads until the server closes the connection.
RawReply send_raw(std::uint16_t port, std::string_view request, bool close_sending = true);

// Splits the first response in `raw`.
RawReply parse_reply(std::string raw);

// The body of a chunked reply without its framing.
std::string unchunk(std::string_view body);

// The "data: " lines of an event stream: one an event for JSON data, which
// never holds a raw newline. Text that merely contains "data: " inside a
// line does not count.
std::size_t data_line_count(std::string_view stream);

// "GET {path} HTTP/1.1" with a loopback Host and Connection: close.
std::string get_request(std::string_view path, std::string_view method = "GET");

// A POST with the given content type (none when empty) and body.
std::string post_request(std::string_view path, std::string_view content_type, std::string_view body);

// A raw client of a streamed reply that reads as bytes come. One thread.
class StreamClient {
 public:
  // Connects and writes `request`; see connected().
  StreamClient(std::uint16_t port, const std::string& request);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool connected() const { return connected_; }
  const std::string& received() const { return received_; }

  // Reads until what came after `from` bytes holds `text`; false when the
  // server closes first or nothing fits within a generous limit.
  bool read_until(std::string_view text, std::size_t from = 0);

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

}  // namespace tolvark::proxy::testing
