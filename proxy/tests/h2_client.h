// A blocking HTTP/2 client for tests (cleartext, prior knowledge) on
// libnghttp2, with control over single frames: stream resets, GOAWAY and
// flow-control windows. Everything happens on the calling thread, inside
// pump_until(); not safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace tolvark::proxy::testing {

// How an H2Client treats the server's data.
struct H2Options {
  // SETTINGS_INITIAL_WINDOW_SIZE for the server's streams to us.
  std::uint32_t initial_window = 65535;
  // When set, received data opens the windows again only through consume().
  bool manual_window = false;
  // When not 0, the connection's window for the server's data, opened with
  // a WINDOW_UPDATE right after our settings.
  std::int32_t connection_window = 0;
  // How many concurrent streams the client opens before the server's
  // settings say how many it allows.
  std::uint32_t streams_before_settings = 100;
};

class H2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // What came back on one stream.
  struct Stream {
    int status = 0;
    Fields headers;  // response fields without pseudo-fields
    std::string body;
    bool ended = false;       // the server ended the stream (END_STREAM)
    bool closed = false;      // the stream is closed
    std::uint32_t error = 0;  // its close code, such as NGHTTP2_REFUSED_STREAM
    std::size_t unconsumed = 0;  // manual_window: bytes not yet given back

    // The value of the first response field `name`, or "" when absent.
    std::string header(const std::string& name) const;
  };

  // Connects to 127.0.0.1:`port` and queues the preface and our settings.
  // Throws std::runtime_error when the connection cannot be made.
  explicit H2Client(std::uint16_t port, H2Options options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a request and gives its stream id. `:authority` is
  // "127.0.0.1" unless `fields` holds one. With a `body` the request carries
  // it in DATA frames (no content-length is added).
  std::int32_t submit(const std::string& method, const std::string& path, Fields fields = {},
                      std::optional<std::string> body = std::nullopt);
  std::int32_t get(const std::string& path) { return submit("GET", path); }
  // Queues a request whose head goes out without the end of the stream;
  // its body follows through send_body().
  std::int32_t submit_open(const std::string& method, const std::string& path, Fields fields = {});
  // Queues `bytes` of the body of a submit_open() stream, ending it with
  // `end`.
  void send_body(std::int32_t id, const std::string& bytes, bool end);

  // Queues RST_STREAM(CANCEL) for a stream.
  void reset(std::int32_t id);
  // Queues GOAWAY(NO_ERROR).
  void goaway();
  // manual_window: gives `bytes` of the stream's received data back to the
  // server (stream and connection windows).
  void consume(std::int32_t id, std::size_t bytes);

  // Sends what is queued and handles what arrives until `done()` holds, the
  // connection ends, or 20 seconds pass. Returns done().
  bool pump_until(const std::function<bool()>& done);
  // Pumps until the stream is closed.
  bool finish(std::int32_t id) {
    return pump_until([&] { return stream(id).closed; });
  }

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  // The server closed the connection (or it failed).
  bool disconnected() const { return disconnected_; }
  // The error code of a GOAWAY from the server, if one came.
  std::optional<std::uint32_t> goaway_received() const { return goaway_code_; }
  // The last stream id that GOAWAY named, if one came.
  std::optional<std::int32_t> goaway_last_stream() const { return goaway_last_stream_; }
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS once its settings came.
  std::uint32_t server_max_streams() const;

 private:
  struct Upload {
    std::string data;
    std::size_t sent = 0;
    bool more = false;      // more data follows through send_body()
    bool deferred = false;  // nghttp2 waits to be resumed
  };

  void flush();
  void read_once(int wait_ms);
  // Reads what is left after the connection failed, then marks it gone.
  void read_rest();

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user_data);
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  bool disconnected_ = false;
  std::optional<std::uint32_t> goaway_code_;
  std::optional<std::int32_t> goaway_last_stream_;
  std::map<std::int32_t, Upload*> open_uploads_;
};

}  // namespace tolvark::proxy::testing
