#include "supervisor/process.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, launch.stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, launch.stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, launch.stderr_fd, STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{system_error_text(rc)};
  return pid;
}

}  // namespace tolvark::proxy
