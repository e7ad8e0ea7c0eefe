// A plain client socket on 127.0.0.1 for tests of the HTTP server's
// connection handling: writes bytes when told, reads with time limits, and
// tells when the server closed the connection. Not safe to share between
// threads.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tolvark::proxy::testing {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest any wait below lasts.
  static constexpr std::chrono::seconds kWaitLimit{10};

  // A `receive_buffer` other than 0 sets the socket's receive buffer (and
  // with it the window the server may fill while nothing is read).
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    opened_ = Clock::now();
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Sends `bytes` one at a time, `gap` apart; false as soon as the server
  // has closed the connection.
  bool dribble(std::string_view bytes, Clock::duration gap) {
    for (char c : bytes) {
      while (read_some(Clock::now())) {
      }
      if (closed_ || !send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }

  // Reads until `text` has come after the first `from` bytes received
  // (true), or the server closes or kWaitLimit passes (false).
  bool read_until(std::string_view text, std::size_t from = 0) {
    while (received_.find(text, from) == std::string::npos) {
      if (!read_some(Clock::now() + kWaitLimit)) return false;
    }
    return true;
  }

  // Reads until the server closes the connection; true when it did within
  // kWaitLimit. closed_after() then tells when, from the connection's start.
  bool wait_closed() {
    auto limit = Clock::now() + kWaitLimit;
    while (read_some(limit)) {
    }
    return closed_;
  }

  // Reads what has come so far.
  void drain() {
    while (read_some(Clock::now() + std::chrono::milliseconds(50))) {
    }
  }

  // Reads until `bytes` more have come, or the server closes, or nothing
  // comes for kWaitLimit.
  void read_more(std::size_t bytes) {
    std::size_t until = received_.size() + bytes;
    while (received_.size() < until && read_some(Clock::now() + kWaitLimit)) {
    }
  }

  Clock::duration closed_after() const { return closed_at_ - opened_; }
  // Whether a read has found the connection closed by the server.
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

 private:
  bool read_some(Clock::time_point limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      closed_at_ = Clock::now();
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  Clock::time_point opened_;
  Clock::time_point closed_at_;
  bool closed_ = false;
  std::string received_;
};

}  // namespace tolvark::proxy::testing
