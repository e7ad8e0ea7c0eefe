#include "other_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "test_support.h"

namespace tolvark::cli::testing {

// Only root can switch to another uid, so `nobody` is added only then; nullopt means this user.
std::vector<std::optional<uid_t>> listener_owners() {
  std::vector<std::optional<uid_t>> owners{std::nullopt};
  if (::geteuid() == 0) owners.push_back(kNobody);
  return owners;
}

namespace {

[[noreturn]] void serve(std::uint16_t port, std::optional<uid_t> uid, int report) {
  // Groups are cleared and the gid set before the uid, since after setuid the process could no
  // longer change them; *uid is used as the gid too. On any failure the child exits without
  // writing, so the parent's read sees end of file and listening_ stays false.
  if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 'L' only when both bind and listen succeed; a port someone already holds makes bind fail and
  // gives 'F'.
  char taken = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(listener, 16) == 0
                   ? 'L'
                   : 'F';
  // This first byte is what the constructor waits for.
  [[maybe_unused]] ssize_t said = ::write(report, &taken, 1);
  if (taken != 'L') ::_exit(3);
  constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
      "{\"status\":\"ok\"}";
  while (true) {
    // Accept errors are retried; the loop ends only when the parent kills the process.
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    char buffer[4096];
    pollfd waiting{client, POLLIN, 0};
    // A client that sends nothing within 2 seconds is closed without a reply and is not counted; a
    // read request is reported to the parent before it is answered.
    if (::poll(&waiting, 1, 2000) == 1 && ::read(client, buffer, sizeof buffer) > 0) {
      char one = 'R';
      said = ::write(report, &one, 1);
      said = ::write(client, kReply.data(), kReply.size());
    }
    ::close(client);
  }
}

}  // namespace

HealthServer::HealthServer(std::uint16_t port, std::optional<uid_t> uid) {
  int pipe_ends[2];
  // Without a pipe, pid_ and report_ stay -1, so listening() is false and the destructor does
  // nothing.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  // serve never returns, so the child never reaches the parent's code below.
  if (pid_ == 0) {
    ::close(pipe_ends[0]);
    serve(port, uid, pipe_ends[1]);
  }
  ::close(pipe_ends[1]);
  report_ = pipe_ends[0];
  char first = 0;
  // A failed fork short-circuits before the read. A child that exited early leaves no writer, so
  // read returns 0. In both cases listening_ is false.
  listening_ = pid_ > 0 && ::read(report_, &first, 1) == 1 && first == 'L';
}

HealthServer::~HealthServer() {
  if (pid_ > 0) kill_child(pid_);
  if (report_ >= 0) ::close(report_);
}

// The constructor already consumed the 'L', so every byte read here is one request; the count
// accumulates across calls, and the zero timeout means this never waits.
int HealthServer::requests() {
  pollfd waiting{report_, POLLIN, 0};
  char buffer[64];
  while (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
    ssize_t n = ::read(report_, buffer, sizeof buffer);
    // End of file (the child is gone) or an error ends the drain.
    if (n <= 0) break;
    requests_ += static_cast<int>(n);
  }
  return requests_;
}

}  // namespace tolvark::cli::testing
