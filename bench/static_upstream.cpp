/*
 * Serves a fixed HTTP reply from a loopback listener. The constructor binds with a zero port so
 * the kernel picks a free one, reads that port back, and only then starts the threads. Each thread
 * loops over accept, reads one request in full, sends one reply and closes the connection. The
 * destructor sets stop_, then shuts the listener down to wake blocked accepts, joins the threads
 * and closes the socket. The listener and stop_ are the only state the threads share.
 */
#include "static_upstream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "socket_send.h"

namespace tolvark::bench {

namespace {

// The value of the Content-Length field in the request head `head` (0 when none).
std::size_t content_length(const std::string& head) {
  // Three spellings are tried; any other casing reads as 0, so no body is awaited. The leading
  // "\r\n" means a match must start a header line. stoul skips the space after the colon.
  for (const char* name : {"\r\ncontent-length:", "\r\nContent-Length:", "\r\nContent-length:"}) {
    std::size_t at = head.find(name);
    if (at != std::string::npos) return std::stoul(head.substr(at + std::string(name).size()));
  }
  return 0;
}

// The reply to the request with `body`.
std::string reply_for(const std::string& body, std::size_t huge_reply_bytes) {
  std::string payload = kChatReply;
  // The marker is searched anywhere in the body, not only in a model field.
  if (body.find(kHugeReplyModel) != std::string::npos) {
    // A JSON object with one long string, as a provider's runaway answer.
    payload = R"({"content":")" + std::string(huge_reply_bytes, 'x') + R"("})";
  }
  // Content-Length lets the client read to the end of the payload before the close.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

}  // namespace

StaticUpstream::StaticUpstream(int threads, std::size_t huge_reply_bytes) : huge_reply_bytes_(huge_reply_bytes) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from value-initialization, which asks the kernel for any free port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1024) != 0) {
    throw std::runtime_error("the upstream cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The threads start last, so they see a listening socket and a known port.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve_connections(); });
}

StaticUpstream::~StaticUpstream() {
  // stop_ is set before the shutdown so every thread that wakes from a failed accept sees it and
  // leaves its loop.
  stop_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

std::string StaticUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StaticUpstream::serve_connections() {
  // The kernel wakes one waiting accept() per connection; shutting the
  // listener down wakes them all.
  while (!stop_.load()) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried; after shutdown the loop condition ends it instead.
    if (client < 0) continue;
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(client);
    ::close(client);
  }
}

void StaticUpstream::serve(int client) {
  std::string received;
  char chunk[65536];
  std::size_t head_end;
  // Reading stops at the blank line, so `received` may already hold part or all of the body.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    // If the peer closes or errors, no reply is sent; the caller still closes the socket.
    if (n <= 0) return;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  // For example, with the head ending at 100 and a Content-Length of 50, total is 100 + 4 + 50 =
  // 154 bytes.
  const std::size_t total = head_end + 4 + content_length(received.substr(0, head_end));
  while (received.size() < total) {
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  // Any bytes past `total` are ignored.
  const std::string reply = reply_for(received.substr(head_end + 4, total - head_end - 4), huge_reply_bytes_);
  testing::send_all(client, reply);
}

}  // namespace tolvark::bench
