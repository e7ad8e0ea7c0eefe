// Child processes and signals, with plain POSIX calls.
//
// Every child starts with an empty signal mask, the signals its options name at
// their default actions, and no open descriptors beyond standard input,
// output and error, so a child never holds a pipe or a lock of whoever
// started it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/system/error_text.h"

namespace tolvark::system {

// A change to an inherited environment: a value sets the variable, nullopt removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// How one standard stream of a child is set up.
struct ChildStream {
  enum class Kind { Inherit, Null, Descriptor };
  Kind kind = Kind::Inherit;
  int descriptor = -1;  // for Descriptor: duplicated onto the stream; the caller keeps ownership

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::Null, -1}; }
  static ChildStream from(int descriptor) { return {Kind::Descriptor, descriptor}; }
};

struct ChildOptions {
  // An executable path; a bare name is looked up on PATH only when search_path is set.
  std::string program;
  std::vector<std::string> args;  // without the program name
  bool search_path = false;
  // The child leads a new session of its own, away from the terminal, so that
  // signals typed there (Ctrl+C at a shell prompt, hang-up) never reach it.
  bool new_session = false;
  // The child leads a process group of its own in the same session, so that
  // Ctrl+C typed in the terminal reaches only the foreground group, not it.
  bool new_process_group = false;
  ChildStream input, output, error;
  std::vector<EnvChange> env_changes;  // applied to the inherited environment
  // Signals the child starts with at their default actions, even when this
  // process ignores them; the others keep an ignored state.
  std::vector<int> default_signals{SIGINT, SIGPIPE};
  // When not 0, the kernel sends the child this signal when the thread that
  // started it ends (Linux, PR_SET_PDEATHSIG; nothing elsewhere). A child
  // whose parent is already gone when it asks ends before its program runs.
  int parent_death_signal = 0;
};

// How a waited-for child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

// A started child process. Destroying the handle neither stops nor waits for
// the child: it runs on. Not safe to share between threads.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, std::nullopt)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::exchange(other.ended_, std::nullopt);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

  // Blocks until the child ends.
  Result<ExitStatus, SystemError> wait();

  // How the child ended, without blocking: nullopt while it still runs. Once
  // a status has been given the child is collected: it must not be signalled
  // again, and both waits give that same status from then on.
  Result<std::optional<ExitStatus>, SystemError> try_wait();

  // True once a wait has collected the child.
  bool ended() const { return ended_.has_value(); }

 private:
  pid_t pid_;
  std::optional<ExitStatus> ended_;
};

// How long a child is given to end once asked: `ask` after the first
// signal, then `terminate` after SIGTERM, before SIGKILL.
struct StopGrace {
  std::chrono::milliseconds ask{3000};
  std::chrono::milliseconds terminate{2000};
};

// Ends `child` and collects it, giving it time to clean up: sends it
// `first_signal` (0: none, because it was already asked, as by the terminal's
// Ctrl+C), waits up to grace.ask for it to end, then sends SIGTERM and waits
// up to grace.terminate, then sends SIGKILL and waits for it. Gives how the
// child ended; an error only when its status cannot be asked.
Result<ExitStatus, SystemError> stop_child(ChildProcess& child, int first_signal, const StopGrace& grace);

// Waits for `child` to end, looking at `stop` before every status check and
// sleeping `period` between checks. Nullopt as soon as `stop` is set while the
// child has not been collected; the child is then neither signalled nor
// collected, which is the caller's choice.
Result<std::optional<ExitStatus>, SystemError> wait_unless_stopped(ChildProcess& child,
                                                                   const std::atomic<bool>& stop,
                                                                   std::chrono::milliseconds period);

// This process's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes);

// Pointers to `texts` followed by a null pointer, as execve takes them; valid
// while `texts` is unchanged.
std::vector<char*> c_string_array(std::vector<std::string>& texts);

// Starts a child. Fails when the program cannot be run (also when it is not
// found or not executable), with the errno of the failure; the child is then
// already collected.
Result<ChildProcess, SystemError> spawn_child(const ChildOptions& launch);

// `id` as a pid_t when a signal sent to it can reach that one process only:
// from 2 to the largest pid_t. 0 and values that turn negative would address
// a process group or every process of the user; 1 is init.
std::optional<pid_t> single_process_id(std::uint64_t id);

// Sends `signal` with kill(2) to process `id` (0 only tests whether it may be
// signalled). False, and nothing sent, when `id` is not a single process or
// kill fails.
bool send_signal(std::uint64_t id, int signal);

// True when `id` names an existing single process, including one of another
// user (the system refuses the signal but the process is there).
bool process_alive(std::uint64_t id);

// True when `id` names a process that has not ended: process_alive, and not
// a process that has ended and waits to be collected by its parent.
bool process_running(std::uint64_t id);

// The user that owns process `id` (on Linux the owner of /proc/<id>, its
// effective user); nullopt when it cannot be read or `id` is no single process.
std::optional<uid_t> process_owner(std::uint64_t id);

// The file name (last path component) of the program process `id` runs; a
// program file replaced or removed since it started still gives its name.
// Empty when it cannot be read.
std::string program_name_of(std::uint64_t id);

// The parent of process `id`; 0 when it cannot be read.
std::uint32_t parent_process_id(std::uint64_t id);

// True when `id` is a running process of this process's real user whose
// program file is named `program_name` (program_name_of). False for anything
// that cannot be read, and on systems that cannot tell.
bool is_own_program_process(std::uint64_t id, std::string_view program_name);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no later open (a log, a socket) takes a standard stream's number
// and gets written to as one. Call it first thing in main.
void open_missing_standard_streams();

// The absolute path of the running program.
Result<std::string, SystemError> current_executable_path();

}  // namespace tolvark::system
