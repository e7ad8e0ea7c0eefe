// `run` and `proxy` end to end: the tolvark program with a fake tolvark-proxy
// beside it.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  EXPECT_EQ(lines[1]["event"], "interrupted");  // and it was waited for before tolvark ended
  EXPECT_FALSE(probe_port(port_));
}

TEST_F(RunProxyTest, RunReusesAProxyThatListensAndLeavesItRunning) {
  start_fake();
  auto run = tolvark(
      {"run", "--connect-port", "7001", "sh", "-c", "echo $HTTPS_PROXY $OPENAI_BASE_URL", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "http://127.0.0.1:7001 http://127.0.0.1:" + port_text() + "/v1\n");
  EXPECT_EQ(run.err, "  Using existing proxy on port " + port_text() + "\n" +
                         "  Running: sh -c echo $HTTPS_PROXY $OPENAI_BASE_URL\n\n");
  EXPECT_EQ(record_starts(record_).size(), 1u);  // only the test's own proxy
  EXPECT_TRUE(health_answers());
}

TEST_F(RunProxyTest, RunOfAProgramWithoutArguments) {
  start_fake();
  auto run = tolvark({"run", "--port", port_text(), "--", "true"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "  Using existing proxy on port " + port_text() + "\n  Running: true \n\n");
}

TEST_F(RunProxyTest, RunOfAProgramThatDoesNotExistLeavesItsProxyRunning) {
  RunOptions options;
  options.stop_when_ended = true;  // the proxy left running holds tolvark's standard error
  auto run = tolvark({"run", "--port", port_text(), "--", "no-such-program-here", "x"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, started_lines() + "  Running: no-such-program-here x\n\n" +
                         "Error: Failed to run command: no-such-program-here\n\nCaused by:\n" +
                         "    No such file or directory (os error 2)\n");
  EXPECT_TRUE(health_answers());
  EXPECT_EQ(record_starts(record_).size(), 1u);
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
  EXPECT_EQ(starts[0]["session_leader"], false);  // Ctrl+C in the terminal reaches it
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

TEST_F(RunProxyTest, TerminationSignalsStopTheCommandAndTheProxyThatRunStarted) {
  for (int signal : {SIGTERM, SIGHUP}) {
    port_ = testing::free_port();
    std::filesystem::remove(record_);
    const std::string pid_file = root_ / "command.pid";
    RunOptions options;
    options.interrupt_when_err_has = "command running\n";
    options.interrupt_signal = signal;
    std::string script = "echo $$ > " + pid_file + "; echo 'command running' >&2; exec sleep 30";
    auto run = tolvark({"run", "--port", port_text(), "--", "sh", "-c", script}, options);

    EXPECT_EQ(run.exit_code, 1) << signal;
    std::string said = signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    EXPECT_EQ(run.err, started_lines() + "  Running: sh -c " + script + "\n\ncommand running\n\n  Received " + said +
                           ". Shutting down...\nError: Interrupted by user.\n");
    pid_t command = std::stoi(testing::read_file(pid_file));
    EXPECT_EQ(kill(command, 0), -1);  // killed and collected by tolvark
    EXPECT_EQ(errno, ESRCH);
    auto lines = read_record(record_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "interrupted");  // and waited for before tolvark ended
    EXPECT_FALSE(probe_port(port_));
  }
}

TEST_F(RunProxyTest, TerminationSignalsReachAProxyInTheForegroundAsAnInterrupt) {
  // Stands in for the proxy: says when it runs and when it is interrupted.
  testing::write_file(bin_ + "/tolvark-proxy",
                      "#!/bin/sh\ntrap 'echo \"proxy interrupted\" >&2; exit 0' INT\necho \"proxy running\" >&2\n"
                      "while :; do sleep 0.1; done\n",
                      0755);
  for (int signal : {SIGTERM, SIGHUP}) {
    RunOptions options;
    options.interrupt_when_err_has = "proxy running\n";
    options.interrupt_signal = signal;
    auto run = tolvark({"proxy", "--port", port_text()}, options);

    EXPECT_EQ(run.exit_code, 1) << signal;
    std::string said = signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    EXPECT_EQ(run.err, "  Starting Tolvark proxy on port " + port_text() + "...\nproxy running\n\n  Received " + said +
                           ". Shutting down...\nproxy interrupted\nError: Interrupted by user.\n");
  }
}

}  // namespace
}  // namespace tolvark::cli
