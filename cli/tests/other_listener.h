// A listener that is not the front end's proxy: a forked process that takes
// 127.0.0.1:port first and answers every request with 200 and a JSON body,
// as a proxy's GET /health would. It can run as another user (`nobody`), as
// a hostile local user would. Ended and collected when destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvark::cli::testing {

inline constexpr uid_t kNobody = 65534;

// The owners a test's other listener is tried as: this user, and `nobody`
// when the test runs as root (only root can start a program as another user).
std::vector<std::optional<uid_t>> listener_owners();

class HealthServer {
 public:
  // Listens on 127.0.0.1:port, as `uid` when given (the caller must be root).
  // listening() tells whether the port was taken.
  explicit HealthServer(std::uint16_t port, std::optional<uid_t> uid = std::nullopt);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  bool listening() const { return listening_; }
  // How many requests it has read so far.
  int requests();

 private:
  pid_t pid_ = -1;
  int report_ = -1;  // one byte per request; the first byte says the port is taken
  bool listening_ = false;
  int requests_ = 0;
};

}  // namespace tolvark::cli::testing
