// `run` and `proxy` end to end: the tolvark program with a fake tolvark-proxy
// beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "other_listener.h"
#include "commands/run.h"
#include "program_fixture.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

using testing::read_record;
using testing::record_starts;
using testing::RunOptions;
using testing::strings_of;
using testing::text_at;

// Prints the variables that point a command at the proxy, and HOME, sorted.
const std::string kPrintEnvironment =
    "env | grep -E '^(ANTHROPIC_BASE_URL|OPENAI_BASE_URL|OPENAI_API_BASE|HTTPS_PROXY|HTTP_PROXY|NO_PROXY|HOME)=' "
    "| sort";

class RunProxyTest : public testing::ProgramTest {
 protected:
  std::string started_lines() const {
    return "  Starting Tolvark proxy on port " + port_text() + "...\n" + "  Starting Tolvark proxy on port " +
           port_text() + " (CONNECT on " + std::to_string(port_ + 1) + ")...\n" +
           "  Proxy ready on http://127.0.0.1:" + port_text() + "\n";
  }
};

TEST_F(RunProxyTest, RunStartsAProxyForTheCommandAndStopsItAfterwards) {
  RunOptions options;
  options.env["HTTPS_PROXY"] = "http://elsewhere.example:3128";
  options.env["NO_PROXY"] = std::nullopt;
  options.env["no_proxy"] = std::nullopt;
  std::string script = kPrintEnvironment + "; exit 3";
  auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", script}, options);

  EXPECT_EQ(run.exit_code, 1);
  std::string p = port_text();
  std::string c = std::to_string(port_ + 1);
  EXPECT_EQ(run.out, "ANTHROPIC_BASE_URL=http://127.0.0.1:" + p + "\n" + "HOME=" + home_ + "\n" +
                         "HTTPS_PROXY=http://127.0.0.1:" + c + "\n" + "HTTP_PROXY=http://127.0.0.1:" + c + "\n" +
                         "NO_PROXY=localhost,127.0.0.1\n" + "OPENAI_API_BASE=http://127.0.0.1:" + p + "/v1\n" +
                         "OPENAI_BASE_URL=http://127.0.0.1:" + p + "/v1\n");
  EXPECT_EQ(run.err, started_lines() + "  Running: sh -c " + script + "\n\n" +
                         "\n  Command finished. Stopping proxy...\n" + "Error: Command exited with code 3\n");

  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(strings_of(lines[0]["args"]),
            (std::vector<std::string>{"--port", p, "--connect-port", c, "--config", "tolvark.yaml"}));
  EXPECT_EQ(text_at(lines[0], "program"), bin_ + "/tolvark-proxy");
  EXPECT_EQ(lines[0]["group_leader"], true);  // out of reach of the terminal's Ctrl+C
  EXPECT_EQ(lines[1]["event"], "interrupted");  // and it was waited for before tolvark ended
  EXPECT_FALSE(probe_port(port_));
}

// Both cases of the proxy variables point at the tunnel (curl and many
// tools read the lower-case ones first), and the user's own NO_PROXY and
// no_proxy entries stay, with loopback added.
TEST_F(RunProxyTest, ProxyVariablesInBothCasesAndTheUsersNoProxyKept) {
  start_fake();
  RunOptions options;
  options.env["https_proxy"] = "http://elsewhere.example:3128";
  options.env["http_proxy"] = "http://elsewhere.example:3128";
  options.env["NO_PROXY"] = "internal.example, localhost";
  options.env["no_proxy"] = ".corp,internal.example";
  const std::string script =
      "env | grep -iE '^(https?_proxy|no_proxy)=' | sort";
  auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", script}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string tunnel = "http://127.0.0.1:" + std::to_string(port_ + 1);
  const std::string kept = "internal.example,localhost,.corp,127.0.0.1";
  EXPECT_EQ(run.out, "HTTPS_PROXY=" + tunnel + "\nHTTP_PROXY=" + tunnel + "\nNO_PROXY=" + kept + "\nhttp_proxy=" + tunnel +
                         "\nhttps_proxy=" + tunnel + "\nno_proxy=" + kept + "\n");
}

TEST(NoProxyWithLoopback, KeepsTheUsersEntriesOnceAndAddsLoopback) {
  struct Case {
    const char* upper;
    const char* lower;
    std::string joined;
  };
  const Case cases[] = {
      {nullptr, nullptr, "localhost,127.0.0.1"},
      {"", "", "localhost,127.0.0.1"},
      {"a.example", nullptr, "a.example,localhost,127.0.0.1"},
      {nullptr, "a.example", "a.example,localhost,127.0.0.1"},
      {" 127.0.0.1 ,, a.example ", "a.example,localhost", "127.0.0.1,a.example,localhost"},
      {"*", nullptr, "*,localhost,127.0.0.1"},
      {"10.0.0.0/8,.corp", ".corp,::1", "10.0.0.0/8,.corp,::1,localhost,127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_with_loopback(c.upper, c.lower), c.joined) << (c.upper ? c.upper : "null");
  }
}

TEST_F(RunProxyTest, EverythingAfterTheFirstDoubleDashIsTheCommands) {
  start_fake();
  auto run = tolvark({"run", "--port", port_text(), "--", "printf", "%s", "--", "--port", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "----port1");
  EXPECT_EQ(run.err, "  Using existing proxy on port " + port_text() + "\n  Running: printf %s -- --port 1\n\n");
}

// A shell in the terminal: Ctrl+C goes to the whole foreground group. The
// command acts on it; `run` and its proxy (a group of its own) do not die
// with it, and the proxy is stopped once the command has ended.
TEST_F(RunProxyTest, CtrlCIsTheCommandsAndTheProxyIsStoppedAfterIt) {
  RunOptions options;
  options.own_process_group = true;
  options.interrupt_group = true;
  options.interrupt_when_err_has = "command running\n";
  std::string script =
      "trap 'echo \"command interrupted\" >&2; exit 0' INT; echo 'command running' >&2; while :; do sleep 0.1; done";
  auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", script}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, started_lines() + "  Running: sh -c " + script +
                         "\n\ncommand running\ncommand interrupted\n\n  Command finished. Stopping proxy...\n");
  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "interrupted");  // by run, after the command
  EXPECT_FALSE(probe_port(port_));
}

// Descriptors 0-2 that the front end was started without are opened on the
// null device, so nothing it opens later (a socket, a log) takes their place.
TEST_F(RunProxyTest, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
  const std::string seen = root_ / "streams";
  RunOptions options;
  options.closed_streams = {0, 1, 2};
  std::string script = "readlink /proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 > " + seen;
  auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", script}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(testing::read_file(seen), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(probe_port(port_));  // its proxy was started and stopped
  EXPECT_EQ(record_starts(record_).size(), 1u);
}

// The tunnel handed to the command is the one the reused proxy holds, not
// the port asked for.
TEST_F(RunProxyTest, RunReusesAProxyThatListensAndLeavesItRunning) {
  start_fake();  // listens on port_ and, for its tunnel, port_ + 1
  auto run = tolvark(
      {"run", "--connect-port", "7001", "sh", "-c", "echo $HTTPS_PROXY $OPENAI_BASE_URL", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string tunnel = std::to_string(port_ + 1);
  EXPECT_EQ(run.out, "http://127.0.0.1:" + tunnel + " http://127.0.0.1:" + port_text() + "/v1\n");
  EXPECT_EQ(run.err, "  Using existing proxy on port " + port_text() + "\n" + "  Its CONNECT tunnel is on port " +
                         tunnel + ".\n  Running: sh -c echo $HTTPS_PROXY $OPENAI_BASE_URL\n\n");
  EXPECT_EQ(record_starts(record_).size(), 1u);  // only the test's own proxy
  EXPECT_TRUE(health_answers());
}

// A proxy without a tunnel of its own: the command gets no proxy variables
// from run, and whoever listens on the port after the proxy's gets nothing.
TEST_F(RunProxyTest, ProxyWithoutATunnelHandsOutNone) {
  std::vector<std::optional<uid_t>> owners{std::nullopt};
  if (geteuid() == 0) owners.push_back(testing::kNobody);
  for (const auto& owner : owners) {
    port_ = testing::free_port();
    testing::HealthServer squatter(static_cast<std::uint16_t>(port_ + 1), owner);
    ASSERT_TRUE(squatter.listening());
    start_fake();  // cannot take port_ + 1
    RunOptions options;
    options.env["HTTPS_PROXY"] = std::nullopt;
    options.env["HTTP_PROXY"] = std::nullopt;
    auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c",
                        "echo \"[$HTTPS_PROXY][$HTTP_PROXY]\""},
                       options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "[][]\n");
    EXPECT_EQ(run.err, "  Using existing proxy on port " + port_text() + "\n  The proxy on port " + port_text() +
                           " has no CONNECT tunnel: HTTPS_PROXY and HTTP_PROXY are not set.\n" +
                           "  Running: sh -c echo \"[$HTTPS_PROXY][$HTTP_PROXY]\"\n\n");
    EXPECT_EQ(squatter.requests(), 0);
  }
}

// `proxy` names whatever holds its port before it starts anything.
TEST_F(RunProxyTest, ProxyCommandNamesTheHolderOfItsPort) {
  for (const auto& owner : testing::listener_owners()) {
    port_ = testing::free_port();
    testing::HealthServer other(port_, owner);
    ASSERT_TRUE(other.listening());
    auto run = tolvark({"proxy", "--port", port_text()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("Error: Port " + port_text() + " is held by PID ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(owner ? " of uid 65534, not a tolvark-proxy of yours; use --port\n"
                                        : " of yours, not a tolvark-proxy; use --port\n"))
        << run.err;
    EXPECT_TRUE(record_starts(record_).empty());
    EXPECT_EQ(other.requests(), 0);
  }
}

// An option run does not know, before the command, ends it before anything
// is started or echoed: its value may be a secret.
TEST_F(RunProxyTest, UnknownOptionBeforeTheCommandIsRefusedUnechoed) {
  auto run = tolvark({"run", "--port", port_text(), "--api-key", "sk-secret-1", "--", "sh", "-c", "echo ran"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Unknown option \"--api-key\". Run `tolvark` for usage.\n");
  EXPECT_TRUE(record_starts(record_).empty());
}

TEST_F(RunProxyTest, RunOfAProgramWithoutArguments) {
  start_fake();
  auto run = tolvark({"run", "--port", port_text(), "--", "true"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "  Using existing proxy on port " + port_text() + "\n  Running: true \n\n");
}

TEST_F(RunProxyTest, RunOfAProgramThatDoesNotExistStopsItsProxy) {
  auto run = tolvark({"run", "--port", port_text(), "--", "no-such-program-here", "x"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, started_lines() + "  Running: no-such-program-here x\n\n" +
                         "Error: Failed to run command: no-such-program-here\n\nCaused by:\n" +
                         "    No such file or directory (os error 2)\n");
  EXPECT_FALSE(health_answers());
  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "interrupted");
}

TEST_F(RunProxyTest, ProxyThatCannotTakeThePortEndsRunAtOnce) {
  // A listener that is not a proxy of ours got the port first.
  testing::write_file(bin_ + "/tolvark-proxy", "#!/bin/sh\necho 'cannot listen' >&2\nexit 4\n", 0755);
  auto started = std::chrono::steady_clock::now();
  auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", "echo ran"});
  // At once, not when the readiness window runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kRunReadyLimitSeconds) / 2);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");  // the command never ran
  EXPECT_EQ(run.err, "  Starting Tolvark proxy on port " + port_text() + "...\n  Starting Tolvark proxy on port " +
                         port_text() + " (CONNECT on " + std::to_string(port_ + 1) + ")...\ncannot listen\n" +
                         "Error: Proxy exited with code 4 before it was ready on port " + port_text() + "\n");
}

// Only a tolvark-proxy of this user is reused: any other program on the
// port, of this user or another, is named and the command never runs.
TEST_F(RunProxyTest, OnlyAProxyOfThisUserIsReused) {
  struct Case {
    const char* label;
    std::optional<uid_t> owner;
    std::string user;  // as the error names it
  };
  std::vector<Case> cases{{"a web server of this user", std::nullopt, "yours, not a tolvark-proxy"}};
  if (geteuid() == 0) {
    cases.push_back({"a listener of nobody", testing::kNobody, "uid 65534, not a tolvark-proxy of yours"});
  } else {
    std::cout << "[  NOTE    ] not root: the listener of another user is left out\n";
  }
  for (const Case& c : cases) {
    port_ = testing::free_port();
    testing::HealthServer other(port_, c.owner);  // answers GET /health with 200, like a proxy
    ASSERT_TRUE(other.listening());
    auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", "echo ran"});
    EXPECT_EQ(run.exit_code, 1) << c.label;
    EXPECT_EQ(run.out, "") << c.label;  // the command never ran
    EXPECT_TRUE(run.err.starts_with("Error: Port " + port_text() + " is held by PID ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(" (cli_tests) of " + c.user + "; the command is not run\n"))
        << run.err;
    EXPECT_EQ(other.requests(), 0) << c.label;
    EXPECT_TRUE(record_starts(record_).empty()) << c.label;  // no proxy started either
  }
}

TEST_F(RunProxyTest, RunOfACommandEndedByASignalFails) {
  start_fake();
  auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with("Error: Command was ended by signal 15\n")) << run.err;
}

TEST_F(RunProxyTest, RunWhenNoProxyProgramCanBeFound) {
  std::filesystem::remove(bin_ + "/tolvark-proxy");
  auto run = tolvark({"run", "--port", port_text(), "--", "true"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "  Starting Tolvark proxy on port " + port_text() + "...\n" +
                         "Error: Cannot find tolvark-proxy binary. Expected at: " + bin_ +
                         "/tolvark-proxy. Build it first with: make build\n");
}

TEST_F(RunProxyTest, ProxyRunsInTheForegroundWithExactlyItsFourArguments) {
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:0";
  auto run = tolvark({"proxy", "--port", "9000", "--config", "my.yaml"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "fake proxy exiting\n");  // its output reaches the terminal
  EXPECT_EQ(run.err, "  Starting Tolvark proxy on port 9000...\n");
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(strings_of(starts[0]["args"]), (std::vector<std::string>{"--port", "9000", "--config", "my.yaml"}));
  EXPECT_EQ(starts[0]["group_leader"], true);  // Ctrl+C reaches it through tolvark
}

TEST_F(RunProxyTest, ProxyExitCodeIsTheCommandsError) {
  RunOptions options;
  options.env["FAKE_PROXY_MODE"] = "exit:4";
  auto run = tolvark({"proxy"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "  Starting Tolvark proxy on port 8080...\nError: Proxy exited with code 4\n");
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(strings_of(starts[0]["args"]), (std::vector<std::string>{"--port", "8080", "--config", "tolvark.yaml"}));
}

TEST_F(RunProxyTest, ProxyEndedByAnInterruptIsSuccess) {
  // The proxy's usual end: interrupted. The fake exits 0 on SIGINT, so a
  // program that kills itself with it stands in for the real one.
  testing::write_file(bin_ + "/tolvark-proxy", "#!/bin/sh\nkill -INT $$\nsleep 5\n", 0755);
  auto run = tolvark({"proxy", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "  Starting Tolvark proxy on port " + port_text() + "...\n");
}

TEST_F(RunProxyTest, TerminationSignalsReachTheCommandAndStopTheProxyThatRunStarted) {
  struct Case {
    int signal;
    bool reuse;  // a proxy already listens: run starts none
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGTERM, true}, Case{SIGHUP, true}}) {
    std::string label = std::to_string(c.signal) + (c.reuse ? " reusing" : " starting");
    port_ = testing::free_port();
    std::filesystem::remove(record_);
    if (c.reuse) start_fake();
    const std::string pid_file = root_ / "command.pid";
    const std::string cleaned = root_ / "cleaned";
    std::filesystem::remove(cleaned);
    RunOptions options;
    options.interrupt_when_err_has = "command running\n";
    options.interrupt_signal = c.signal;
    // The command cleans up on the signal it is passed.
    std::string script = "trap 'echo done > " + cleaned + "; exit 1' TERM HUP; echo $$ > " + pid_file +
                         "; echo 'command running' >&2; while :; do sleep 0.1; done";
    auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", script}, options);

    EXPECT_EQ(run.exit_code, 1) << label;
    std::string said = c.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    std::string head = c.reuse ? "  Using existing proxy on port " + port_text() + "\n" : started_lines();
    EXPECT_EQ(run.err, head + "  Running: sh -c " + script + "\n\ncommand running\n\n  Received " + said +
                           ". Shutting down...\nError: Interrupted by user.\n")
        << label;
    EXPECT_EQ(testing::read_file(cleaned), "done\n") << label;
    pid_t command = std::stoi(testing::read_file(pid_file));
    EXPECT_EQ(kill(command, 0), -1) << label;  // ended and collected by tolvark
    EXPECT_EQ(errno, ESRCH) << label;
    auto lines = read_record(record_);
    if (c.reuse) {
      EXPECT_TRUE(health_answers()) << label;  // not ours to stop
      EXPECT_EQ(lines.size(), 1u) << label;
    } else {
      ASSERT_EQ(lines.size(), 2u) << label;
      EXPECT_EQ(lines[1]["event"], "interrupted");  // and waited for before tolvark ended
      EXPECT_FALSE(probe_port(port_)) << label;
    }
  }
}

TEST_F(RunProxyTest, TerminationSignalsReachAProxyInTheForegroundAsAnInterrupt) {
  // Stands in for the proxy: says when it runs and when it is interrupted.
  testing::write_file(bin_ + "/tolvark-proxy",
                      "#!/bin/sh\ntrap 'echo \"proxy interrupted\" >&2; exit 0' INT\necho \"proxy running\" >&2\n"
                      "while :; do sleep 0.1; done\n",
                      0755);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    RunOptions options;
    options.own_process_group = true;
    options.interrupt_group = true;  // Ctrl+C as the terminal sends it
    options.interrupt_when_err_has = "proxy running\n";
    options.interrupt_signal = signal;
    auto run = tolvark({"proxy", "--port", port_text()}, options);

    EXPECT_EQ(run.exit_code, 1) << signal;
    std::string said = signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "Ctrl+C";
    EXPECT_EQ(run.err, "  Starting Tolvark proxy on port " + port_text() + "...\nproxy running\n\n  Received " + said +
                           ". Shutting down...\nproxy interrupted\nError: Interrupted by user.\n");
  }
}

}  // namespace
}  // namespace tolvark::cli
