/*
 * A blocking HTTP/2 test client that drives an nghttp2 client session in memory mode over one
 * loopback TCP socket. Requests are only queued by submit and submit_open; their bytes leave in
 * flush, and replies enter through read_once, whose nghttp2 callbacks fill the per-stream records
 * in streams_. pump_until alternates flushing and reading until a condition holds, the peer goes
 * away, or the time limit passes. Request bodies are Upload objects owned by uploads_ that nghttp2
 * pulls through read_upload; an open upload grows through send_body, which resumes a deferred
 * stream. With a manual window, the test must call consume to hand flow-control credit back.
 */
#include "h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tolvark::proxy::testing {

namespace {

// pump_until stops waiting after this long, so a test whose condition never holds fails instead of
// hanging.
constexpr std::chrono::seconds kPumpLimit{20};

// user_data is the `this` that the constructor passes to nghttp2_session_client_new2.
H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

}  // namespace

// Returns the first header whose name matches exactly. An absent header and one with an empty
// value both give "".
std::string H2Client::Stream::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

H2Client::H2Client(std::uint16_t port, H2Options options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect blocks. If the socket or the connect fails, the descriptor is closed before
  // throwing, so no session is ever created.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  // TCP_NODELAY sends small frames at once instead of holding them back to coalesce.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // nghttp2 then sends no WINDOW_UPDATE on its own, so received DATA only reopens the window once
  // the test calls consume.
  if (options.manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
  // The stream limit the session assumes until the server's SETTINGS frame arrives.
  nghttp2_option_set_peer_max_concurrent_streams(option, options.streams_before_settings);
  // Heads as large as a test wants to send.
  nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // This SETTINGS frame is only queued; it goes out on the first flush.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  // A zero connection_window leaves the connection window at its default.
  if (options.connection_window != 0) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, options.connection_window);
  }
}

H2Client::~H2Client() {
  // The session is deleted before the socket it was writing to is closed.
  nghttp2_session_del(session_);
  ::close(fd_);
}

std::int32_t H2Client::submit(const std::string& method, const std::string& path, Fields fields,
                              std::optional<std::string> body) {
  Fields all{{":method", method}, {":scheme", "http"}, {":path", path}};
  bool has_authority = false;
  for (const auto& [n, v] : fields) has_authority = has_authority || n == ":authority";
  if (!has_authority) all.emplace_back(":authority", "127.0.0.1");
  for (auto& field : fields) all.push_back(std::move(field));
  // The name/value pairs point into the strings of `all`; without NO_COPY flags nghttp2 copies
  // them during the submit call.
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  if (body) {
    // Each Upload is heap-allocated and kept for the client's lifetime, so the pointer nghttp2
    // holds stays valid as uploads_ grows.
    uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0}));
    provider.source.ptr = uploads_.back().get();
    provider.read_callback = &H2Client::read_upload;
  }
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr,
                                           nullptr);
  // Creates an empty record so the stream is known before any reply frame. A failed submit returns
  // a negative code and creates none.
  if (id > 0) streams_[id];
  return id;
}

std::int32_t H2Client::submit_open(const std::string& method, const std::string& path, Fields fields) {
  // The empty body makes submit create an Upload with a provider. Setting `more` keeps read_upload
  // from ending the stream with EOF.
  std::int32_t id = submit(method, path, std::move(fields), std::string());
  uploads_.back()->more = true;
  open_uploads_[id] = uploads_.back().get();
  return id;
}

// With end set, the next read_upload sends EOF. If read_upload had deferred, the stream is resumed
// so nghttp2 asks again; the bytes still leave only at the next flush.
void H2Client::send_body(std::int32_t id, const std::string& bytes, bool end) {
  Upload& upload = *open_uploads_.at(id);
  upload.data += bytes;
  upload.more = !end;
  if (upload.deferred) {
    upload.deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
}

// Queues RST_STREAM with CANCEL; it is sent by the next flush.
void H2Client::reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

// The GOAWAY names the last stream this client processed from the server.
void H2Client::goaway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

// Hands credit back to nghttp2. `unconsumed` tracks bytes received but not yet consumed.
void H2Client::consume(std::int32_t id, std::size_t bytes) {
  nghttp2_session_consume(session_, id, bytes);
  streams_[id].unconsumed -= bytes;
}

std::uint32_t H2Client::server_max_streams() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// Each turn flushes, tests done(), and flushes again. It returns the last done() once disconnected
// or past the limit, or else waits up to 20 ms for input.
bool H2Client::pump_until(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kPumpLimit;
  while (true) {
    flush();
    if (done()) return true;
    flush();  // what done() queued, such as window updates
    if (disconnected_ || std::chrono::steady_clock::now() > limit) return done();
    read_once(20);
  }
}

void H2Client::flush() {
  while (!disconnected_) {
    const std::uint8_t* data = nullptr;
    // mem_send returns the next serialized chunk, or zero or less when nothing is queued or on
    // error.
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    std::size_t at = 0;
    while (at < static_cast<std::size_t>(n) && !disconnected_) {
      // Reading while we wait to write keeps a server that writes before it
      // reads from blocking us both.
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      ::poll(&p, 1, 1000);
      // Sends without blocking. EAGAIN and EINTR just retry, and partial writes advance `at`. Any
      // other error drains what is readable, then marks the client disconnected.
      if ((p.revents & POLLOUT) != 0) {
        ssize_t w = ::send(fd_, data + at, static_cast<std::size_t>(n) - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          read_rest();
          return;
        }
        if (w > 0) at += static_cast<std::size_t>(w);
      } else if ((p.revents & POLLIN) != 0) {
        read_once(0);
      } else if ((p.revents & (POLLERR | POLLHUP)) != 0) {
        read_rest();
        return;
      }
    }
  }
}

// Reads only what is already waiting, never blocking, then marks the client disconnected however
// the loop ended.
void H2Client::read_rest() {
  // A server that has gone (a reset for our late window update, say) may
  // have sent its last frames before: they are still there to read.
  while (!disconnected_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    read_once(0);
  }
  disconnected_ = true;
}

// A wait_ms of 0 only checks for input. When recv returns 0 (peer closed), or nghttp2 rejects the
// bytes, the client is marked disconnected.
void H2Client::read_once(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return;
  std::uint8_t buffer[16384];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    disconnected_ = true;
    return;
  }
  if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0) disconnected_ = true;
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  Stream& stream = self(user_data).streams_[frame->hd.stream_id];
  if (n == ":status") {
    // std::stoi throws if :status is not a number. All other headers are kept in arrival order,
    // duplicates included.
    stream.status = std::stoi(v);
  } else {
    stream.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2Client::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                            std::size_t len, void* user_data) {
  Stream& stream = self(user_data).streams_[id];
  // The body grows by every chunk, and the same bytes count as unconsumed until consume is called.
  stream.body.append(reinterpret_cast<const char*>(data), len);
  stream.unconsumed += len;
  return 0;
}

int H2Client::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Client& c = self(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c.goaway_code_ = frame->goaway.error_code;
    c.goaway_last_stream_ = frame->goaway.last_stream_id;
  }
  // `ended` is set when END_STREAM arrives on HEADERS or DATA, which can happen before
  // on_stream_close marks the stream closed.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    c.streams_[frame->hd.stream_id].ended = true;
  }
  return 0;
}

int H2Client::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user_data) {
  Stream& stream = self(user_data).streams_[id];
  stream.closed = true;
  // Zero is a normal close; otherwise it is the HTTP/2 error code.
  stream.error = error;
  return 0;
}

ssize_t H2Client::read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& upload = *static_cast<Upload*>(source->ptr);
  // Copies at most `length` bytes of what has not been sent yet.
  std::size_t n = std::min(length, upload.data.size() - upload.sent);
  std::memcpy(buf, upload.data.data() + upload.sent, n);
  upload.sent += n;
  // Once everything is sent, a finished upload sets EOF. An open one that had nothing to give
  // defers and marks itself so send_body resumes it. An open one that just sent its last bytes
  // returns them and defers on the next call.
  if (upload.sent == upload.data.size()) {
    if (!upload.more) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      upload.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace tolvark::proxy::testing
