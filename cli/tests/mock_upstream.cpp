#include "mock_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "text/unicode.h"

namespace tolvark::cli::testing {

MockUpstream::MockUpstream(int status, std::string body) : status_(status), body_(std::move(body)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
    throw std::runtime_error("mock upstream cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, once listener_ and port_ are set, because serve uses listener_ at once.
  thread_ = std::thread([this] { serve(); });
}

// serve checks stop_ at least every 50 ms between clients, so join returns soon after; the
// listener is closed only when the thread no longer polls it.
MockUpstream::~MockUpstream() {
  stop_.store(true);
  thread_.join();
  close(listener_);
}

std::string MockUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<MockUpstream::Request> MockUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MockUpstream::serve() {
  while (!stop_.load()) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 50) != 1) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    close(client);
  }
}

void MockUpstream::answer(int client) {
  std::string head;
  char buffer[1024];
  pollfd waiting{client, POLLIN, 0};
  // Reads until the blank line ending the head, the end of the stream, or 2 s with no data; a
  // request body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && poll(&waiting, 1, 2000) == 1) {
    ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  // The target is what lies between the first two spaces: "GET /v1/models HTTP/1.1" gives
  // "/v1/models".
  std::size_t first_space = head.find(' ');
  std::size_t second_space = head.find(' ', first_space + 1);
  if (first_space != std::string::npos && second_space != std::string::npos) {
    request.target = head.substr(first_space + 1, second_space - first_space - 1);
  }
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string::npos) {
    line_start += 2;
    std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos || line_end == line_start) break;
    std::string line = head.substr(line_start, line_end - line_start);
    std::size_t colon = line.find(':');
    // Header names match case-insensitively; a later Authorization line replaces an earlier one,
    // and the value is trimmed.
    if (colon != std::string::npos && text::to_lower(line.substr(0, colon)) == "authorization") {
      request.authorization = std::string(text::trim(line.substr(colon + 1)));
    }
    line_start = line_end;
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Reply\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  ssize_t written = write(client, reply.data(), reply.size());
  (void)written;
}

}  // namespace tolvark::cli::testing
