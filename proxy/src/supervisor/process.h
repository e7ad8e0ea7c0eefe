// Operating-system processes for the supervisor: liveness, signals, the
// program's own path, and starting a child with its streams redirected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tolvark::proxy {

// True when `pid` names an existing process, including one of another user
// (the system refuses the signal but the process is there). Identifiers
// outside 2..largest pid_t are never alive: 0, 1 and values that would wrap
// to a negative number name process groups or every process, not one process.
bool process_alive(std::uint64_t pid);

// Sends `signal` to the process `pid`. False, and nothing sent, for an
// identifier outside 2..largest pid_t or when the system refuses.
bool send_signal(std::uint64_t pid, int signal);

// The absolute path of the running program.
Result<std::string> current_executable_path();

// How a child starts: its program, its arguments after the program path,
// variables set (or replaced) in a copy of our environment, the descriptors
// that become its standard input, output and error, and the signal it gets
// when its parent dies.
struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When not 0, the kernel sends the child this signal when the thread that
  // started it ends (Linux, PR_SET_PDEATHSIG; nothing elsewhere). A child
  // whose parent is already gone when it asks ends before its program runs.
  int parent_death_signal = 0;
};

// Starts the child (fork and exec) with no signal blocked and the default
// action for the terminating signals. Only the three standard descriptors are
// passed on (every descriptor of ours is close-on-exec). The error carries the
// system's text, also when the program cannot be run.
Result<pid_t> spawn_child(const ChildSpec& launch);

// The system's text for `errno_value`.
std::string system_error_text(int errno_value);

}  // namespace tolvark::proxy
