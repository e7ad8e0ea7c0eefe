// End-to-end runs of the tolvark program with a fake tolvark-proxy beside it,
// a temporary HOME and a temporary folder for the daemon files.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/daemon_files.h"
#include "commands/init.h"
#include "commands/stop.h"
#include "console.h"
#include "other_listener.h"
#include "program_fixture.h"
#include "proxy_control.h"
#include "test_support.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

namespace fs = std::filesystem;
using testing::copy_program;
using testing::exists;
using testing::read_file;
using testing::read_record;
using testing::record_starts;
using testing::RunOptions;
using testing::RunResult;
using testing::strings_of;
using testing::TempDir;
using testing::text_at;
using testing::write_file;

const std::string kInitBox =
    "  ╔═════════════════════════════════════════════════╗\n"
    "  ║         TOLVARK INIT                           ║\n"
    "  ╚═════════════════════════════════════════════════╝\n";

const std::string kUnsetHints =
    "  To unset proxy env vars in this shell:\n"
    "    unset ANTHROPIC_BASE_URL\n"
    "    unset OPENAI_BASE_URL\n"
    "    unset OPENAI_API_BASE\n"
    "    unset HTTPS_PROXY\n"
    "    unset HTTP_PROXY\n"
    "    unset NO_PROXY\n";

std::string bash_exports(std::uint16_t port, std::uint16_t connect_port) {
  std::string p = std::to_string(port);
  std::string c = std::to_string(connect_port);
  return "export ANTHROPIC_BASE_URL=http://127.0.0.1:" + p + "\n" + "export OPENAI_BASE_URL=http://127.0.0.1:" + p +
         "/v1\n" + "export OPENAI_API_BASE=http://127.0.0.1:" + p + "/v1\n" +
         "# HTTPS_PROXY catches agents that ignore the above (e.g. OpenCode Zen)\n" +
         "export HTTPS_PROXY=http://127.0.0.1:" + c + "\n" + "export HTTP_PROXY=http://127.0.0.1:" + c + "\n" +
         "export NO_PROXY=localhost,127.0.0.1\n";
}

class InitStopTest : public testing::ProgramTest {
 protected:
  // Starts the daemon on port_ with a proxy that takes `drain_ms` to end
  // once asked (a request in flight); gives its supervisor, 0 on failure.
  pid_t init_draining_daemon(const char* drain_ms) {
    RunOptions draining;
    draining.env["FAKE_PROXY_DRAIN_MS"] = drain_ms;
    auto run = tolvark({"init", "--port", port_text()}, draining);
    auto starts = record_starts(record_);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (run.exit_code != 0 || starts.size() != 1) return 0;
    return static_cast<pid_t>(starts[0]["pid"].as_int64());
  }

  // A fake proxy started by the test itself, in the foreground (no lock file).
  std::uint32_t start_foreground_fake(const char* health = nullptr) {
    if (!health) return start_fake();
    return start_fake({{"FAKE_PROXY_HEALTH", health}});
  }
};

TEST_F(InitStopTest, InitStartsTheDaemonAndPrintsBashExports) {
  auto run = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, bash_exports(port_, port_ + 1));

  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  std::string pid = std::to_string(starts[0]["pid"].as_int64());
  EXPECT_EQ(strings_of(starts[0]["args"]),
            (std::vector<std::string>{"--port", port_text(), "--connect-port", std::to_string(port_ + 1), "--config",
                                      "tolvark.yaml", "--supervised"}));
  EXPECT_TRUE(starts[0]["api_key"].is_null());
  EXPECT_EQ(text_at(starts[0], "program"), tolvark_.substr(0, tolvark_.size() - 7) + "tolvark-proxy");

  EXPECT_EQ(run.err, "  Proxy daemon started (PID " + pid + ") with auto-restart\n\n" + kInitBox + "\n" +
                         "  Proxy running on http://127.0.0.1:" + port_text() +
                         " (CONNECT: " + std::to_string(port_ + 1) + ") — PID " + pid + "\n\n" +
                         "  Set these env vars to route AI agents through Tolvark:\n\n" +
                         "\n  Quick eval:   eval \"$(tolvark init)\"\n" +
                         "  Profile:      add the exports above to ~/.bashrc\n" + "  Stop daemon:  tolvark stop\n" +
                         "  Logs:         " + daemon_ + "/tolvark.log\n\n");

  EXPECT_TRUE(health_answers());
  EXPECT_EQ(read_file(daemon_ + "/tolvark_" + port_text() + ".lock"), pid + "\n");
  EXPECT_EQ(read_file(daemon_ + "/tolvark.log"), "fake proxy listening on " + port_text() + "\n");
  struct stat info {};
  ASSERT_EQ(stat((daemon_ + "/tolvark.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InitStopTest, InitInFishFormWithUpstreamAndKey) {
  RunOptions options;
  options.env["SHELL"] = "/usr/local/bin/fish";
  auto run = tolvark({"start", "--connect-port", "7001", "--port", port_text(), "--upstream-url", "http://up.example",
                      "--api-key", "sk-secret"},
                     options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string p = port_text();
  EXPECT_EQ(run.out, "set -x ANTHROPIC_BASE_URL http://127.0.0.1:" + p + "\n" +
                         "set -x OPENAI_BASE_URL http://127.0.0.1:" + p + "/v1\n" +
                         "set -x OPENAI_API_BASE http://127.0.0.1:" + p + "/v1\n" +
                         "# HTTPS_PROXY catches agents that ignore the above (e.g. OpenCode Zen)\n" +
                         "set -x HTTPS_PROXY http://127.0.0.1:7001\n" + "set -x HTTP_PROXY http://127.0.0.1:7001\n" +
                         "set -x NO_PROXY localhost,127.0.0.1\n");
  EXPECT_NE(run.err.find("  Profile:      add the exports above to ~/.config/fish/config.fish\n"), std::string::npos);
  EXPECT_NE(run.err.find("(CONNECT: 7001)"), std::string::npos);
  EXPECT_EQ(run.err.find("sk-secret"), std::string::npos);

  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(strings_of(starts[0]["args"]),
            (std::vector<std::string>{"--port", p, "--connect-port", "7001", "--config", "tolvark.yaml", "--supervised",
                                      "--upstream-url", "http://up.example"}));
  EXPECT_EQ(text_at(starts[0], "api_key"), "sk-secret");
}

// The key reaches the daemon through its environment only: from --api-key,
// else from the user's own TOLVARK_API_KEY.
TEST_F(InitStopTest, KeyFromTheOptionElseTheVariableNeverOnACommandLine) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> variable;
    std::string key;  // as the daemon got it; "<none>" for none
  };
  const Case cases[] = {
      {{}, "sk-from-env", "sk-from-env"},
      {{"--api-key", "sk-option"}, "sk-from-env", "sk-option"},
      {{}, std::nullopt, "<none>"},
  };
  for (const Case& c : cases) {
    port_ = testing::free_port();
    std::filesystem::remove(record_);
    RunOptions options;
    options.env["TOLVARK_API_KEY"] = c.variable;
    std::vector<std::string> args{"init", "--port", port_text()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = tolvark(args, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto starts = record_starts(record_);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(text_at(starts[0], "api_key"), c.key);
    for (const auto& arg : strings_of(starts[0]["args"])) EXPECT_EQ(arg.find("sk-"), std::string::npos) << arg;
    ASSERT_EQ(tolvark({"stop", "--port", port_text()}).exit_code, 0);
  }
}

TEST(ShellForms, KindFromTheEndOfShell) {
  EXPECT_EQ(shell_kind("/usr/local/bin/fish"), ShellKind::Fish);
  EXPECT_EQ(shell_kind("/bin/zsh"), ShellKind::Zsh);
  EXPECT_EQ(shell_kind("/opt/fish/bin/zsh"), ShellKind::Zsh);
  EXPECT_EQ(shell_kind("/usr/bin/fish-shell"), ShellKind::Bash);
  EXPECT_EQ(shell_kind("/bin/bash"), ShellKind::Bash);
  EXPECT_EQ(shell_kind(""), ShellKind::Bash);
  EXPECT_EQ(startup_file_name(ShellKind::Zsh), "~/.zshrc");
  EXPECT_EQ(startup_file_name(ShellKind::Bash), "~/.bashrc");
  EXPECT_EQ(startup_file_name(ShellKind::Fish), "~/.config/fish/config.fish");
  EXPECT_EQ(title_box("  ║         TOLVARK INIT                           ║"), kInitBox);
}

TEST_F(InitStopTest, EvalReturnsWhileTheDaemonRunsOn) {
  // Like eval "$(tolvark init)": the reader waits for every holder of the
  // pipe, so the daemon must hold none of its descriptors.
  RunOptions options;
  options.extra_stdout_descriptor = true;
  options.hostile_signal_state = true;
  options.deadline_seconds = 30;
  auto run = tolvark({"init", "--port", port_text()}, options);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, bash_exports(port_, port_ + 1));
  EXPECT_TRUE(health_answers());

  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0]["extra_fds"].as_array().empty()) << starts[0];
  EXPECT_EQ(starts[0]["signals_blocked"], false);
  EXPECT_EQ(starts[0]["sigint_default"], true);
  EXPECT_EQ(starts[0]["sigpipe_default"], true);
  // Away from the shell's process group and terminal.
  EXPECT_EQ(starts[0]["session_leader"], true);
}

// A daemon that is not ready in time is stopped, and `init` says why and
// prints no export line: eval "$(tolvark init)" must not route agents to it.
TEST_F(InitStopTest, DaemonThatNeverBecomesReadyIsStoppedAndInitFails) {
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "deaf";
  auto run = tolvark({"init", "--port", port_text()}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  std::string log = daemon_ + "/tolvark.log";
  EXPECT_NE(run.err.find(" with auto-restart\n  [ERROR] Proxy did not become ready on port " + port_text() +
                         " within 5 seconds\n  Last lines of " + log + ":\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with("  The daemon was stopped. Check " + log +
                                " for errors, or try: tolvark init --no-daemon\nError: Proxy daemon did not start on "
                                "port " +
                                port_text() + "\n"))
      << run.err;
  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "interrupted");
  pid_t daemon = static_cast<pid_t>(lines[0]["pid"].as_int64());
  EXPECT_EQ(kill(daemon, 0), -1);  // stopped and collected by init
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".lock"));
}

TEST_F(InitStopTest, InitAgainstAHeldPortFailsWithTheDaemonsReason) {
  std::vector<std::optional<uid_t>> owners{std::nullopt};  // a program of this user
  if (geteuid() == 0) {
    owners.push_back(testing::kNobody);
  } else {
    std::cout << "[  NOTE    ] not root: the listener of another user is left out\n";
  }
  for (const auto& owner : owners) {
    port_ = testing::free_port();
    std::filesystem::remove(record_);
    std::filesystem::remove(daemon_ + "/tolvark.log");
    testing::HealthServer other(port_, owner);  // answers GET /health with 200
    ASSERT_TRUE(other.listening());
    auto run = tolvark({"init", "--port", port_text()});
    std::string label = owner ? "nobody" : "this user";
    EXPECT_EQ(run.exit_code, 1) << label;
    EXPECT_EQ(run.out, "") << label;
    // Asked before anything is started, and named.
    const std::string holder = owner ? " of uid 65534, not a tolvark-proxy of yours; use --port\n"
                                     : " of yours, not a tolvark-proxy; use --port\n";
    EXPECT_TRUE(run.err.starts_with("Error: Port " + port_text() + " is held by PID ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(holder)) << run.err;
    EXPECT_TRUE(record_starts(record_).empty()) << label;
    EXPECT_EQ(other.requests(), 0) << label;
  }
}

// The tunnel port is asked about as well: a start that would fail there is
// not made.
TEST_F(InitStopTest, InitAgainstAHeldTunnelPortNamesItsHolder) {
  testing::HealthServer other(static_cast<std::uint16_t>(port_ + 1));
  ASSERT_TRUE(other.listening());
  auto run = tolvark({"init", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Error: Port " + std::to_string(port_ + 1) + " is held by PID ")) << run.err;
  EXPECT_TRUE(record_starts(record_).empty());
}

TEST_F(InitStopTest, LogOfAnotherKindIsNamedNotRead) {
  std::filesystem::create_directories(daemon_ + "/tolvark.log");  // not a regular file
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:1";
  auto run = tolvark({"init", "--port", port_text()}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("  [ERROR] Proxy exited with code 1 before it was ready on port " + port_text() + "\n  " +
                         daemon_ + "/tolvark.log is not a regular file of this user: the daemon's output was not "
                                   "kept.\n"),
            std::string::npos)
      << run.err;
}

TEST_F(InitStopTest, SecondInitReportsTheRunningDaemon) {
  ASSERT_EQ(tolvark({"init", "--port", port_text()}).exit_code, 0);
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  std::string pid = std::to_string(starts[0]["pid"].as_int64());

  auto again = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(
      again.err.starts_with("  Proxy already running (PID " + pid + ") on port " + port_text() + ".\n\n" + kInitBox))
      << again.err;
  EXPECT_NE(again.err.find("— PID " + pid + "\n"), std::string::npos);
  EXPECT_EQ(again.out, bash_exports(port_, port_ + 1));
  EXPECT_EQ(record_starts(record_).size(), 1u);

  // init --stop stops it; nothing after --stop is read.
  auto stop = tolvark({"init", "--port", port_text(), "--stop", "bogus"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  EXPECT_TRUE(stop.err.starts_with("  Stopping proxy daemon (PID " + pid + ")...\n  Proxy daemon stopped.\n"));
  auto status = testing::wait_child(static_cast<pid_t>(std::stoi(pid)));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(InitStopTest, InitSeesAForegroundProxyAnsweringOnThePort) {
  const std::string proxy = std::to_string(start_foreground_fake());
  auto run = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("  Proxy already running (PID " + proxy + ") on port " + port_text() + ".\n"))
      << run.err;
  EXPECT_NE(run.err.find("— PID " + proxy + "\n"), std::string::npos);
  EXPECT_EQ(run.out, bash_exports(port_, port_ + 1));
  EXPECT_EQ(record_starts(record_).size(), 1u);  // only the test's own proxy
  EXPECT_FALSE(exists(daemon_ + "/tolvark.log"));
}

TEST_F(InitStopTest, LivePidFileMeansRunningAndStopUsesIt) {
  std::uint32_t proxy = start_foreground_fake();  // a tolvark-proxy of this user
  write_file(daemon_ + "/tolvark.pid", std::to_string(proxy) + "\n");
  auto init = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_TRUE(init.err.starts_with("  Proxy already running (PID " + std::to_string(proxy) + ") on port "));
  EXPECT_EQ(record_starts(record_).size(), 1u);  // nothing started

  auto stop = tolvark({"deinit", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.err, "  Stopping proxy daemon (PID " + std::to_string(proxy) + ")...\n" +
                          "  Proxy daemon stopped.\n\n" + kUnsetHints);
  auto status = testing::wait_child(static_cast<pid_t>(proxy));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(read_record(record_).back()["event"], "interrupted");
  EXPECT_FALSE(exists(daemon_ + "/tolvark.pid"));
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".stopping"));
}

// A lock or PID file naming a live process that is not a tolvark-proxy of
// this user (an identifier reused after a killed supervisor) is stale:
// nothing is signalled, the file goes, and init starts its daemon.
TEST_F(InitStopTest, FilesNamingAnotherProcessAreStaleAndItIsLeftAlive) {
  for (const std::string file : {"lock", "pid"}) {
    port_ = testing::free_port();
    std::filesystem::remove(record_);
    std::uint32_t sleeper = start_sleeper();
    std::string path = file == "lock" ? daemon_ + "/tolvark_" + port_text() + ".lock" : daemon_ + "/tolvark.pid";
    std::string stale = "  Removed stale " + path + ": PID " + std::to_string(sleeper) +
                        " is not a tolvark-proxy of this user" + (file == "lock" ? " on port " + port_text() : "") +
                        ".\n";
    write_file(path, std::to_string(sleeper) + "\n");
    auto stop = tolvark({"stop", "--port", port_text()});
    ASSERT_EQ(stop.exit_code, 0) << file;
    EXPECT_EQ(stop.err, stale + "  No running proxy daemon found on port " + port_text() + ".\n\n" + kUnsetHints)
        << file;
    EXPECT_FALSE(exists(path)) << file;

    write_file(path, std::to_string(sleeper) + "\n");
    auto init = tolvark({"init", "--port", port_text()});
    ASSERT_EQ(init.exit_code, 0) << init.err;
    EXPECT_TRUE(init.err.starts_with(stale + "  Proxy daemon started (PID ")) << init.err;
    EXPECT_EQ(init.out, bash_exports(port_, port_ + 1)) << file;
    EXPECT_EQ(record_starts(record_).size(), 1u) << file;
    ASSERT_EQ(tolvark({"stop", "--port", port_text()}).exit_code, 0);

    auto alive = testing::wait_child(static_cast<pid_t>(sleeper), 0);
    EXPECT_FALSE(alive) << file;  // it was still running: never signalled
  }
}

TEST_F(InitStopTest, DeadPidFileIsStaleAndRemoved) {
  std::uint32_t gone = testing::ended_process_id();
  write_file(daemon_ + "/tolvark.pid", std::to_string(gone));

  auto init = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_TRUE(init.err.starts_with("  Removed stale " + daemon_ + "/tolvark.pid: PID " + std::to_string(gone) +
                                   " is not a tolvark-proxy of this user.\n  Proxy daemon started (PID "))
      << init.err;
  EXPECT_EQ(record_starts(record_).size(), 1u);
  EXPECT_FALSE(exists(daemon_ + "/tolvark.pid"));
}

TEST_F(InitStopTest, StopInterruptsTheSupervisorOfTheLockFile) {
  ASSERT_EQ(tolvark({"init", "--port", port_text()}).exit_code, 0);
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  pid_t daemon = static_cast<pid_t>(starts[0]["pid"].as_int64());

  auto stop = tolvark({"stop", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "  Stopping proxy daemon (PID " + std::to_string(daemon) + ")...\n" +
                          "  Proxy daemon stopped.\n\n" + kUnsetHints);
  auto status = testing::wait_child(daemon);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "interrupted");
  EXPECT_EQ(lines[1]["marker_present"], true);
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".stopping"));
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".lock"));
}

// A daemon still finishing a request when asked to stop: `stop` returns only
// once none of its processes is left, and an `init` right after it starts a
// new daemon that answers.
TEST_F(InitStopTest, StopWaitsForTheDaemonToEndAndInitAfterItAnswers) {
  pid_t first = init_draining_daemon("2500");
  ASSERT_GT(first, 0);
  std::string pid = std::to_string(first);

  auto stop = tolvark({"stop", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.err, "  Stopping proxy daemon (PID " + pid + ")...\n  Waiting for the proxy daemon (PID " + pid +
                          ") to finish...\n  Proxy daemon stopped.\n\n" + kUnsetHints);
  // Already ended (and its server with it) when stop returned.
  auto status = testing::wait_child(first, 0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(probe_port(port_));
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".lock"));
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".stopping"));

  auto init = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_TRUE(init.err.starts_with("  Proxy daemon started (PID ")) << init.err;
  EXPECT_EQ(init.out, bash_exports(port_, port_ + 1));
  EXPECT_EQ(record_starts(record_).size(), 2u);
  EXPECT_TRUE(health_answers());
}

// `init` that finds a daemon being stopped (a live stop holds its marker)
// waits for it to end and starts a new one, instead of reporting one that is
// going.
TEST_F(InitStopTest, InitWaitsForAStoppingDaemonThenStartsANewOne) {
  pid_t first = init_draining_daemon("1500");
  ASSERT_GT(first, 0);
  // What a `stop` in another shell does first.
  StopMarker marker(daemon_ + "/tolvark_" + port_text() + ".stopping");
  ASSERT_TRUE(marker.held());
  ASSERT_EQ(kill(first, SIGINT), 0);

  auto init = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  // The waiting line comes only when the old daemon takes more than a second
  // more, which a slow start of init itself may have used up.
  const std::string stopping =
      "  Proxy daemon (PID " + std::to_string(first) + ") on port " + port_text() + " is stopping.\n";
  const std::string waiting = "  Waiting for the proxy daemon (PID " + std::to_string(first) + ") to finish...\n";
  const std::string started = "  Proxy daemon started (PID ";
  EXPECT_TRUE(init.err.starts_with(stopping + waiting + started) || init.err.starts_with(stopping + started))
      << init.err;
  EXPECT_EQ(init.out, bash_exports(port_, port_ + 1));
  EXPECT_TRUE(testing::wait_child(first, 0));  // the old one is gone
  EXPECT_EQ(record_starts(record_).size(), 2u);
  EXPECT_TRUE(health_answers());
}

// A stop cut short (Ctrl+C while it waits) leaves its marker behind. It
// counts for nothing: the next two inits both exit 0 with the export lines
// at once, the first waiting only for the daemon that was on its way out.
TEST_F(InitStopTest, AStopCutShortLeavesNoMarkerThatCounts) {
  pid_t first = init_draining_daemon("2500");
  ASSERT_GT(first, 0);
  RunOptions cut_short;
  cut_short.interrupt_when_err_has = "Waiting for the proxy daemon";  // asked, and waited for
  auto stop = tolvark({"stop", "--port", port_text()}, cut_short);
  EXPECT_EQ(stop.term_signal, SIGINT) << stop.err;
  const std::string marker = daemon_ + "/tolvark_" + port_text() + ".stopping";
  EXPECT_TRUE(exists(marker));  // left behind

  for (int round = 0; round < 2; ++round) {
    // The second time the marker is left beside a healthy daemon.
    if (round == 1) write_file(marker, "stopping");
    auto started = std::chrono::steady_clock::now();
    auto init = tolvark({"init", "--port", port_text()});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(init.exit_code, 0) << init.err;
    EXPECT_EQ(init.out, bash_exports(port_, port_ + 1)) << round;
    EXPECT_LT(took, std::chrono::seconds(8)) << round;  // not the 12 s of a stopping daemon, and no failure after it
    EXPECT_EQ(init.err.find("still stopping"), std::string::npos) << init.err;
    EXPECT_FALSE(exists(marker)) << round;
  }
  EXPECT_TRUE(testing::wait_child(first, 0));  // the old one is gone
  EXPECT_EQ(record_starts(record_).size(), 2u);  // one new daemon, found by the second init
  EXPECT_TRUE(health_answers());
}

// Our daemon whose lock file was deleted (a /tmp cleaner, a user tidying)
// is found through the port: its proxy holds it and its supervisor is that
// proxy's parent.
TEST_F(InitStopTest, StopFindsTheDaemonAfterItsLockFileWasDeleted) {
  ASSERT_EQ(tolvark({"init", "--port", port_text()}).exit_code, 0);
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  const pid_t supervisor = static_cast<pid_t>(starts[0]["pid"].as_int64());
  ASSERT_EQ(std::remove((daemon_ + "/tolvark_" + port_text() + ".lock").c_str()), 0);

  auto status = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.err.find("  PID:         " + std::to_string(supervisor) + "\n"), std::string::npos) << status.err;

  auto stop = tolvark({"stop", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(stop.err.starts_with("  Stopping proxy daemon (PID " + std::to_string(supervisor) +
                                   ")...\n  Proxy daemon stopped.\n"))
      << stop.err;
  EXPECT_TRUE(testing::wait_child(supervisor, 0));
  EXPECT_FALSE(probe_port(port_));
}

// Five inits at once (a terminal restoring five panes): one daemon runs, and
// every init exits 0 with the export lines, those that lost the start race
// reporting the winner as running.
TEST_F(InitStopTest, ConcurrentInitsAllSucceedWithOneDaemon) {
  constexpr int kInits = 5;
  std::vector<RunResult> runs(kInits);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInits; ++i) {
    threads.emplace_back([this, &runs, i] { runs[i] = tolvark({"init", "--port", port_text()}); });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> pids;
  for (const RunResult& run : runs) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, bash_exports(port_, port_ + 1)) << run.err;
    auto at = run.err.find("— PID ");
    if (at != std::string::npos) pids.insert(run.err.substr(at, run.err.find('\n', at) - at));
  }
  EXPECT_EQ(pids.size(), 1u);  // all name the same daemon
  auto status = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(status.exit_code, 0);
  int supervisors = 0;
  for (const auto& start : record_starts(record_)) {
    if (kill(static_cast<pid_t>(start.at("pid").as_int64()), 0) == 0) ++supervisors;
  }
  EXPECT_EQ(supervisors, 1);
}

// The proxy variables name the tunnel our running proxy holds, never the
// port asked for when something else holds that one: a squatter on the
// tunnel port would get every agent's proxied traffic.
TEST_F(InitStopTest, InitHandsOutTheTunnelItsRunningProxyHolds) {
  for (const auto& owner : testing::listener_owners()) {
    const std::string label = owner ? "nobody" : "this user";
    // A daemon whose tunnel is on a port of its own, not port_ + 1.
    port_ = testing::free_port();
    const auto tunnel = testing::free_port();
    testing::HealthServer squatter(static_cast<std::uint16_t>(port_ + 1), owner);
    ASSERT_TRUE(squatter.listening());
    ASSERT_EQ(tolvark({"init", "--port", port_text(), "--connect-port", std::to_string(tunnel)}).exit_code, 0);
    auto again = tolvark({"init", "--port", port_text()});
    EXPECT_EQ(again.exit_code, 0) << label << again.err;
    EXPECT_EQ(again.out, bash_exports(port_, tunnel)) << label;
    EXPECT_NE(again.err.find("  Its CONNECT tunnel is on port " + std::to_string(tunnel) + ".\n"), std::string::npos)
        << label << again.err;
    EXPECT_NE(again.err.find(" (CONNECT: " + std::to_string(tunnel) + ") — PID "), std::string::npos) << again.err;
    EXPECT_EQ(tolvark({"stop", "--port", port_text()}).exit_code, 0);

    // A proxy that holds no tunnel at all: no proxy variables.
    start_foreground_fake();  // cannot take port_ + 1
    auto bare = tolvark({"init", "--port", port_text()});
    EXPECT_EQ(bare.exit_code, 0) << label << bare.err;
    const std::string p = port_text();
    EXPECT_EQ(bare.out, "export ANTHROPIC_BASE_URL=http://127.0.0.1:" + p + "\nexport OPENAI_BASE_URL=http://127.0.0.1:" +
                            p + "/v1\nexport OPENAI_API_BASE=http://127.0.0.1:" + p +
                            "/v1\nexport NO_PROXY=localhost,127.0.0.1\n")
        << label;
    EXPECT_NE(bare.err.find("  The proxy on port " + p +
                            " has no CONNECT tunnel: HTTPS_PROXY and HTTP_PROXY are not set.\n"),
              std::string::npos)
        << label << bare.err;
    EXPECT_NE(bare.err.find(" (no CONNECT tunnel) — PID "), std::string::npos) << bare.err;
    EXPECT_EQ(squatter.requests(), 0) << label;
  }
}

// The README's order: `init`, then `wrap claude` on the same port. The wrap
// names the daemon that holds the port before it starts anything.
TEST_F(InitStopTest, WrapOnTheDaemonsPortNamesTheDaemon) {
  ASSERT_EQ(tolvark({"init", "--port", port_text()}).exit_code, 0);
  const std::string supervisor = std::to_string(record_starts(record_)[0]["pid"].as_int64());
  const std::string agents = root_ / "agents";
  fs::create_directories(agents);
  write_file(agents + "/claude", "#!/bin/sh\nexit 0\n", 0755);
  RunOptions options;
  options.env["PATH"] = agents + ":/usr/bin:/bin";
  auto wrap = tolvark({"wrap", "claude", "--port", port_text()}, options);
  EXPECT_EQ(wrap.exit_code, 1);
  EXPECT_NE(wrap.err.find("Error: Port " + port_text() + " is held by the tolvark daemon (PID " + supervisor +
                          "); stop it (tolvark stop) or use --port\n"),
            std::string::npos)
      << wrap.err;
  EXPECT_EQ(record_starts(record_).size(), 1u);  // no second proxy
  EXPECT_TRUE(health_answers());
}

// A configuration file that is not there is said, not passed over in silence.
TEST_F(InitStopTest, InitSaysAMissingConfigurationFile) {
  auto init = tolvark({"init", "--port", port_text(), "--config", "missing.yaml"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_TRUE(init.err.starts_with("  Config file missing.yaml not found: the proxy starts with its defaults.\n"))
      << init.err;
  auto found = tolvark({"init", "--port", std::to_string(testing::free_port()), "--config", daemon_ + "/tolvark.log"});
  EXPECT_EQ(found.err.find("not found"), std::string::npos) << found.err;
}

// A daemon that outlives the wait: `stop` says so and fails.
TEST_F(InitStopTest, StopFailsWhenTheProxyOutlivesTheWait) {
  std::uint32_t proxy = start_fake({{"FAKE_PROXY_HEALTH", "{\"config\":{\"pid\":{pid}}}"},
                                    {"FAKE_PROXY_DRAIN_MS", "3000"}});
  StopWait wait;
  wait.limit = std::chrono::seconds(1);
  wait.notice_after = std::chrono::milliseconds(200);
  ::testing::internal::CaptureStderr();
  auto stopped = run_stop(port_, wait);
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.failure().message, "Proxy daemon (PID " + std::to_string(proxy) + ") on port " + port_text() +
                                           " is still running after 1 seconds");
  EXPECT_EQ(said, "  Stopping proxy (PID " + std::to_string(proxy) + ")...\n  Waiting for the proxy daemon (PID " +
                      std::to_string(proxy) + ") to finish...\n");
  EXPECT_FALSE(exists(daemon_ + "/tolvark_" + port_text() + ".stopping"));
  EXPECT_TRUE(testing::wait_child(static_cast<pid_t>(proxy)));  // it ends by itself afterwards
}

// The identifier in a lock file counts only for the proxy holding that port:
// a lock naming our proxy on another port is stale, and that proxy is left
// alone.
TEST_F(InitStopTest, LockNamingOurProxyOnAnotherPortIsStale) {
  const std::uint32_t elsewhere = start_fake_elsewhere();
  const std::string lock = daemon_ + "/tolvark_" + port_text() + ".lock";
  const std::string stale = "  Removed stale " + lock + ": PID " + std::to_string(elsewhere) +
                            " is not a tolvark-proxy of this user on port " + port_text() + ".\n";
  write_file(lock, std::to_string(elsewhere) + "\n");
  auto stop = tolvark({"stop", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.err, stale + "  No running proxy daemon found on port " + port_text() + ".\n\n" + kUnsetHints);
  EXPECT_FALSE(exists(lock));
  EXPECT_FALSE(testing::wait_child(static_cast<pid_t>(elsewhere), 0));  // never signalled

  write_file(lock, std::to_string(elsewhere) + "\n");
  auto init = tolvark({"init", "--port", port_text()});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_TRUE(init.err.starts_with(stale + "  Proxy daemon started (PID ")) << init.err;
  EXPECT_TRUE(health_answers());
}

TEST_F(InitStopTest, FailedStartShowsOnlyItsOwnLinesWithoutColour) {
  write_file(daemon_ + "/tolvark.log", "an earlier run's line\n\x1b[33mand its warning\x1b[0m\n", 0600);
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:1";
  options.env["FAKE_PROXY_SAY"] = "\x1b[31mERROR\x1b[0m \x1b]0;title\x07" "config unreadable";
  auto run = tolvark({"init", "--port", port_text()}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("  Last lines of " + daemon_ + "/tolvark.log:\n    ERROR config unreadable\n" +
                         "    fake proxy exiting\n  The daemon was stopped."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("earlier"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// The daemon files live in a directory of the user's own, checked before use.
TEST_F(InitStopTest, DaemonDirectoryOfAnotherKindOrUserIsRefused) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;
    std::string error;  // after "Daemon directory <dir>"
  };
  std::vector<Case> cases{
      {"open to all", [](const std::string& dir) { fs::create_directory(dir); chmod(dir.c_str(), 01777); },
       " can be written by other users (mode 1777), owned by "},
      {"a link", [this](const std::string& dir) { fs::create_directory_symlink(daemon_, dir); },
       " is a symbolic link, owned by "},
  };
  if (geteuid() == 0) {
    cases.push_back({"nobody's",
                     [](const std::string& dir) {
                       fs::create_directory(dir);
                       ASSERT_EQ(chown(dir.c_str(), testing::kNobody, testing::kNobody), 0);
                     },
                     " is owned by nobody (uid 65534), not by this user"});
  }
  for (const Case& c : cases) {
    std::string dir = root_ / c.label;
    c.make(dir);
    RunOptions options;
    options.env[system::kDaemonDirEnvVar] = dir;
    for (const std::string command : {"init", "stop"}) {
      auto run = tolvark({command, "--port", port_text()}, options);
      EXPECT_EQ(run.exit_code, 1) << c.label << " " << command;
      EXPECT_EQ(run.out, "") << c.label;
      EXPECT_TRUE(run.err.starts_with("Error: Daemon directory " + dir + c.error)) << run.err;
    }
    EXPECT_TRUE(record_starts(record_).empty()) << c.label;
  }
}

// Runs the programs as a user of the test's own (a number without an entry
// in the user database, so that /tmp/tolvark-<uid> is nobody else's
// concern), without the daemon-directory override: the real choice of
// directory. Needs root.
class OwnUserTest : public InitStopTest {
 protected:
  void SetUp() override {
    InitStopTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as another user";
    uid_ = 40000 + static_cast<uid_t>(getpid() % 20000);
    while (getpwuid(uid_) != nullptr || exists(shared_dir())) ++uid_;
    user_home_ = root_ / "user-home";
    fs::create_directories(user_home_);
    ASSERT_EQ(chown(user_home_.c_str(), uid_, uid_), 0);
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    for (const std::string& path : {bin_, tolvark_, bin_ + "/tolvark-proxy"}) ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    record_ = user_home_ + "/record";  // the fake proxy, running as the user, writes it
  }
  void TearDown() override {
    InitStopTest::TearDown();
    if (uid_ != 0) fs::remove_all(shared_dir());
  }

  std::string shared_dir() const { return "/tmp/tolvark-" + std::to_string(uid_); }

  RunResult as_user(const std::vector<std::string>& args, RunOptions options = {}) {
    options.uid = uid_;
    options.env.try_emplace(system::kDaemonDirEnvVar, std::nullopt);
    options.env.try_emplace("FAKE_PROXY_ANY_DIR", "1");
    options.env.try_emplace("FAKE_PROXY_RECORD", record_);
    options.env.try_emplace("HOME", user_home_);
    options.env.try_emplace("XDG_RUNTIME_DIR", std::nullopt);
    options.cwd = user_home_;
    return tolvark(args, options);
  }

  uid_t uid_ = 0;
  std::string user_home_;
};

// `init` in a shell with XDG_RUNTIME_DIR and `stop` in one without (ssh,
// cron, sudo -u) find the same daemon: the directory does not depend on it.
TEST_F(OwnUserTest, StopFromAShellWithAnotherRuntimeDirFindsTheDaemon) {
  std::string runtime = user_home_ + "/runtime";
  fs::create_directory(runtime);
  ASSERT_EQ(chown(runtime.c_str(), uid_, uid_), 0);
  RunOptions with_runtime;
  with_runtime.env["XDG_RUNTIME_DIR"] = runtime;
  auto init = as_user({"init", "--port", port_text()}, with_runtime);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, bash_exports(port_, port_ + 1));
  EXPECT_NE(init.err.find("  Logs:         " + shared_dir() + "/tolvark.log\n"), std::string::npos) << init.err;
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  const pid_t daemon = static_cast<pid_t>(starts[0]["pid"].as_int64());

  auto stop = as_user({"stop", "--port", port_text()});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(stop.err.starts_with("  Stopping proxy daemon (PID " + std::to_string(daemon) + ")...\n")) << stop.err;
  EXPECT_TRUE(testing::wait_child(daemon, 0));  // ended before stop returned
  EXPECT_FALSE(probe_port(port_));
}

// Another user made /tmp/tolvark-<uid> first: refused as before, and the
// user's files go under the home instead, named; init, a wrap and stop all
// work, and the squatted directory is left as it was.
TEST_F(OwnUserTest, AnotherUsersDirectoryInTmpLeadsToTheHome) {
  ASSERT_EQ(mkdir(shared_dir().c_str(), 0755), 0);
  ASSERT_EQ(chown(shared_dir().c_str(), testing::kNobody, testing::kNobody), 0);
  const std::string fallback = user_home_ + "/.cache/tolvark";

  auto init = as_user({"init", "--port", port_text()});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, bash_exports(port_, port_ + 1));
  EXPECT_TRUE(init.err.starts_with("  Daemon directory " + shared_dir() +
                                   " is owned by nobody (uid 65534), not by this user; the daemon files are in " +
                                   fallback + " instead.\n"))
      << init.err;
  EXPECT_NE(init.err.find("  Logs:         " + fallback + "/tolvark.log\n"), std::string::npos) << init.err;
  struct stat info {};
  ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, uid_);
  EXPECT_TRUE(exists(fallback + "/tolvark_" + port_text() + ".lock"));

  // A wrap takes its lock in the same directory.
  const std::string agents = user_home_ + "/agents";
  fs::create_directory(agents);
  write_file(agents + "/codex",
             "#!/bin/sh\ntest -f '" + fallback + "/tolvark_wrap_codex.lock' && echo held > '" + user_home_ +
                 "/agent-saw'\nexit 0\n",
             0755);
  RunOptions wrap_options;
  wrap_options.env["PATH"] = agents + ":/usr/bin:/bin";
  const std::uint16_t wrap_port = testing::free_port();
  auto wrap = as_user({"wrap", "codex", "--port", std::to_string(wrap_port)}, wrap_options);
  EXPECT_EQ(wrap.exit_code, 0) << wrap.err;
  EXPECT_EQ(read_file(user_home_ + "/agent-saw"), "held\n");

  auto stop = as_user({"stop", "--port", port_text()});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_NE(stop.err.find("  Proxy daemon stopped.\n"), std::string::npos) << stop.err;
  EXPECT_FALSE(probe_port(port_));

  ASSERT_EQ(lstat(shared_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, testing::kNobody);
  EXPECT_TRUE(fs::is_empty(shared_dir()));
}

// A supervisor whose proxy holds no port (between two starts) still holds
// its lock: it is the port's daemon, and `stop` ends it.
TEST_F(InitStopTest, StopEndsASupervisorWhoseProxyHoldsNoPort) {
  system::ChildOptions launch = proxy_child_options(bin_ + "/tolvark-proxy", port_, static_cast<std::uint16_t>(port_ + 1),
                                                    "tolvark.yaml", true, std::nullopt, std::nullopt);
  launch.env_changes.emplace_back("FAKE_PROXY_MODE", "deaf");
  launch.output = system::ChildStream::null();
  auto supervisor = system::spawn_child(launch);
  ASSERT_TRUE(supervisor.ok());
  own_children_.push_back(static_cast<pid_t>(supervisor->id()));
  const std::string lock = daemon_ + "/tolvark_" + port_text() + ".lock";
  for (int i = 0; i < 200 && !exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(lock));

  auto stop = tolvark({"stop", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(stop.err.starts_with("  Stopping proxy daemon (PID " + std::to_string(supervisor->id()) +
                                   ")...\n"))
      << stop.err;
  EXPECT_NE(stop.err.find("  Proxy daemon stopped.\n"), std::string::npos) << stop.err;
  EXPECT_TRUE(supervisor->try_wait()->has_value());  // ended before stop returned
  EXPECT_FALSE(exists(lock));
}

TEST_F(InitStopTest, StopWithNothingRunning) {
  auto stop = tolvark({"kill", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "  No running proxy daemon found on port " + port_text() + ".\n\n" + kUnsetHints);
}

// A proxy that another command runs in the foreground is named and left to
// that command.
TEST_F(InitStopTest, StopLeavesAForegroundProxyWithoutIdentifierAlone) {
  const std::uint32_t proxy = start_foreground_fake();
  auto stop = tolvark({"stop", "--port", port_text()});
  EXPECT_TRUE(stop.err.starts_with("  Port " + port_text() + " is held by a tolvark-proxy of yours (PID " +
                                   std::to_string(proxy) +
                                   "), run in the foreground by another command; it ends with that command.\n"
                                   "  No running proxy daemon found on port " +
                                   port_text() + ".\n"))
      << stop.err;
  EXPECT_TRUE(health_answers());
}

TEST_F(InitStopTest, StopUsesTheIdentifierOfAHealthReplyOnlyForTheProxyOfOursOnThePort) {
  const std::uint32_t proxy_elsewhere = start_fake_elsewhere();
  for (std::uint32_t named : {start_sleeper(), proxy_elsewhere}) {
    const std::uint32_t listener =
        start_foreground_fake(("{\"config\":{\"pid\":" + std::to_string(named) + "}}").c_str());
    auto refused = tolvark({"stop", "--port", port_text()});
    ASSERT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused.err, "  Port " + port_text() + " is held by a tolvark-proxy of yours (PID " +
                               std::to_string(listener) +
                               "), run in the foreground by another command; it ends with that command.\n" +
                               "  No running proxy daemon found on port " + port_text() + ".\n\n" + kUnsetHints);
    EXPECT_FALSE(testing::wait_child(static_cast<pid_t>(named), 0));  // still running
    ASSERT_EQ(kill(static_cast<pid_t>(listener), SIGKILL), 0);
    ASSERT_TRUE(testing::wait_child(static_cast<pid_t>(listener)));
  }

  port_ = testing::free_port();
  std::uint32_t proxy = start_foreground_fake("{\"config\":{\"pid\":{pid}}}");
  auto stop = tolvark({"stop", "--port", port_text()});
  ASSERT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.err, "  Stopping proxy (PID " + std::to_string(proxy) + ")...\n  Proxy stopped.\n\n" + kUnsetHints);
  auto status = testing::wait_child(static_cast<pid_t>(proxy));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(InitStopTest, LockFileNamingProcessGroupZeroSignalsNothing) {
  // Were 0 passed to kill(2), the signal would reach the caller's own process
  // group, which here holds only the front end.
  write_file(daemon_ + "/tolvark_" + port_text() + ".lock", "0\n");
  RunOptions options;
  options.own_process_group = true;
  auto stop = tolvark({"stop", "--port", port_text()}, options);
  EXPECT_EQ(stop.term_signal, 0);
  ASSERT_EQ(stop.exit_code, 0);
  EXPECT_TRUE(stop.err.starts_with("  Removed stale " + daemon_ + "/tolvark_" + port_text() +
                                    ".lock: PID 0 is not a tolvark-proxy of this user on port " + port_text() +
                                    ".\n  No running proxy daemon found on port " + port_text() + ".\n"))
      << stop.err;
}

TEST_F(InitStopTest, LogIsRotatedFromExactlyTenMebibytes) {
  std::string log = daemon_ + "/tolvark.log";
  auto sized = [&](std::uint64_t size) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  };
  auto stop_daemon = [&]() {
    auto starts = record_starts(record_);
    ASSERT_FALSE(starts.empty());
    ASSERT_EQ(tolvark({"stop", "--port", port_text()}).exit_code, 0);
    ASSERT_TRUE(testing::wait_child(static_cast<pid_t>(starts.back()["pid"].as_int64())));
  };
  std::string line = "fake proxy listening on " + port_text() + "\n";

  sized(kLogRotationBytes - 1);
  ASSERT_EQ(tolvark({"init", "--port", port_text()}).exit_code, 0);
  EXPECT_FALSE(exists(log + ".1"));
  EXPECT_EQ(fs::file_size(log), kLogRotationBytes - 1 + line.size());
  stop_daemon();

  sized(kLogRotationBytes);
  write_file(log + ".1", "older");
  ASSERT_EQ(tolvark({"init", "--port", port_text()}).exit_code, 0);
  EXPECT_EQ(fs::file_size(log + ".1"), kLogRotationBytes);
  EXPECT_EQ(read_file(log + ".2"), "older");
  EXPECT_EQ(read_file(log), line);
}

TEST_F(InitStopTest, ForegroundFormWaitsAndThenPrints) {
  // Another fake first on PATH: the one beside tolvark is used.
  fs::create_directories(root_ / "path");
  copy_program(TOLVARK_FAKE_PROXY_EXE, root_ / "path/tolvark-proxy");
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:0";
  options.env["SHELL"] = "/bin/zsh";
  options.env["PATH"] = (root_ / "path") + ":/usr/bin:/bin";
  auto run = tolvark({"init", "--no-daemon", "--port", port_text(), "--api-key", "sk-1"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "fake proxy exiting\n" + bash_exports(port_, port_ + 1));
  EXPECT_EQ(run.err, "  Running proxy in foreground (--no-daemon)...\n\n" + kInitBox +
                         "\n\n  Add these exports to ~/.zshrc to persist across sessions.\n");
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(text_at(starts[0], "program"), bin_ + "/tolvark-proxy");
  EXPECT_EQ(strings_of(starts[0]["args"]),
            (std::vector<std::string>{"--port", port_text(), "--connect-port", std::to_string(port_ + 1), "--config",
                                      "tolvark.yaml"}));
  EXPECT_EQ(text_at(starts[0], "api_key"), "sk-1");
  EXPECT_EQ(starts[0]["session_leader"], false);  // Ctrl+C in the terminal reaches it
  EXPECT_FALSE(exists(daemon_ + "/tolvark.log"));
}

TEST_F(InitStopTest, ForegroundProxyFailureIsTheCommandsError) {
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:3";
  auto run = tolvark({"init", "--no-daemon", "--port", port_text()}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "fake proxy exiting\n");
  EXPECT_EQ(run.err, "  Running proxy in foreground (--no-daemon)...\nError: Proxy exited with code 3\n");
}

TEST_F(InitStopTest, ProxyOnPathWhenNoneIsBeside) {
  fs::remove(bin_ + "/tolvark-proxy");
  fs::create_directories(root_ / "path");
  copy_program(TOLVARK_FAKE_PROXY_EXE, root_ / "path/tolvark-proxy");
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:0";
  options.env["PATH"] = (root_ / "path") + ":/usr/bin:/bin";
  ASSERT_EQ(tolvark({"init", "--no-daemon", "--port", port_text()}, options).exit_code, 0);
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(text_at(starts[0], "program"), root_ / "path/tolvark-proxy");
}

TEST_F(InitStopTest, MissingProxyProgram) {
  fs::remove(bin_ + "/tolvark-proxy");
  auto run = tolvark({"init", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Cannot find tolvark-proxy binary. Expected at: " + bin_ +
                         "/tolvark-proxy. Build it first with: make build\n");
}

TEST_F(InitStopTest, DaemonStartErrorsCarryTheirCauses) {
  RunOptions options;
  options.env[system::kDaemonDirEnvVar] = daemon_ + "/missing/deeper";
  auto run = tolvark({"init", "--port", port_text()}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Cannot create the daemon directory " + daemon_ +
                         "/missing/deeper: No such file or directory\n");
  EXPECT_TRUE(record_starts(record_).empty());

  write_file(bin_ + "/tolvark-proxy", "not a program", 0644);
  auto refused = tolvark({"init", "--port", port_text()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Error: Failed to start supervised proxy daemon\n\nCaused by:\n    0: Failed to start proxy at " + bin_ +
                "/tolvark-proxy. Build the front end and the proxy first with: make build\n" +
                "    1: Permission denied (os error 13)\n");
}

TEST_F(InitStopTest, UsageAndCommandLineErrors) {
  auto bare = tolvark({});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, usage_text());

  auto unknown = tolvark({"status", "9999"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: Unknown option \"9999\". Run `tolvark` for usage.\n");

  auto invalid = tolvark({"init", "--config", "bad\xff"});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.err, "Error: Arguments must be valid UTF-8 text\n");
  EXPECT_TRUE(record_starts(record_).empty());
}

}  // namespace
}  // namespace tolvark::cli
