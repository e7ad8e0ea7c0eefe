/*
 * Starts the program with posix_spawn inside a TempDir, building its environment, arguments,
 * standard streams and signal state from a Launch, then follows it through files and /proc. Output
 * lands in stdout.txt and stderr.txt in the folder, which out, err, wait_for_out, wait_for_err and
 * http_port re-read on every call. wait_exit reaps the child and records status_. Once status_ is
 * set, signal sends nothing and the destructor does nothing; otherwise the destructor kills and
 * reaps the child.
 */
#include "proxy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "ports.h"

extern char** environ;

namespace tolvark::testing {

std::uint16_t free_port() { return tolvark::testing::claim_port_pair(); }

ProxyProcess::ProxyProcess(const TempDir& dir, std::vector<std::string> args, Launch launch)
    : dir_(dir) {
  auto& env = launch.env;
  auto& ignored = launch.ignored;
  // Defaults that `env` may override.
  for (const char* name : {"HOME", "TOLVARK_DAEMON_DIR"}) {
    bool given = false;
    for (const auto& entry : env) given = given || entry.first == name;
    if (!given) env.emplace_back(name, dir.path());
  }
  env.emplace_back("NO_COLOR", "1");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string line(*e);
    bool replaced = false;
    // An inherited variable is dropped when an entry of `env` has the same name, e.g. HOME=/root
    // gives way to HOME=<folder>, and every inherited TOLVARK_ variable is dropped too.
    for (const auto& [name, value] : env) replaced = replaced || line.rfind(name + "=", 0) == 0;
    if (!replaced && line.rfind("TOLVARK_", 0) != 0) env_text.push_back(line);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into env_text, so env_text must outlive the posix_spawn call.
  for (auto& line : env_text) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string program = launch.program.empty() ? std::string(TOLVARK_PROXY_EXE) : launch.program;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = dir / "stdout.txt";
  std::string err = dir / "stderr.txt";
  int pipe_fds[2] = {-1, -1};
  // The write end becomes the child's standard output through dup2, which clears O_CLOEXEC on
  // descriptor 1. The read end is closed before the start, so the pipe has no reader. If pipe2
  // fails, output goes to stdout.txt instead.
  if (launch.closed_stdout && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::close(pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int stream : launch.closed_streams) posix_spawn_file_actions_addclose(&actions, stream);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  // The program starts as from a shell: nothing blocked unless asked,
  // default signal actions (a test runner in the background may ignore
  // SIGINT).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : launch.blocked) sigaddset(&mask, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Both flags are needed; without them the mask and the default set are stored but not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Dispositions are inherited across exec: ignore in this process around the
  // start, as a shell does for a background job.
  std::vector<struct sigaction> saved(ignored.size());
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    // An ignored signal must leave the default set, or SETSIGDEF would reset the inherited SIG_IGN
    // in the child.
    sigdelset(&defaults, ignored[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(ignored[i], &ignore, &saved[i]);
  }
  // Set again because the attribute holds a copy of `defaults` taken before the ignored signals
  // were removed.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // The parent's own dispositions are restored before any throw, so a failed start leaves this
  // process unchanged.
  for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &saved[i], nullptr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ProxyProcess::~ProxyProcess() {
  // status_ is set only after wait_exit has reaped the child, so this kills and reaps only a child
  // that has not been waited for.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ProxyProcess::out() const { return dir_.read("stdout.txt"); }
std::string ProxyProcess::err() const { return dir_.read("stderr.txt"); }

bool ProxyProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  // The lambda stops waiting early once the program has ended. The text is checked once more
  // afterwards because eventually does not say which condition ended the wait.
  eventually([&] { return out().find(text) != std::string::npos || !running(pid_); }, limit);
  return out().find(text) != std::string::npos;
}

bool ProxyProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  eventually([&] { return err().find(text) != std::string::npos || !running(pid_); }, limit);
  return err().find(text) != std::string::npos;
}

std::uint16_t ProxyProcess::http_port() const {
  std::string text = out();
  const std::string marker = "HTTP API server listening on 127.0.0.1:";
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  // stoul reads the leading digits after the marker, e.g. "...127.0.0.1:8080\n" gives 8080.
  return static_cast<std::uint16_t>(std::stoul(text.substr(at + marker.size())));
}

void ProxyProcess::signal(int sig) const {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ProxyProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A normal exit gives its code, e.g. 3; death by SIGKILL gives -9. While the child runs,
        // waitpid with WNOHANG returns 0 and polling continues.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
      },
      limit);
  return status_;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t paren = line.rfind(')');
  // The command name in parentheses may itself contain spaces or ')', so the state is read two
  // characters after the last ')', e.g. 'S' in "1234 (tolvark-proxy) S ...".
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace tolvark::testing
