// Supervised mode of the real program, with its daemon files in a temporary
// folder (TOLVARK_DAEMON_DIR) so that a real daemon's files are never touched.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http_client.h"
#include "options.h"
#include "proxy_process.h"
#include "supervisor/port_lock.h"
#include "supervisor/supervisor.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

using namespace std::chrono_literals;

// Identifiers of every child the supervisor reported starting, in order.
std::vector<pid_t> started_children(const std::string& err) {
  // Each start line is found by its marker; `stol` reads the digits after it and stops at the
  // closing parenthesis, so "(PID 4242)" gives 4242. The search resumes one past the last hit so
  // no line counts twice.
  std::vector<pid_t> pids;
  const std::string marker = "[supervisor] Proxy started (PID ";
  for (std::size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    pids.push_back(static_cast<pid_t>(std::stol(err.substr(at + marker.size()))));
  }
  return pids;
}

// A 404 for a path no route has proves the HTTP server answers on `port`; any other outcome counts
// as not serving.
bool serves(std::uint16_t port) { return send_raw(port, get_request("/nowhere")).status == 404; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string cmdline_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates arguments in cmdline with NUL bytes; they become spaces so that `find`
  // can look for flags.
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// A supervisor with its port, stopped and cleaned up at the end whatever
// happened: the supervisor and every child it started are killed and reaped.
class Supervised {
 public:
  // The supervisor always gets --supervised, the port and --no-connect, followed by `extra`; `env`
  // and `ignored` go into the launch settings.
  Supervised(const TempDir& dir, std::uint16_t port, std::vector<std::string> extra = {},
             std::vector<std::pair<std::string, std::string>> env = {}, std::vector<int> ignored = {})
      : port_(port), process_(dir, args(port, std::move(extra)), launch(std::move(env), std::move(ignored))) {}
  ~Supervised() {
    // The supervisor first, so that it cannot start another child meanwhile.
    process_.signal(SIGKILL);
    process_.wait_exit();
    // Children are read from the supervisor's stderr after it has ended, so the list is complete;
    // only those still running are killed.
    for (pid_t child : started_children(process_.err())) {
      if (running(child)) ::kill(child, SIGKILL);
    }
  }
  ProxyProcess& process() { return process_; }
  std::uint16_t port() const { return port_; }
  std::vector<pid_t> children() const { return started_children(process_.err()); }
  // True once the port answers, that is once a child has started and bound it.
  bool wait_serving() {
    return eventually([&] { return serves(port_); });
  }

 private:
  static Launch launch(std::vector<std::pair<std::string, std::string>> env, std::vector<int> ignored) {
    Launch out;
    out.env = std::move(env);
    out.ignored = std::move(ignored);
    return out;
  }
  static std::vector<std::string> args(std::uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> out{"--supervised", "--port", std::to_string(port), "--no-connect"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  std::uint16_t port_;
  ProxyProcess process_;
};

TEST(SupervisorArgs, ChildArgumentsInOrderWithoutKeyOrSupervised) {
  ProxyOptions o = parse_proxy_args({"--supervised", "--port", "9100", "--config", "c.yaml", "--shadow", "--api-key",
                                     "k", "--upstream-url", "http://127.0.0.1:1"});
  // --supervised and --api-key with its value are dropped. The rest come in a fixed order, with
  // --connect-port 8081 added although it was not given, and the flags after it.
  EXPECT_EQ(child_arguments(o), (std::vector<std::string>{"--port", "9100", "--config", "c.yaml", "--connect-port",
                                                          "8081", "--shadow", "--upstream-url", "http://127.0.0.1:1"}));
  // A connect port of 0 turns into --no-connect, and an unset shadow flag or URL leaves its flag
  // out.
  o.connect_port = 0;
  o.shadow = false;
  o.upstream_url.reset();
  EXPECT_EQ(child_arguments(o), (std::vector<std::string>{"--port", "9100", "--config", "c.yaml", "--no-connect"}));
}

TEST(PortLockFile, TakesReleasesAndRefusesWhileHeld) {
  TempDir dir;
  std::string path = dir / "tolvark_9.lock";
  {
    auto lock = PortLock::acquire(path, 9);
    ASSERT_TRUE(lock.ok()) << lock.error();
    // The lock holds this process's id and a newline.
    EXPECT_EQ(dir.read("tolvark_9.lock"), std::to_string(::getpid()) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // No permission bit beyond those of 0644 may be set, so no one but the owner can write the
    // file.
    EXPECT_EQ(info.st_mode & 0777 & ~0644, 0u);
    // A second acquire while the first is held fails even from the same process. This process's
    // own id in a leftover file is taken over below, so what counts is that the lock is held, not
    // the number alone.
    auto second = PortLock::acquire(path, 9);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Another proxy is already running on port 9 (PID " + std::to_string(::getpid()) + ")");
  }
  // Leaving the scope released the lock and removed its file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PortLockFile, StaleFilesAreTakenOver) {
  // A process identifier that is surely gone: a child that has been reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Live processes that are no tolvark-proxy: a number proves nothing.
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  TempDir dir;
  // Each content must be taken over: empty, blank, not a number, a dead process, 0, 1, a number
  // beyond any process id, the live sleep, and this process's own id with no lock held.
  const std::vector<std::string> stale = {"",
                                          "\n",
                                          "not a pid",
                                          std::to_string(gone) + "\n",
                                          "0\n",
                                          "1\n",
                                          "4294967295\n",
                                          std::to_string(stranger) + "\n",
                                          std::to_string(::getpid()) + "\n"};
  for (const auto& content : stale) {
    dir.write("tolvark_7.lock", content);
    // The lock of each round is dropped at its end, removing the file before the next round writes
    // it again.
    auto lock = PortLock::acquire(dir / "tolvark_7.lock", 7);
    ASSERT_TRUE(lock.ok()) << "[" << content << "] " << lock.error();
    EXPECT_EQ(dir.read("tolvark_7.lock"), std::to_string(::getpid()) + "\n");
  }
  EXPECT_TRUE(running(stranger));  // never signalled
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  // A link is never followed: it is removed, and its target left alone.
  dir.write("target", "keep me");
  std::filesystem::create_symlink(dir / "target", dir / "tolvark_8.lock");
  auto lock = PortLock::acquire(dir / "tolvark_8.lock", 8);
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_EQ(dir.read("target"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "tolvark_8.lock"));
}

TEST(PortLockFile, MissingFolderIsAnError) {
  auto lock = PortLock::acquire("/nonexistent-tolvark-dir/tolvark_1.lock", 1);
  ASSERT_FALSE(lock.ok());
  // The message carries the system's text for an open of a file in a missing folder.
  EXPECT_EQ(lock.error(), "Failed to acquire lock: No such file or directory");
}

TEST(Supervisor, SecondSupervisorOnTheSamePortIsRefusedAndCtrlCCleansUp) {
  TempDir dir;
  Supervised first(dir, free_port());
  ASSERT_TRUE(first.wait_serving()) << first.process().err();
  // The lock file is named after the port and lives in the daemon folder, here the test's folder.
  std::string lock_path = dir / ("tolvark_" + std::to_string(first.port()) + ".lock");
  // It holds the supervisor's id, not the child's.
  EXPECT_EQ(read_file(lock_path), std::to_string(first.process().pid()) + "\n");

  TempDir other_dir;  // same daemon folder, other working folder
  Launch same_daemon_dir;
  same_daemon_dir.env = {{"TOLVARK_DAEMON_DIR", dir.path()}};
  // Same port and same TOLVARK_DAEMON_DIR, so the same lock file.
  ProxyProcess second(other_dir, {"--supervised", "--port", std::to_string(first.port()), "--no-connect"},
                      same_daemon_dir);
  // Refused with status 1 and one line on stderr, leaving the first supervisor's lock in place.
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "Error: Supervisor error: Another proxy is already running on port " +
                              std::to_string(first.port()) + " (PID " + std::to_string(first.process().pid()) + ")\n");
  EXPECT_TRUE(std::filesystem::exists(lock_path));

  // Another port is fine meanwhile.
  TempDir third_dir;
  // A supervisor on another port shares the daemon folder without conflict, since each port has
  // its own lock file.
  Supervised third(third_dir, free_port(), {}, {{"TOLVARK_DAEMON_DIR", dir.path()}});
  ASSERT_TRUE(third.wait_serving()) << third.process().err();
  third.process().signal(SIGINT);
  EXPECT_EQ(third.process().wait_exit(), 0);

  auto children = first.children();
  // Exactly one child so far: nothing was restarted while serving.
  ASSERT_EQ(children.size(), 1u);
  // SIGINT ends the supervisor with status 0 after its child has stopped; then the lock file is
  // gone and the port no longer answers.
  first.process().signal(SIGINT);
  EXPECT_EQ(first.process().wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_FALSE(running(children[0]));
  EXPECT_FALSE(serves(first.port()));
  // The child's output went to the log file of the daemon folder.
  EXPECT_NE(dir.read("tolvark.log").find("Shutting down..."), std::string::npos);
}

TEST(Supervisor, KilledChildIsRestartedAndSigtermStopsLikeCtrlC) {
  TempDir dir;
  Supervised supervised(dir, free_port());
  ASSERT_TRUE(supervised.wait_serving()) << supervised.process().err();
  pid_t first_child = supervised.children().at(0);
  ::kill(first_child, SIGKILL);
  // The supervisor reports the crash with the child's id and waits a second before the next start.
  EXPECT_TRUE(supervised.process().wait_for_err("[supervisor] Proxy (PID " + std::to_string(first_child) +
                                                ") crashed. Restarting in 1s...\n"));
  ASSERT_TRUE(eventually([&] { return supervised.children().size() == 2; }));
  EXPECT_TRUE(supervised.wait_serving());
  pid_t second_child = supervised.children().at(1);
  EXPECT_NE(second_child, first_child);

  // SIGTERM is handled like SIGINT: status 0, the child stopped and the lock removed.
  supervised.process().signal(SIGTERM);
  EXPECT_EQ(supervised.process().wait_exit(), 0);
  EXPECT_FALSE(running(second_child));
  EXPECT_FALSE(std::filesystem::exists(dir / ("tolvark_" + std::to_string(supervised.port()) + ".lock")));
}

TEST(Supervisor, ChildEndsWhenItsSupervisorIsKilled) {
  TempDir dir;
  Supervised supervised(dir, free_port());
  ASSERT_TRUE(supervised.wait_serving()) << supervised.process().err();
  pid_t child = supervised.children().at(0);
  // SIGKILL gives the supervisor no chance to stop its child, so the child must notice on its own;
  // up to 10 s are allowed.
  supervised.process().signal(SIGKILL);
  supervised.process().wait_exit();
  EXPECT_TRUE(eventually([&] { return !running(child); }, 10s));
  EXPECT_FALSE(serves(supervised.port()));
  // It ended as on Ctrl-C.
  EXPECT_NE(dir.read("tolvark.log").find("Shutting down..."), std::string::npos);
}

TEST(Supervisor, ChildThatDoesNotStopIsKilledAfterTheGracePeriod) {
  TempDir dir;
  Supervised supervised(dir, free_port());
  ASSERT_TRUE(supervised.wait_serving()) << supervised.process().err();
  pid_t child = supervised.children().at(0);
  ::kill(child, SIGSTOP);  // a stopped child cannot act on SIGINT
  // SIGHUP also stops the supervisor. The child cannot act on the request, so it must be killed
  // after the grace period, within the 30 s given here, and this is not reported as a crash.
  supervised.process().signal(SIGHUP);
  EXPECT_EQ(supervised.process().wait_exit(30s), 0);
  EXPECT_FALSE(running(child));
  EXPECT_EQ(supervised.process().err().find("crashed"), std::string::npos);
}

TEST(Supervisor, ChildThatCannotBindIsRestartedEverySecond) {
  boost::asio::io_context io;
  // This process holds the port, so every child fails to bind.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  TempDir dir;
  Supervised supervised(dir, taken.local_endpoint().port());
  // A second child proves at least one restart.
  EXPECT_TRUE(eventually([&] { return supervised.children().size() >= 2; }));
  std::string err = supervised.process().err();
  EXPECT_NE(err.find(") crashed. Restarting in 1s...\n"), std::string::npos) << err;
  EXPECT_NE(dir.read("tolvark.log").find("Error: Address already in use"), std::string::npos);
  supervised.process().signal(SIGINT);
  EXPECT_EQ(supervised.process().wait_exit(), 0);
}

TEST(Supervisor, ChildThatKeepsFailingIsGivenUpAfterFiveTries) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  TempDir dir;
  Supervised supervised(dir, taken.local_endpoint().port());
  // Every child fails at once, so the failures come well within the window and the supervisor
  // gives up with status 1.
  EXPECT_EQ(supervised.process().wait_exit(30s), 1);
  std::string err = supervised.process().err();
  // Five starts but four restart messages: none follows the fifth failure.
  EXPECT_EQ(supervised.children().size(), 5u) << err;
  EXPECT_TRUE(err.ends_with(")\nError: Supervisor error: Proxy failed to start 5 times in a row within 60 seconds; "
                            "giving up\n"))
      << err;
  std::size_t restarts = 0;
  for (std::size_t at = err.find("crashed. Restarting"); at != std::string::npos;
       at = err.find("crashed. Restarting", at + 1)) {
    ++restarts;
  }
  EXPECT_EQ(restarts, 4u) << err;
  // None of the five children is left, and the lock file is removed even on this exit.
  for (pid_t child : supervised.children()) EXPECT_FALSE(running(child));
  EXPECT_FALSE(std::filesystem::exists(dir / ("tolvark_" + std::to_string(supervised.port()) + ".lock")));
}

TEST(Supervisor, KeyReachesTheChildThroughItsEnvironmentOnly) {
  TempDir dir;
  Supervised supervised(dir, free_port(), {"--api-key", "sk-test-secret", "--shadow"});
  ASSERT_TRUE(supervised.wait_serving()) << supervised.process().err();
  pid_t child = supervised.children().at(0);
  std::string cmdline = cmdline_of(child);
  // The key must not show in the child's arguments, while the other flags are passed on and
  // --supervised is not.
  EXPECT_EQ(cmdline.find("sk-test-secret"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--no-connect"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--shadow"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("--supervised"), std::string::npos) << cmdline;
  std::string environ = read_file("/proc/" + std::to_string(child) + "/environ");
  // Entries in environ end with a NUL, so appending one matches the whole value, not a prefix of a
  // longer one.
  EXPECT_NE(environ.find(std::string("TOLVARK_API_KEY=sk-test-secret") + '\0'), std::string::npos);
  EXPECT_EQ(dir.read("tolvark.log").find("sk-test-secret"), std::string::npos);
  // The log file is private to the user.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "tolvark.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  supervised.process().signal(SIGINT);
  EXPECT_EQ(supervised.process().wait_exit(), 0);
}

// Linux hands a blocked signal to sigwait even when it is ignored; systems
// that drop ignored signals at once (macOS) need the supervisor to restore
// the default first.
TEST(Supervisor, StopsOnCtrlCEvenWhenStartedWithItIgnored) {
  TempDir dir;
  // SIGINT and SIGTERM are ignored in the supervisor as it starts; it must still stop on SIGINT.
  Supervised supervised(dir, free_port(), {}, {}, {SIGINT, SIGTERM});
  ASSERT_TRUE(supervised.wait_serving()) << supervised.process().err();
  pid_t child = supervised.children().at(0);
  supervised.process().signal(SIGINT);
  EXPECT_EQ(supervised.process().wait_exit(), 0);
  EXPECT_FALSE(running(child));
}

TEST(Supervisor, ChildExitingCleanlyEndsSupervision) {
  TempDir dir;
  Supervised supervised(dir, free_port());
  ASSERT_TRUE(supervised.wait_serving()) << supervised.process().err();
  ::kill(supervised.children().at(0), SIGINT);  // the proxy shuts down with status 0
  // A clean child exit ends supervision instead of a restart: the supervisor exits 0, says so and
  // removes its lock.
  EXPECT_EQ(supervised.process().wait_exit(), 0);
  EXPECT_NE(supervised.process().err().find("[supervisor] Proxy exited cleanly. Stopping.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / ("tolvark_" + std::to_string(supervised.port()) + ".lock")));
}

}  // namespace
}  // namespace tolvark::proxy::testing
