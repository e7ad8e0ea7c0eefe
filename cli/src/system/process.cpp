/*
 * Starts child programs with posix_spawn and reaps them. spawn_child fills a SpawnSetup with
 * signal settings, an optional new session and the three standard streams, then builds argv and
 * the environment as owned strings that c_string_array points into. The returned ChildProcess is
 * reaped by wait, checked once by try_wait, or checked in a loop by wait_unless_stopped until a
 * stop flag is set.
 */
#include "system/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>

#include "cli_error.h"

extern char** environ;

namespace tolvark::cli {
namespace {

// Owns the posix_spawn attribute and file-action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Adds the action that gives descriptor `target` its stream and returns 0 or posix_spawn's error
// number. Inherit adds none, and /dev/null opens read-only for standard input (0) and write-only
// otherwise.
int set_stream(posix_spawn_file_actions_t* actions, const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::Inherit: return 0;
    case ChildStream::Kind::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Kind::Descriptor: return posix_spawn_file_actions_adddup2(actions, stream.descriptor, target);
  }
  return EINVAL;
}

}  // namespace

// The pointers point into the strings' buffers, so `texts` must outlive the array and stay
// unchanged; the final nullptr ends it as exec expects.
std::vector<char*> c_string_array(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A change names a variable to replace (a value) or remove (nullopt); every other environ entry is
// copied. Example: {"A=1","B=2"} with {A:"3", B:nullopt} gives {"A=3"}.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

namespace {

ExitStatus exit_status_of(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

Result<ExitStatus> ChildProcess::wait() {
  int status = 0;
  // Retries when a signal interrupts waitpid; any other failure returns its error text.
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Error{system_error_text(errno)};
  }
  return exit_status_of(status);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return Error{system_error_text(errno)};
  }
  // With WNOHANG, a result of 0 means the child still runs, which is reported as an empty
  // optional.
  if (done == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(exit_status_of(status));
}

// An empty optional means `stop` was seen first and the child may still run; a stop that is
// already set returns before any check.
Result<std::optional<ExitStatus>> wait_unless_stopped(ChildProcess& child, const std::atomic<bool>& stop,
                                                      std::chrono::milliseconds period) {
  while (!stop.load()) {
    auto status = child.try_wait();
    if (!status) return Error{status.error()};
    if (*status) return std::optional<ExitStatus>(**status);
    std::this_thread::sleep_for(period);
  }
  return std::optional<ExitStatus>();
}

Result<ChildProcess> spawn_child(const ChildSpec& launch) {
  SpawnSetup setup;
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  // The child starts with no blocked signals and with SIGINT and SIGPIPE at their default action,
  // whatever this process blocks or ignores.
  int rc = posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.new_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), flags);
  if (rc == 0) rc = set_stream(setup.actions(), launch.input, 0);
  if (rc == 0) rc = set_stream(setup.actions(), launch.output, 1);
  if (rc == 0) rc = set_stream(setup.actions(), launch.error, 2);
  // Runs after the dup2 actions, so the child keeps only descriptors 0 to 2.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  // Each step runs only while rc is 0, so the first failure is the one reported.
  if (rc != 0) return Error{system_error_text(rc)};

  std::vector<std::string> argv_texts{launch.program};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_texts = environment_with(launch.env_changes);
  std::vector<char*> argv = c_string_array(argv_texts);
  std::vector<char*> envp = c_string_array(env_texts);

  pid_t pid = -1;
  auto start = launch.search_path ? posix_spawnp : posix_spawn;
  rc = start(&pid, launch.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return Error{system_error_text(rc)};
  return ChildProcess(pid);
}

// kill treats 0 and negative identifiers as process groups, so 0, 1 and any value that would turn
// negative as pid_t are refused.
std::optional<pid_t> single_process_id(std::uint64_t id) {
  if (id < 2 || id > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(id);
}

bool send_signal(std::uint64_t id, int signal) {
  auto pid = single_process_id(id);
  return pid && kill(*pid, signal) == 0;
}

}  // namespace tolvark::cli
