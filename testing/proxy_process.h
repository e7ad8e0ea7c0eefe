// Runs the real tolvark-proxy program for tests, in a temporary folder of its
// own, and always stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace tolvark::testing {

// A loopback port that no other test takes, with the one after it (see
// claim_port_pair in testing/ports.h).
std::uint16_t free_port();

// How the program is started besides its arguments.
struct Launch {
  // Variables set for it; HOME and TOLVARK_DAEMON_DIR default to the folder.
  std::vector<std::pair<std::string, std::string>> env;
  // Signals that start ignored, as for a job started in the background by a
  // script; the others start with their default action.
  std::vector<int> ignored;
  // Signals that start blocked: one sent right after the start stays pending
  // until the program itself lets it through.
  std::vector<int> blocked;
  // Standard output is a pipe whose reading end is already closed.
  bool closed_stdout = false;
  // Standard streams (0, 1 or 2) that the program starts without: closed,
  // as by a careless parent.
  std::vector<int> closed_streams;
  // The program to run instead of this build's tolvark-proxy (another build
  // of it, for a benchmark that compares two).
  std::string program;
};

// The program, started with `args`, working directory `dir`, standard output
// and error in files there.
class ProxyProcess {
 public:
  ProxyProcess(const TempDir& dir, std::vector<std::string> args, Launch launch = {});
  ~ProxyProcess();  // SIGKILL if still running, and reaped
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or error) contains `text`; false after
  // `limit`, or when the program ended first without writing it.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The HTTP port from the "listening on" line; 0 when not (yet) there.
  std::uint16_t http_port() const;

  void signal(int sig) const;
  // Waits for the program to end and gives its exit status (-signal when
  // killed by one); nullopt after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True while `pid` names a process that has not ended (a zombie counts as
// ended).
bool running(pid_t pid);

// Waits up to `limit` for `done` to become true, checking every 20 ms.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    struct timespec pause {0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace tolvark::testing
