#include "base/system/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc_info.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "base/system/descriptor.h"

extern char** environ;

namespace tolvark::system {
namespace {

// What the child needs between fork and exec, built before the fork: the
// child may call nothing that allocates.
struct Launch {
  const ChildOptions& options;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // The paths to try in turn: the program itself, or each PATH entry with it.
  std::vector<std::string> candidates;
  pid_t parent = 0;
  int report = -1;  // the pipe on which the child reports a failure
};

// The places execvp would try for `program`: the name itself when it holds a
// slash, else each entry of PATH ("/bin:/usr/bin" when unset; an empty entry
// is the working folder) joined with it.
std::vector<std::string> search_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view entries = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    std::size_t colon = entries.find(':');
    std::string_view dir = entries.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return out;
}

// Writes `error` to the report pipe and ends the child.
[[noreturn]] void fail_child(int report, int error) {
  [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Makes `target` a copy of `stream`. -1 with errno set on failure.
int set_stream(const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::Inherit: return 0;
    case ChildStream::Kind::Null: {
      int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) return -1;
      if (fd == target) return 0;
      int rc = ::dup2(fd, target);
      ::close(fd);
      return rc < 0 ? -1 : 0;
    }
    case ChildStream::Kind::Descriptor:
      if (stream.descriptor == target) {
        // Our descriptors are close-on-exec; this one must stay open.
        int flags = ::fcntl(target, F_GETFD);
        return flags < 0 ? -1 : ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
      }
      return ::dup2(stream.descriptor, target) < 0 ? -1 : 0;
  }
  errno = EINVAL;
  return -1;
}

// Closes every descriptor from `first` to `last` that is open.
void close_descriptors(unsigned first, unsigned last) {
  if (first > last) return;
#if defined(__linux__)
  if (::close_range(first, last, 0) == 0) return;
#endif
  struct rlimit limit {};
  unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, INT_MAX))
                     : 65536;
  for (unsigned fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
}

// The child's side of spawn_child, between fork and exec: async-signal-safe
// calls only.
[[noreturn]] void start_child(const Launch& launch) {
  const ChildOptions& options = launch.options;
#if defined(__linux__)
  if (options.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) fail_child(launch.report, errno);
    // A parent that went before the request was made sends nothing: the
    // child was handed to another process at once.
    if (::getppid() != launch.parent) ::_exit(127);
  }
#endif
  if (options.new_session && ::setsid() < 0) fail_child(launch.report, errno);
  if (!options.new_session && options.new_process_group && ::setpgid(0, 0) < 0) fail_child(launch.report, errno);
  if (set_stream(options.input, STDIN_FILENO) != 0 || set_stream(options.output, STDOUT_FILENO) != 0 ||
      set_stream(options.error, STDERR_FILENO) != 0) {
    fail_child(launch.report, errno);
  }
  // Everything but the three streams and the report pipe, which exec closes.
  auto report = static_cast<unsigned>(launch.report);
  close_descriptors(3, report - 1);
  close_descriptors(report + 1, ~0u);

  // Signals arrive blocked (see spawn_child). A handler of the parent must
  // never run here, so every caught signal goes back to its default before
  // they are let through; ignored ones stay ignored unless asked otherwise.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (caught) ::sigaction(sig, &default_action, nullptr);
  }
  for (int sig : options.default_signals) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp does: a path that is missing or not a folder sends the search
  // on, and so does a refused one, whose EACCES is reported at the end.
  bool refused = false;
  int error = ENOENT;
  for (const auto& candidate : launch.candidates) {
    ::execve(candidate.c_str(), launch.argv.data(), launch.envp.data());
    error = errno;
    if (error == EACCES) {
      refused = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      fail_child(launch.report, error);
    }
  }
  fail_child(launch.report, refused ? EACCES : error);
}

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

std::vector<char*> c_string_array(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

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

Result<ExitStatus, SystemError> ChildProcess::wait() {
  if (ended_) return *ended_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return SystemError{errno};
  }
  ended_ = exit_status_of(status);
  return *ended_;
}

Result<std::optional<ExitStatus>, SystemError> ChildProcess::try_wait() {
  if (ended_) return ended_;
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return SystemError{errno};
  }
  if (done == 0) return std::optional<ExitStatus>();
  ended_ = exit_status_of(status);
  return ended_;
}

Result<std::optional<ExitStatus>, SystemError> wait_unless_stopped(ChildProcess& child,
                                                                   const std::atomic<bool>& stop,
                                                                   std::chrono::milliseconds period) {
  while (!stop.load()) {
    auto status = child.try_wait();
    if (!status) return status.failure();
    if (*status) return std::optional<ExitStatus>(**status);
    std::this_thread::sleep_for(period);
  }
  return std::optional<ExitStatus>();
}

namespace {

// Polls `child` until it ends or `limit` passes; nullopt when it still runs.
Result<std::optional<ExitStatus>, SystemError> wait_at_most(ChildProcess& child, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPeriod{20};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto status = child.try_wait();
    if (!status || *status) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(kPeriod);
  }
}

}  // namespace

Result<ExitStatus, SystemError> stop_child(ChildProcess& child, int first_signal, const StopGrace& grace) {
  if (child.ended()) return child.wait();
  if (first_signal != 0) send_signal(child.id(), first_signal);
  for (auto [limit, next] : {std::pair{grace.ask, SIGTERM}, std::pair{grace.terminate, SIGKILL}}) {
    auto status = wait_at_most(child, limit);
    if (!status) return status.failure();
    if (*status) return **status;
    send_signal(child.id(), next);
  }
  return child.wait();
}

Result<ChildProcess, SystemError> spawn_child(const ChildOptions& options) {
  std::vector<std::string> argv_texts{options.program};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = environment_with(options.env_changes);
  Launch launch{options, c_string_array(argv_texts), c_string_array(env_texts),
                options.search_path ? search_candidates(options.program) : std::vector<std::string>{options.program}};

  // The child reports a failure before or at exec as its errno on this pipe,
  // which exec closes when it succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SystemError{errno};
  if (report[1] <= STDERR_FILENO) {
    // Out of the way of the three streams the child sets up.
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(report[1]);
    if (moved < 0) {
      int error = errno;
      ::close(report[0]);
      return SystemError{error};
    }
    report[1] = moved;
  }
  launch.parent = ::getpid();
  launch.report = report[1];
  // Every signal is held back across the fork, so none reaches the child
  // before it has put the parent's handlers aside.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent may have other threads: only async-signal-safe calls here.
    ::close(report[0]);
    start_child(launch);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return SystemError{fork_error};
  }
  ::close(report[1]);
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return SystemError{child_error};
  }
  return ChildProcess(pid);
}

std::optional<pid_t> single_process_id(std::uint64_t id) {
  if (id < 2 || id > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(id);
}

bool send_signal(std::uint64_t id, int signal) {
  auto pid = single_process_id(id);
  return pid && ::kill(*pid, signal) == 0;
}

bool process_alive(std::uint64_t id) {
  auto pid = single_process_id(id);
  return pid && (::kill(*pid, 0) == 0 || errno == EPERM);
}

namespace {

// The final component of a program path; Linux marks a program file that
// was replaced or removed since the process started with " (deleted)".
std::string_view program_file_name(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

#if !defined(__APPLE__)
// The target of the symbolic link at `path`, however long.
Result<std::string, SystemError> read_link(const std::string& path) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return SystemError{errno};
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}
#endif

#if defined(__linux__)
std::string proc_path(std::uint64_t id, std::string_view rest) { return "/proc/" + std::to_string(id) + std::string(rest); }

// The target of the symbolic link at `path`; empty when it cannot be read.
std::string link_target(const std::string& path) {
  auto target = read_link(path);
  return target ? std::move(target).value() : std::string();
}

#endif

}  // namespace

std::optional<uid_t> process_owner(std::uint64_t id) {
  if (!single_process_id(id)) return std::nullopt;
#if defined(__linux__)
  struct stat info {};
  if (::stat(proc_path(id, "").c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
#elif defined(__APPLE__)
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(static_cast<int>(id), PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  return info.pbi_ruid;
#else
  return std::nullopt;
#endif
}

std::string program_name_of(std::uint64_t id) {
  if (!single_process_id(id)) return {};
#if defined(__linux__)
  std::string exe = link_target(proc_path(id, "/exe"));
  return exe.empty() ? std::string() : std::string(program_file_name(exe));
#elif defined(__APPLE__)
  char path[PROC_PIDPATHINFO_MAXSIZE];
  int length = ::proc_pidpath(static_cast<int>(id), path, sizeof path);
  if (length <= 0) return {};
  return std::string(program_file_name(std::string_view(path, static_cast<std::size_t>(length))));
#else
  return {};
#endif
}

namespace {

#if defined(__linux__)
// The state letter and parent of process `id` from /proc/<id>/stat; nullopt
// when it cannot be read.
struct StatFields {
  char state = '?';
  std::uint32_t parent = 0;
};
std::optional<StatFields> read_stat_fields(std::uint64_t id) {
  Descriptor fd(::open(proc_path(id, "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buffer[512];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command name in parentheses may itself hold spaces and parentheses:
  // "1234 (name) S 1 ...".
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  StatFields fields;
  fields.state = text[close + 2];
  fields.parent = static_cast<std::uint32_t>(std::strtoul(buffer + close + 4, nullptr, 10));
  return fields;
}
#endif

}  // namespace

std::uint32_t parent_process_id(std::uint64_t id) {
  if (!single_process_id(id)) return 0;
#if defined(__linux__)
  auto fields = read_stat_fields(id);
  return fields ? fields->parent : 0;
#elif defined(__APPLE__)
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(static_cast<int>(id), PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return 0;
  }
  return info.pbi_ppid;
#else
  return 0;
#endif
}

bool process_running(std::uint64_t id) {
  if (!process_alive(id)) return false;
#if defined(__linux__)
  auto fields = read_stat_fields(id);
  // Gone between the two looks, or ended and not yet collected by its parent.
  return fields && fields->state != 'Z' && fields->state != 'X';
#else
  return true;
#endif
}

bool is_own_program_process(std::uint64_t id, std::string_view program_name) {
  auto owner = process_owner(id);
  if (!owner || *owner != ::getuid()) return false;
  std::string program = program_name_of(id);
  return !program.empty() && program == program_name;
}

void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

Result<std::string, SystemError> current_executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return SystemError{ENAMETOOLONG};
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return SystemError{errno};
  return std::string(resolved);
#else
  return read_link("/proc/self/exe");
#endif
}

}  // namespace tolvark::system
