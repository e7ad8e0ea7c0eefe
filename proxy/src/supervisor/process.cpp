#include "supervisor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <system_error>

extern char** environ;

namespace tolvark::proxy {

namespace {

bool valid_pid(std::uint64_t pid) {
  return pid >= 2 && pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
}

// Writes `error` to `report` and ends the child.
[[noreturn]] void fail_child(int report, int error) {
  [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's side of spawn_child, between fork and exec: async-signal-safe
// calls only. `parent` is the process identifier taken before the fork.
[[noreturn]] void start_child(const ChildSpec& launch, pid_t parent, char* const* argv, char* const* envp,
                              int report) {
#if defined(__linux__)
  if (launch.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, launch.parent_death_signal) != 0) fail_child(report, errno);
    // A parent that went before the request was made sends nothing: the
    // child was handed to another process at once.
    if (::getppid() != parent) ::_exit(127);
  }
#else
  (void)parent;
#endif
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] == targets[i]) {
      // Our descriptors are close-on-exec; this one must stay open.
      int flags = ::fcntl(targets[i], F_GETFD);
      if (flags < 0 || ::fcntl(targets[i], F_SETFD, flags & ~FD_CLOEXEC) != 0) fail_child(report, errno);
    } else if (::dup2(sources[i], targets[i]) < 0) {
      fail_child(report, errno);
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  fail_child(report, errno);
}

}  // namespace

std::string system_error_text(int errno_value) { return std::generic_category().message(errno_value); }

bool process_alive(std::uint64_t pid) {
  if (!valid_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool send_signal(std::uint64_t pid, int signal) {
  return valid_pid(pid) && ::kill(static_cast<pid_t>(pid), signal) == 0;
}

Result<std::string> current_executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return Error{"path buffer too small"};
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Error{system_error_text(errno)};
  return std::string(resolved);
#else
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Error{system_error_text(errno)};
  path.resize(static_cast<std::size_t>(n));
  return path;
#endif
}

Result<pid_t> spawn_child(const ChildSpec& launch) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    bool replaced = false;
    for (const auto& [name, value] : launch.env) {
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') replaced = true;
    }
    if (!replaced) env_text.emplace_back(line);
  }
  for (const auto& [name, value] : launch.env) env_text.push_back(name + "=" + value);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& line : env_text) envp.push_back(line.data());
  envp.push_back(nullptr);

  // The child reports a failure before or at exec as its errno on this pipe,
  // which exec closes when it succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{system_error_text(errno)};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error{system_error_text(error)};
  }
  if (pid == 0) {
    // The parent may have other threads: only async-signal-safe calls here.
    ::close(report[0]);
    start_child(launch, parent, argv.data(), envp.data(), report[1]);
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
    return Error{system_error_text(child_error)};
  }
  return pid;
}

}  // namespace tolvark::proxy
