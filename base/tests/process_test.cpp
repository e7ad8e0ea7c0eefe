#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/error_text.h"
#include "base/system/process.h"
#include "temp_dir.h"

namespace tolvark::system {
namespace {

using testing::TempDir;

TEST(SignalTargets, OnlySingleProcessesAreAddressed) {
  struct Case {
    std::uint64_t id;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, 2},
      {4242, 4242},
      {INT_MAX, INT_MAX},
      {static_cast<std::uint64_t>(INT_MAX) + 1, {}},
      {4294967295u, {}},
      {4294967296u, {}},
      {UINT64_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(single_process_id(c.id), c.pid) << c.id;
}

TEST(SignalTargets, RefusedIdentifiersAreNeverSignalled) {
  // Signal 0 only asks whether a signal could be sent, so a wrong answer here
  // would show without harming anything.
  EXPECT_FALSE(send_signal(0, 0));
  EXPECT_FALSE(send_signal(4294967295u, 0));
  EXPECT_FALSE(send_signal(1, 0));
  EXPECT_TRUE(send_signal(static_cast<std::uint64_t>(getpid()), 0));
}

TEST(Spawn, ArgumentsEnvironmentAndExitCode) {
  TempDir dir;
  std::string out = dir / "out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  setenv("CLI_TEST_KEPT", "kept", 1);
  setenv("CLI_TEST_REMOVED", "gone", 1);
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
               "printf '%s|%s|%s|%s' \"$1\" \"$CLI_TEST_KEPT\" \"${CLI_TEST_REMOVED-unset}\" \"$CLI_TEST_SET\"; exit 7",
               "sh", "a b"};
  options.output = ChildStream::from(fd);
  options.env_changes = {{"CLI_TEST_REMOVED", std::nullopt}, {"CLI_TEST_SET", "set"}};
  auto child = spawn_child(options);
  close(fd);
  ASSERT_TRUE(child.ok()) << error_text(child.failure());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->signal);
  EXPECT_EQ(dir.read("out"), "a b|kept|unset|set");
  unsetenv("CLI_TEST_KEPT");
  unsetenv("CLI_TEST_REMOVED");
}

TEST(Spawn, ChildrenGetACleanSignalStateAndNoExtraDescriptors) {
  TempDir dir;
  std::string out = dir / "out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int null_fd = open("/dev/null", O_RDONLY);
  int leaked = fcntl(null_fd, F_DUPFD, 50);  // not close-on-exec
  close(null_fd);
  ASSERT_GE(leaked, 50);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &previous);

  ChildOptions options;
  options.program = "/bin/sh";
  // /proc/self belongs to grep itself, which inherits what the shell got.
  options.args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"};
  options.output = ChildStream::from(fd);
  auto child = spawn_child(options);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  close(fd);
  close(leaked);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  std::string text = dir.read("out");
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  std::size_t ignored_at = text.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << text;
  unsigned long long ignored = std::strtoull(text.c_str() + ignored_at + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << text;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  EXPECT_EQ(text.find(" " + std::to_string(leaked) + " "), std::string::npos) << text;
}

TEST(Spawn, MissingProgramIsAnError) {
  ChildOptions options;
  options.program = "/nonexistent/program";
  auto child = spawn_child(options);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(numbered_error_text(child.failure()), "No such file or directory (os error 2)");
}

TEST(Spawn, WaitReportsADeathBySignal) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "kill -TERM $$"};
  auto child = spawn_child(options);
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGTERM);
}

// Sets PATH for the life of the object, then puts the old value back.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

// Writes a mark on standard error: what a handler of the parent would do if
// it ran in a child that had not yet started its program.
void write_mark(int) {
  constexpr char kMark[] = "parent handler ran\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMark, sizeof kMark - 1);
}

// The running children of this process, found through /proc.
std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(line.substr(end_of_name + 2));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

TEST(Spawn, HandlersOfTheParentNeverRunInTheChild) {
  struct sigaction mark {};
  mark.sa_handler = write_mark;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &mark, &previous), 0);
  // A search through thousands of missing folders keeps each child between
  // fork and exec long enough for a signal to reach it there.
  std::string path;
  for (int i = 0; i < 3000; ++i) path += "/nonexistent/folder" + std::to_string(i) + ":";
  PathOverride long_path(path + "/bin:/usr/bin");

  // Stopped and joined when the test ends, however it ends.
  std::jthread signaller([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (pid_t child : running_children()) ::kill(child, SIGUSR1);
    }
  });
  int caught_before_exec = 0;
  for (int attempt = 0; attempt < 60 && caught_before_exec < 3; ++attempt) {
    int error_pipe[2];
    ASSERT_EQ(pipe2(error_pipe, O_CLOEXEC), 0);
    ChildOptions options;
    options.program = "true";
    options.search_path = true;
    options.error = ChildStream::from(error_pipe[1]);
    auto child = spawn_child(options);
    close(error_pipe[1]);
    ASSERT_TRUE(child.ok());
    std::string error_text;
    char buffer[256];
    ssize_t n;
    while ((n = read(error_pipe[0], buffer, sizeof buffer)) > 0) error_text.append(buffer, static_cast<std::size_t>(n));
    close(error_pipe[0]);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(error_text, "");
    // A signal that came before exec finds the default action in place.
    if (status->signal == SIGUSR1) ++caught_before_exec;
  }
  signaller.request_stop();
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);
  // The window is a race: on a slow build (sanitizers) the children may all
  // have started their program before the signaller found them. Then the
  // test showed nothing, and says so rather than pass.
  if (caught_before_exec == 0) GTEST_SKIP() << "no signal reached a child before its program ran";
}

TEST(Spawn, SearchesPathAsExecvpDoes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  dir.write("a/tool", "#!/bin/sh\nexit 3\n");  // not executable: passed over
  dir.write("b/tool", "#!/bin/sh\nexit 4\n");
  ASSERT_EQ(chmod((dir / "b/tool").c_str(), 0700), 0);
  dir.write("b/plain", "exit 5\n");  // executable, but no interpreter line
  ASSERT_EQ(chmod((dir / "b/plain").c_str(), 0700), 0);
  PathOverride path(dir / "missing:" + dir / "a:" + dir / "b");

  ChildOptions options;
  options.program = "tool";
  options.search_path = true;
  auto found = spawn_child(options);
  ASSERT_TRUE(found.ok()) << error_text(found.failure());
  EXPECT_EQ(found->wait()->code, 4);

  options.program = "plain";
  auto plain = spawn_child(options);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.failure().number, ENOEXEC);

  setenv("PATH", (dir / "a").c_str(), 1);  // put back by `path`
  options.program = "tool";
  auto refused = spawn_child(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().number, EACCES);

  options.program = "absent";
  auto absent = spawn_child(options);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.failure().number, ENOENT);

  options.program = "tool";
  options.search_path = false;  // a bare name is then a path in the working folder
  auto unsearched = spawn_child(options);
  ASSERT_FALSE(unsearched.ok());
  EXPECT_EQ(unsearched.failure().number, ENOENT);
}

TEST(Spawn, ANewSessionAndTheSignalsGivenTheirDefaults) {
  TempDir dir;
  std::string out = dir / "out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  ChildOptions options;
  options.program = "/bin/sh";
  // The shell's own session and ignored signals: fields 6 of /proc/self/stat
  // is the session, which a session leader shares with its process id.
  options.args = {"-c", "grep '^SigIgn' /proc/$$/status; cut -d' ' -f1,6 /proc/$$/stat"};
  options.output = ChildStream::from(fd);
  options.new_session = true;
  options.default_signals = {SIGHUP};
  auto child = spawn_child(options);
  signal(SIGHUP, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  close(fd);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  std::string text = dir.read("out");
  std::size_t ignored_at = text.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << text;
  unsigned long long ignored = std::strtoull(text.c_str() + ignored_at + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGHUP - 1)), 0u) << text;
  EXPECT_NE(ignored & (1ull << (SIGQUIT - 1)), 0u) << text;
  std::string ids = std::to_string(child->id()) + " " + std::to_string(child->id()) + "\n";
  EXPECT_NE(text.find(ids), std::string::npos) << text;
}

TEST(SignalTargets, OnlySingleProcessesAreAlive) {
  EXPECT_TRUE(process_alive(static_cast<std::uint64_t>(::getpid())));
  EXPECT_FALSE(process_alive(0));  // our own process group
  EXPECT_FALSE(process_alive(1));
  EXPECT_FALSE(process_alive(4294967295ULL));  // would be -1: every process
  EXPECT_FALSE(process_alive(1ULL << 40));
  EXPECT_FALSE(send_signal(0, 0));
  EXPECT_FALSE(send_signal(4294967295ULL, 0));
}

// The first line written to `fd`, without its newline: what was read before
// the end of the stream when no newline comes.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A child started with /dev/null for its three streams.
ChildOptions quiet_child(std::string program, std::vector<std::string> args) {
  ChildOptions child;
  child.program = std::move(program);
  child.args = std::move(args);
  child.input = ChildStream::null();
  child.output = ChildStream::null();
  child.error = ChildStream::null();
  return child;
}

TEST(Spawn, ChildGetsItsSignalWhenTheThreadThatStartedItEnds) {
  ChildOptions child = quiet_child("/bin/sleep", {"30"});
  child.parent_death_signal = SIGTERM;
  std::optional<Result<ChildProcess, SystemError>> started;
  std::thread([&] { started.emplace(spawn_child(child)); }).join();
  ASSERT_TRUE(started && started->ok()) << error_text(started->failure());
  auto status = (*started)->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Spawn, ProgramThatCannotRunIsAnErrorInTheProxysWording) {
  ChildOptions child = quiet_child("/nonexistent/tolvark-proxy", {});
  auto started = spawn_child(child);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(error_text(started.failure()), "No such file or directory");
}

// The grace a child gets to end: asked, then SIGTERM, then SIGKILL.
TEST(StopChild, AskedThenTerminatedThenKilled) {
  using namespace std::chrono_literals;
  struct Case {
    std::string script;  // run by sh; "exec" so that the signals reach the program
    int first_signal;
    std::optional<int> code;
    std::optional<int> signal;
    std::chrono::milliseconds least, most;
  };
  const StopGrace grace{400ms, 400ms};
  // The children sleep 30 s: a stop that waited for them would take that.
  constexpr std::chrono::milliseconds kLongBeforeTheChildEnds = 15s;
  const Case cases[] = {
      // Ends on the first signal: nothing harder follows.
      {"echo ready; exec sleep 30", SIGINT, std::nullopt, SIGINT, 0ms, kLongBeforeTheChildEnds},
      // Already asked (by the terminal): it cleans up and ends within the grace.
      {"echo ready; sleep 0.3; exit 7", 0, 7, std::nullopt, 100ms, kLongBeforeTheChildEnds},
      // Deaf to the first signal: SIGTERM after the grace.
      {"trap '' INT; echo ready; exec sleep 30", SIGINT, std::nullopt, SIGTERM, 400ms, kLongBeforeTheChildEnds},
      // Deaf to both: SIGKILL after both graces.
      {"trap '' INT TERM; echo ready; exec sleep 30", SIGINT, std::nullopt, SIGKILL, 800ms, kLongBeforeTheChildEnds},
  };
  for (const Case& c : cases) {
    int ready_pipe[2];
    ASSERT_EQ(pipe2(ready_pipe, O_CLOEXEC), 0);
    ChildOptions options = quiet_child("/bin/sh", {"-c", c.script});
    options.output = ChildStream::from(ready_pipe[1]);
    auto child = spawn_child(options);
    close(ready_pipe[1]);
    ASSERT_TRUE(child.ok());
    // The script says "ready" once its traps are set, however long that takes.
    std::string said = read_line(ready_pipe[0]);
    close(ready_pipe[0]);
    ASSERT_EQ(said, "ready") << c.script;
    auto started = std::chrono::steady_clock::now();
    auto status = stop_child(*child, c.first_signal, grace);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    EXPECT_GE(took, c.least) << c.script;
    EXPECT_LT(took, c.most) << c.script;
    // Collected once: asking again gives the same answer, and nothing is sent.
    EXPECT_TRUE(child->ended());
    auto again = stop_child(*child, SIGKILL, grace);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->signal, c.signal);
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.ok() && polled->has_value());
  }
}

TEST(Spawn, ANewProcessGroupInTheSameSession) {
  ChildOptions options = quiet_child("/bin/sleep", {"30"});
  options.new_process_group = true;
  auto child = spawn_child(options);
  ASSERT_TRUE(child.ok());
  pid_t pid = static_cast<pid_t>(child->id());
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(getsid(pid), getsid(0));
  stop_child(*child, SIGKILL, {});
}

TEST(OwnProgram, OnlyARunningProcessOfThisUserWithThatProgramName) {
  auto sleeper = spawn_child(quiet_child("/bin/sleep", {"30"}));
  ASSERT_TRUE(sleeper.ok());
  EXPECT_TRUE(is_own_program_process(sleeper->id(), "sleep"));
  EXPECT_FALSE(is_own_program_process(sleeper->id(), "tolvark-proxy"));
  EXPECT_FALSE(is_own_program_process(sleeper->id(), "slee"));
  EXPECT_FALSE(is_own_program_process(0, "sleep"));
  EXPECT_FALSE(is_own_program_process(1, "init"));
  std::uint32_t id = sleeper->id();
  stop_child(*sleeper, SIGKILL, {});
  EXPECT_FALSE(is_own_program_process(id, "sleep"));

  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a process as another user";
  }
  pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the exec, it runs this test's program; afterwards it is nobody's sleep.
  bool seen_sleeping = false;
  for (int i = 0; i < 100 && !seen_sleeping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
    std::string name;
    comm >> name;
    seen_sleeping = name == "sleep";
  }
  EXPECT_TRUE(seen_sleeping);
  EXPECT_FALSE(is_own_program_process(static_cast<std::uint64_t>(other), "sleep"));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST(StandardStreams, ClosedOnesAreOpenedOnTheNullDevice) {
  TempDir dir;
  std::string seen = dir / "seen";
  pid_t pid = fork();
  if (pid == 0) {
    int keep = open(seen.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (keep < 0 || dup2(keep, 1) != 1) _exit(2);
    close(0);
    close(2);
    open_missing_standard_streams();
    // 0 and 2 are the null device now; 1 is left as it was.
    char target[3][64] = {};
    const char* links[3] = {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"};
    for (int fd = 0; fd < 3; ++fd) {
      if (readlink(links[fd], target[fd], sizeof target[fd] - 1) < 0) _exit(3);
    }
    bool null_in = std::string_view(target[0]) == "/dev/null";
    bool kept_out = std::string_view(target[1]) == std::string_view(seen);
    bool null_err = std::string_view(target[2]) == "/dev/null";
    _exit(null_in && kept_out && null_err ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessFacts, OwnerProgramParentAndState) {
  auto child = spawn_child(quiet_child("/bin/sleep", {"30"}));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(process_owner(child->id()), ::geteuid());
  EXPECT_EQ(program_name_of(child->id()), "sleep");
  EXPECT_EQ(parent_process_id(child->id()), static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(process_running(child->id()));
  ::kill(static_cast<pid_t>(child->id()), SIGKILL);
  // Ended but not yet collected: alive to kill(2), not running.
  for (int i = 0; i < 200 && process_running(child->id()); ++i) usleep(10000);
  EXPECT_TRUE(process_alive(child->id()));
  EXPECT_FALSE(process_running(child->id()));
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(process_running(child->id()));
  EXPECT_EQ(process_owner(0), std::nullopt);
  EXPECT_EQ(program_name_of(1'000'000'000), "");
}

}  // namespace
}  // namespace tolvark::system
