// End-to-end runs of `tolvark wrap` with a fake tolvark-proxy beside the
// program, fake agents and editors on PATH that record their arguments,
// environment and the configuration file they see, a temporary HOME, a
// temporary working directory named "api" and a free port.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agents/clinerules.h"
#include "agents/codex_block.h"
#include "agents/editor_settings.h"
#include "agents/opencode_entry.h"
#include "base/system/daemon_files.h"
#include "console.h"
#include "mock_provider.h"
#include "other_listener.h"
#include "proxy_control.h"
#include "test_support.h"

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
using testing::write_file;

// Records what it was started with in $FAKE_AGENT_DIR/<its name>.*, then
// ends as $FAKE_AGENT_MODE says: "interrupt" sends SIGINT to the wrap and
// waits to be killed, "wait" says "agent running" on standard error and waits
// to be killed, "signal" kills itself, otherwise it exits with
// $FAKE_AGENT_EXIT (0 by default).
const std::string kFakeAgent = R"(#!/bin/sh
out="$FAKE_AGENT_DIR/${0##*/}"
: > "$out.args"
for arg in "$@"; do printf '%s\n' "$arg" >> "$out.args"; done
env -0 > "$out.env"
cut -d' ' -f6 /proc/$$/stat > "$out.session"
if [ -n "$FAKE_AGENT_SHOW" ] && [ -e "$FAKE_AGENT_SHOW" ]; then cat "$FAKE_AGENT_SHOW" > "$out.saw"; fi
echo $$ > "$out.pid"
case "$FAKE_AGENT_MODE" in
  interrupt) kill -INT "$PPID"; exec sleep 30 ;;
  wait) echo "agent running" >&2; exec sleep 30 ;;
  signal) kill -KILL $$ ;;
esac
exit "${FAKE_AGENT_EXIT:-0}"
)";

// The exact text the wrap writes to standard error when it receives SIGINT.
// CtrlCKillsTheAgentAndStopsTheProxy checks, with find against rfind, that it appears only once.
const std::string kCtrlC = "\n  Received Ctrl+C. Shutting down...\n";
// Editor wraps (cursor, cline) print this once the editor is handled and the proxy keeps running.
// Tests pass it as interrupt_when_err_has, so the runner interrupts the wrap when it appears. That
// is why every expected editor output ends with this line followed by kCtrlC.
const std::string kPressCtrlC = "  Press Ctrl+C to stop the proxy.\n\n";

// Each test gets a fresh TempDir holding bin, agents, home, the "api" working folder, daemon, seen
// and the proxy record. tolvark is copied into bin next to a fake tolvark-proxy, because the wrap
// looks for the proxy beside itself ("Expected at: <bin>/tolvark-proxy"). Loops change port_ and
// remove record_ between runs, so each run is checked against its own port and its own proxy
// start.
class WrapTest : public ::testing::Test {
 protected:
  // adopt_orphans comes first so that a proxy orphaned by a killed wrap can still be waited on by
  // the test, as ProxyEndsWhenTheWrapIsKilled needs.
  void SetUp() override {
    testing::adopt_orphans();
    // All folders must exist before the programs are copied into bin and before any fake agent
    // writes into seen.
    for (const auto& dir : {bin_, agents_, home_, work_, daemon_, seen_}) fs::create_directories(dir);
    copy_program(TOLVARK_CLI_EXE, tolvark_);
    copy_program(TOLVARK_FAKE_PROXY_EXE, bin_ + "/tolvark-proxy");
    // The wrap is always given --port p(), and the proxy is expected to take port_ + 1 as its
    // CONNECT port.
    port_ = testing::free_port();
  }

  // This kills whatever a run left behind: every pid the fake proxy recorded, and every agent
  // whose pid file is in seen. Detached editors and agents left waiting can outlive the wrap that
  // started them.
  void TearDown() override {
    for (const auto& line : read_record(record_)) testing::kill_child(static_cast<pid_t>(line.at("pid").as_int64()));
    for (const auto& entry : fs::directory_iterator(seen_)) {
      if (entry.path().extension() == ".pid") testing::kill_child(std::stoi(read_file(entry.path().string())));
    }
  }

  // Scripts go into agents_ with mode 0755. wrap() puts agents_ first on PATH, so the wrap finds
  // these fakes before any installed program.
  void add_agent(const std::string& name, const std::string& script = kFakeAgent) {
    write_file(agents_ + "/" + name, script, 0755);
  }

  // This prepends the "wrap" subcommand and fills in the environment the fakes and the wrap need.
  // try_emplace only inserts a name the test has not set, so any value in options.env wins over
  // these defaults, including nullopt.
  RunResult wrap(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), "wrap");
    auto set_default = [&](const std::string& name, std::optional<std::string> value) {
      options.env.try_emplace(name, std::move(value));
    };
    set_default("HOME", home_);
    // /usr/bin and /bin stay on PATH because the fake scripts run env, cut, cat, sleep and kill.
    set_default("PATH", agents_ + ":/usr/bin:/bin");
    // The daemon folder is where the wrap keeps its per-agent lock, tolvark_wrap_<agent>.lock.
    // SecondWrapOfAnAgentLeavesTheFirstAlone reads that name back from the error message.
    set_default(system::kDaemonDirEnvVar, daemon_);
    // The fake proxy logs its start (pid, args, group_leader, api_key) and later events to this
    // file. record_starts and read_record read it back.
    set_default("FAKE_PROXY_RECORD", record_);
    set_default("FAKE_AGENT_DIR", seen_);
    // This keeps colour codes out of standard error, so the expected strings can be compared as
    // plain text.
    set_default("NO_COLOR", "1");
    // Variables that would steer the wrap, the proxy or the fakes default to nullopt, the same
    // value ClaudeKeepsTheUsersCustomHeaders uses for its "<unset>" case.
    for (const char* name :
         {"CODEX_HOME", "OPENCODE_HOME", "XDG_CONFIG_HOME", "TOLVARK_API_KEY", "TOLVARK_PROJECT", "ANTHROPIC_BASE_URL",
          "ANTHROPIC_CUSTOM_HEADERS", "OPENAI_BASE_URL", "OPENAI_API_BASE", "OPENCODE_CONFIG_CONTENT", "HTTPS_PROXY",
          "HTTP_PROXY", "NO_PROXY", "FAKE_PROXY_MODE", "FAKE_AGENT_MODE", "FAKE_AGENT_EXIT", "FAKE_AGENT_SHOW"}) {
      set_default(name, std::nullopt);
    }
    // The default working folder is named "api", which is why the expected project header reads
    // "tolvark-api".
    if (!options.cwd) options.cwd = work_;
    return testing::run_program(tolvark_, args, options);
  }

  std::string p() const { return std::to_string(port_); }
  std::string agent_path(const std::string& name) const { return agents_ + "/" + name; }

  std::string proxy_lines() const {
    return "  Starting Tolvark proxy on port " + p() + " (CONNECT on " + std::to_string(port_ + 1) +
           ")...\n  Proxy ready on http://127.0.0.1:" + p() + "\n";
  }

  // The proxy child of the wrap: it must have been interrupted, and have
  // ended and been collected by the wrap before the wrap ended. Gives its
  // arguments.
  std::vector<std::string> stopped_proxy_args() {
    // Exactly one proxy start is expected, because callers remove record_ before each run.
    auto starts = record_starts(record_);
    EXPECT_EQ(starts.size(), 1u);
    // Returning early keeps starts[0] from being read when no proxy was started.
    if (starts.empty()) return {};
    // kill with signal 0 still succeeds on an uncollected zombie. So failing with ESRCH shows that
    // the proxy was both ended and waited for.
    EXPECT_EQ(kill(static_cast<pid_t>(starts[0].at("pid").as_int64()), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(starts[0].at("group_leader"), true);  // the terminal's Ctrl+C does not reach it
    auto lines = read_record(record_);
    // The last logged event must be the interruption, so the proxy ended because the wrap stopped
    // it and not on its own.
    EXPECT_EQ(lines.back().at("event"), "interrupted");
    return strings_of(starts[0].at("args"));
  }

  // These are the proxy arguments when no --config is given. For port 40000 that is --port 40000
  // --connect-port 40001 --config tolvark.yaml. Runs with --config or --upstream-url expect those
  // values instead or in addition.
  std::vector<std::string> default_proxy_args() const {
    return {"--port", p(), "--connect-port", std::to_string(port_ + 1), "--config", "tolvark.yaml"};
  }

  // Returns the path of one record a fake agent wrote, e.g. seen("claude", "args") is
  // <seen>/claude.args.
  std::string seen(const std::string& agent, const std::string& what) const { return seen_ + "/" + agent + "." + what; }

  // The fake writes each argument followed by a newline, so cutting at every '\n' returns the
  // arguments in order. An empty file gives an empty list.
  std::vector<std::string> agent_args(const std::string& agent) const {
    std::vector<std::string> args;
    std::string text = read_file(seen(agent, "args"));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      args.push_back(text.substr(start, end - start));
    }
    return args;
  }

  // `env -0` ends each entry with a NUL byte. Splitting at the first '=' keeps any later '=' in
  // the value: "A=b=c" gives key A with value "b=c".
  std::map<std::string, std::string> agent_env(const std::string& agent) const {
    std::map<std::string, std::string> env;
    std::string text = read_file(seen(agent, "env"));
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      std::string entry = text.substr(start, end - start);
      std::size_t equals = entry.find('=');
      env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return env;
  }

  // Waits for a detached editor to have written its record.
  bool wait_for_record(const std::string& agent) const {
    for (int i = 0; i < 500 && !exists(seen(agent, "pid")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exists(seen(agent, "pid"));
  }

  // root_ must be declared before the path members, since they are initialised from it in
  // declaration order.
  TempDir root_;
  std::string bin_ = root_ / "bin";
  std::string agents_ = root_ / "agents";
  std::string home_ = root_ / "home";
  std::string work_ = root_ / "api";
  std::string daemon_ = root_ / "daemon";
  std::string seen_ = root_ / "seen";
  std::string record_ = root_ / "record";
  std::string tolvark_ = bin_ + "/tolvark";
  // Tests reassign this before each extra run. p(), proxy_lines() and default_proxy_args() always
  // read the current value.
  std::uint16_t port_ = 0;
};

TEST_F(WrapTest, ClaudeRunsWithItsEnvironmentAndArguments) {
  add_agent("claude");
  // Everything after the first "--" is the agent's, our own option words included.
  auto run = wrap({"claude", "--port", p(), "--", "--model", "opus", "--port", "1", "--", "--config", "model=o3"});
  // The wrap exits 0 when the agent succeeds. Agent failures are reported, not returned, as the
  // aider test shows.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, proxy_lines() + "  Wrapping Claude Code via 127.0.0.1:" + p() + "\n  Launching " +
                         agent_path("claude") + "...\n\n\n  Claude Code finished successfully.\n");
  EXPECT_EQ(agent_args("claude"),
            (std::vector<std::string>{"--model", "opus", "--port", "1", "--", "--config", "model=o3"}));
  auto env = agent_env("claude");
  // The Anthropic-style base URL is the bare proxy address, while the OpenAI-style ones end in /v1
  // (see the aider test).
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + p());
  // The project name comes from the working folder "api" with the "tolvark-" prefix.
  EXPECT_EQ(env["ANTHROPIC_CUSTOM_HEADERS"], "X-Project-Name: tolvark-api");
  // claude gets only its own variables; the OpenAI and HTTP proxy variables stay out of its
  // environment.
  for (const char* absent : {"OPENAI_BASE_URL", "OPENAI_API_BASE", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    EXPECT_EQ(env.count(absent), 0u) << absent;
  }
  // Without --config, the proxy is started with the default tolvark.yaml.
  EXPECT_EQ(stopped_proxy_args(), default_proxy_args());
}

TEST_F(WrapTest, ClaudeProjectHeaderStaysOneLine) {
  add_agent("claude");
  // A folder whose name holds a newline checks that the header value, which is one line of a
  // header list, never gains a line break. The expected value has other bytes in the newline's
  // place.
  std::string odd = root_ / "two\nlines";
  fs::create_directories(odd);
  RunOptions in_odd;
  in_odd.cwd = odd;
  auto run = wrap({"claude", "--port", p()}, in_odd);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(agent_env("claude")["ANTHROPIC_CUSTOM_HEADERS"], "X-Project-Name: tolvark-two\xEF\xBF\xBDlines");

  RunOptions at_root;
  // At "/" the folder name is empty, so the header is just the prefix "tolvark-".
  at_root.cwd = "/";
  // This second run takes a port of its own rather than port_, so only the agent's environment is
  // checked for it.
  ASSERT_EQ(wrap({"claude", "--port", std::to_string(testing::free_port())}, at_root).exit_code, 0);
  EXPECT_EQ(agent_env("claude")["ANTHROPIC_CUSTOM_HEADERS"], "X-Project-Name: tolvark-");
}

TEST_F(WrapTest, AiderExitCodeAndSignalAreReportedNotReturned) {
  add_agent("aider");
  RunOptions failing;
  failing.env["FAKE_AGENT_EXIT"] = "3";
  auto run = wrap({"aider", "--port", p(), "--config", "my.yaml", "--upstream-url", "http://up.test", "--api-key",
                   "sk-up", "--", "--yes"},
                  failing);
  // An agent exiting with code 3 still leaves the wrap itself at exit code 0.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string openai = "http://127.0.0.1:" + p() + "/v1";
  // my.yaml does not exist in the working folder. The wrap warns about it, still passes it to the
  // proxy, and sets both base URLs for aider.
  EXPECT_EQ(run.err, "  Config file my.yaml not found: the proxy starts with its defaults.\n" + proxy_lines() +
                         "  Wrapping aider via 127.0.0.1:" + p() + "\n  Setting OPENAI_API_BASE=" + openai +
                         "\n  Setting ANTHROPIC_BASE_URL=http://127.0.0.1:" + p() + "\n  Launching " +
                         agent_path("aider") + "...\n\n\n  aider exited with code 3\n");
  EXPECT_EQ(agent_args("aider"), std::vector<std::string>{"--yes"});
  auto env = agent_env("aider");
  EXPECT_EQ(env["OPENAI_API_BASE"], openai);
  EXPECT_EQ(env["OPENAI_BASE_URL"], openai);
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + p());
  // (no comment)
  EXPECT_EQ(env.count("TOLVARK_API_KEY"), 0u);  // the key goes to the proxy only
  // --api-key is not among the proxy's arguments, yet the fake proxy records it under api_key, as
  // the next check shows.
  EXPECT_EQ(stopped_proxy_args(),
            (std::vector<std::string>{"--port", p(), "--connect-port", std::to_string(port_ + 1), "--config", "my.yaml",
                                      "--upstream-url", "http://up.test"}));
  EXPECT_EQ(testing::text_at(record_starts(record_)[0], "api_key"), "sk-up");

  RunOptions killed;
  killed.env["FAKE_AGENT_MODE"] = "signal";
  // A new port and an empty record make record_starts and stopped_proxy_args see only this run's
  // proxy.
  port_ = testing::free_port();
  fs::remove(record_);
  run = wrap({"aider", "--port", p()}, killed);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // An agent that kills itself is reported as "terminated by signal", and the wrap still exits 0.
  EXPECT_TRUE(run.err.ends_with("...\n\n\n  aider terminated by signal.\n")) << run.err;
  stopped_proxy_args();
}

TEST_F(WrapTest, MissingAgentStopsTheProxyAndLeavesConfigurationAsItWas) {
  struct Case {
    std::string agent;
    std::string error;
  };
  // Each of these agents is missing from PATH. The proxy is started first (proxy_lines come before
  // the error), then stopped, and the wrap exits 1.
  const std::vector<Case> cases = {
      {"claude",
       "Cannot find `claude` binary in PATH. Install: npm install -g @anthropic-ai/claude-code\n"
       "  or visit: https://docs.anthropic.com/en/docs/claude-code"},
      {"aider",
       "Cannot find `aider` binary in PATH. Install: pip install aider-chat\n"
       "  or visit: https://aider.chat/docs/install.html"},
      {"codex", "Cannot find `codex` binary in PATH. Install: https://github.com/openai/codex"},
      {"opencode",
       "Cannot find `opencode` binary in PATH. Install: npm install -g @opencode-ai/opencode\n"
       "  or visit: https://opencode.ai"},
  };
  const std::string codex_config = home_ + "/.codex/config.toml";
  const std::string opencode_config = home_ + "/.config/opencode/opencode.json";
  fs::create_directories(home_ + "/.codex");
  fs::create_directories(home_ + "/.config/opencode");
  // The CRLF ending checks that the codex file is left byte for byte as it was. The opencode
  // folder exists but holds no file, and must still hold none afterwards.
  write_file(codex_config, "model = \"o3\"\r\n");
  for (const auto& c : cases) {
    port_ = testing::free_port();
    fs::remove(record_);
    auto run = wrap({c.agent, "--port", p()});
    EXPECT_EQ(run.exit_code, 1) << c.agent;
    EXPECT_TRUE(run.err.ends_with(proxy_lines() + "Error: " + c.error + "\n")) << run.err;
    stopped_proxy_args();
  }
  EXPECT_EQ(read_file(codex_config), "model = \"o3\"\r\n");
  EXPECT_FALSE(exists(codex_config + ".tolvark-backup"));
  EXPECT_FALSE(exists(opencode_config));
  EXPECT_FALSE(exists(opencode_config + ".tolvark-backup"));
}

TEST_F(WrapTest, AgentThatCannotStart) {
  // A shebang naming an interpreter that does not exist makes the launch fail with ENOENT, shown
  // as "os error 2".
  add_agent("claude", "#!/nonexistent/interpreter\n");
  auto run = wrap({"claude", "--port", p()});
  EXPECT_EQ(run.exit_code, 1);
  // The claude failure lists its causes with numbers. The codex one below has a single cause, and
  // its context goes in the error line itself.
  EXPECT_TRUE(run.err.ends_with("  Launching " + agent_path("claude") +
                                "...\n\n"
                                "Error: Failed to launch Claude Code\n\nCaused by:\n"
                                "    0: Failed to launch Claude Code from: " +
                                agent_path("claude") +
                                ".\nMake sure it's installed and available in PATH.\n"
                                "See: https://docs.anthropic.com/en/docs/claude-code\n"
                                "    1: No such file or directory (os error 2)\n"))
      << run.err;
  stopped_proxy_args();

  // Codex puts its configuration back before reporting.
  add_agent("codex", "#!/nonexistent/interpreter\n");
  port_ = testing::free_port();
  fs::remove(record_);
  run = wrap({"codex", "--port", p()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with("Error: Failed to launch Codex CLI from: " + agent_path("codex") +
                                ".\nMake sure it's installed and available in PATH.\n"
                                "See: https://github.com/openai/codex\n\nCaused by:\n"
                                "    No such file or directory (os error 2)\n"))
      << run.err;
  // HOME held no codex config before this run, so putting it back means removing the file the wrap
  // wrote.
  EXPECT_FALSE(exists(home_ + "/.codex/config.toml"));
  stopped_proxy_args();
}

TEST_F(WrapTest, CtrlCKillsTheAgentAndStopsTheProxy) {
  add_agent("claude");
  RunOptions interrupting;
  // In interrupt mode the fake sends SIGINT to its parent, the wrap, then sleeps 30 s. The wrap
  // must kill and collect it.
  interrupting.env["FAKE_AGENT_MODE"] = "interrupt";
  auto run = wrap({"claude", "--port", p()}, interrupting);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with(kCtrlC + "Error: Interrupted by user.\n")) << run.err;
  // find equal to rfind means the Ctrl+C notice was printed exactly once.
  EXPECT_EQ(run.err.find(kCtrlC), run.err.rfind(kCtrlC));
  pid_t agent = std::stoi(read_file(seen("claude", "pid")));
  EXPECT_EQ(kill(agent, 0), -1);  // killed and collected by the wrap
  EXPECT_EQ(errno, ESRCH);
  stopped_proxy_args();
}

// An agent gets time to clean up (restore the terminal, save its session):
// Ctrl+C reaches it from the terminal, SIGTERM and SIGHUP are passed on by the
// wrap, and it is not killed while it cleans up within the grace.
TEST_F(WrapTest, AgentGetsTimeToCleanUpAfterAStopSignal) {
  // This agent traps INT, TERM and HUP. It spends a second "cleaning", writes which signal it got,
  // and exits 0. The cleaned file exists only if the agent was not killed during that second.
  add_agent("claude",
            "#!/bin/sh\n"
            "echo $$ > \"$FAKE_AGENT_DIR/claude.pid\"\n"
            "clean() { sleep 1; echo \"$1\" > \"$FAKE_AGENT_DIR/claude.cleaned\"; exit 0; }\n"
            "trap 'clean INT' INT; trap 'clean TERM' TERM; trap 'clean HUP' HUP\n"
            "echo 'agent running' >&2\n"
            "while :; do sleep 0.1; done\n");
  struct Case {
    int signal;
    // (no comment)
    bool from_terminal;  // to the whole foreground group, as Ctrl+C is
    std::string said;
    std::string cleaned;
  };
  const Case cases[] = {
      {SIGINT, true, kCtrlC, "INT\n"},
      {SIGTERM, false, "\n  Received SIGTERM. Shutting down...\n", "TERM\n"},
      {SIGHUP, false, "\n  Received SIGHUP. Shutting down...\n", "HUP\n"},
  };
  for (const Case& c : cases) {
    port_ = testing::free_port();
    fs::remove(record_);
    fs::remove(seen("claude", "cleaned"));
    RunOptions options;
    // The wrap runs in a process group of its own. When interrupt_group is set, the signal goes to
    // that whole group, agent included, as a terminal's Ctrl+C would. SIGTERM and SIGHUP go to the
    // wrap alone, so the agent only gets them if the wrap passes them on.
    options.own_process_group = true;
    options.interrupt_group = c.from_terminal;
    // The signal waits until the agent has said it is running, which means its traps are already
    // in place.
    options.interrupt_when_err_has = "agent running\n";
    options.interrupt_signal = c.signal;
    auto run = wrap({"claude", "--port", p()}, options);
    EXPECT_EQ(run.exit_code, 1) << c.said;
    EXPECT_TRUE(run.err.ends_with("agent running\n" + c.said + "Error: Interrupted by user.\n")) << run.err;
    // The cleaned file naming the signal shows that the agent got that signal and finished its
    // cleanup within the grace.
    EXPECT_EQ(read_file(seen("claude", "cleaned")), c.cleaned);
    pid_t agent = std::stoi(read_file(seen("claude", "pid")));
    EXPECT_EQ(kill(agent, 0), -1);  // collected by the wrap
    stopped_proxy_args();
  }
}

// A wrap killed outright (kill -9) leaves no proxy behind: the kernel tells
// the proxy child that its parent is gone.
TEST_F(WrapTest, ProxyEndsWhenTheWrapIsKilled) {
  add_agent("claude");
  RunOptions options;
  options.env["FAKE_AGENT_MODE"] = "wait";
  options.interrupt_when_err_has = "agent running\n";
  // SIGKILL gives the wrap no chance to stop its proxy. The proxy must end through the signal set
  // up for it at start.
  options.interrupt_signal = SIGKILL;
  options.stop_when_ended = true;  // the agent, left running, holds the pipes
  auto run = wrap({"claude", "--port", p()}, options);
  EXPECT_EQ(run.term_signal, SIGKILL);
  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 1u);
  // The proxy has been reparented to the test by adopt_orphans, so the test can wait for it, here
  // with a limit of 5.
  auto proxy = testing::wait_child(static_cast<pid_t>(starts[0].at("pid").as_int64()), 5);
  ASSERT_TRUE(proxy);  // it ended by itself (the test adopts orphans)
  // The proxy must have been ended by SIGTERM, the signal it gets when its parent is gone.
  EXPECT_TRUE(WIFSIGNALED(*proxy) && WTERMSIG(*proxy) == SIGTERM);
}

TEST_F(WrapTest, TerminationSignalsUndoTheWrapLikeCtrlC) {
  add_agent("codex");
  add_agent("opencode");
  const std::string codex_dir = root_ / "codex-home";
  const std::string opencode_dir = root_ / "opencode-home";
  const std::string codex_config = codex_dir + "/config.toml";
  const std::string opencode_config = opencode_dir + "/opencode.json";
  // This is a full codex config with a provider table and a profile. The wrap must hand it back
  // unchanged after SIGTERM or SIGHUP, as it does after Ctrl+C.
  const std::string codex_before =
      "model = \"o3\"\nmodel_provider = \"azure\"\napproval_policy = \"on-request\"\n\n"
      "[model_providers.azure]\nname = \"Azure\"\nbase_url = \"https://example.openai.azure.com/openai\"\n"
      "env_key = \"AZURE_OPENAI_API_KEY\"\n\n[profiles.x]\nmodel = \"gpt-4o-mini\"\nmodel_provider = \"azure\"\n";
  const std::string opencode_before =
      "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"dark\",\n"
      "  \"provider\": {\"mine\": {\"npm\": \"@ai-sdk/openai-compatible\", \"options\": {}}}\n}\n";
  struct Case {
    std::string agent;
    int signal;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"codex", SIGTERM, "\n  Received SIGTERM. Shutting down...\n"},
      {"codex", SIGHUP, "\n  Received SIGHUP. Shutting down...\n"},
      {"opencode", SIGTERM, "\n  Received SIGTERM. Shutting down...\n"},
      {"opencode", SIGHUP, "\n  Received SIGHUP. Shutting down...\n"},
  };
  for (const auto& c : cases) {
    std::string label = c.agent + "/" + std::to_string(c.signal);
    port_ = testing::free_port();
    fs::remove(record_);
    // Both homes are rebuilt each time with known contents and modes (0600 for codex, 0640 for
    // opencode), so permissions can be checked after the signal.
    fs::remove_all(codex_dir);
    fs::remove_all(opencode_dir);
    fs::create_directories(codex_dir);
    fs::create_directories(opencode_dir);
    write_file(codex_config, codex_before, 0600);
    write_file(opencode_config, opencode_before, 0640);
    const std::string& config = c.agent == "codex" ? codex_config : opencode_config;
    const std::string& before = c.agent == "codex" ? codex_before : opencode_before;
    RunOptions options;
    options.env["CODEX_HOME"] = codex_dir;
    options.env["OPENCODE_HOME"] = opencode_dir;
    options.env["FAKE_AGENT_SHOW"] = config;
    options.env["FAKE_AGENT_MODE"] = "wait";
    options.interrupt_when_err_has = "agent running\n";
    options.interrupt_signal = c.signal;
    auto run = wrap({c.agent, "--port", p()}, options);

    EXPECT_EQ(run.exit_code, 1) << label;
    EXPECT_TRUE(run.err.ends_with("agent running\n" + c.said + "Error: Interrupted by user.\n")) << label << run.err;
    // The agent saw a file different from the user's, which shows the wrap had changed it while
    // the agent ran.
    EXPECT_NE(read_file(seen(c.agent, "saw")), before) << label;  // the agent ran wrapped
    if (c.agent == "codex") {
      // The changed codex file must still be valid TOML.
      EXPECT_NO_THROW(toml::parse(read_file(seen("codex", "saw")))) << label;
    }
    EXPECT_EQ(read_file(config), before) << label;
    // Only the permission bits are compared; perms::all masks out the rest of the status.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, c.agent == "codex" ? fs::perms(0600) : fs::perms(0640))
        << label;
    EXPECT_FALSE(exists(config + ".tolvark-backup")) << label;
    pid_t agent = std::stoi(read_file(seen(c.agent, "pid")));
    EXPECT_EQ(kill(agent, 0), -1) << label;  // killed and collected by the wrap
    EXPECT_EQ(errno, ESRCH) << label;
    stopped_proxy_args();
  }
  // After all cases, the codex file holds the user's text once more.
  EXPECT_EQ(read_file(codex_config), codex_before);
}

TEST_F(WrapTest, CodexSeesTheBlockAndGetsItsFileBackByteForByte) {
  add_agent("codex");
  const std::string dir = root_ / "codex-home";
  const std::string config = dir + "/config.toml";
  const std::string user = "model = \"o3\"\nmodel_provider = \"openai\"\n\n[profiles.fast]\nmodel = \"gpt-4o-mini\"\n";
  std::string crlf;
  // This turns every "\n" into "\r\n", e.g. "model = \"o3\"\n" becomes "model = \"o3\"\r\n". It
  // checks that line endings come back unchanged.
  for (char c : user) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::optional<std::string> before;
    // If set, this text is written as config.tolvark-backup before the run, and expected_after
    // then takes the backup's content over before.
    std::optional<std::string> leftover_backup;
    std::string mode;  // of the fake agent
  };
  const std::vector<Case> cases = {
      {user, std::nullopt, ""},       {crlf, std::nullopt, ""},          {std::nullopt, std::nullopt, ""},
      {user, std::nullopt, "exit:5"}, {user, std::nullopt, "interrupt"}, {std::nullopt, std::nullopt, "interrupt"},
  };
  for (const auto& c : cases) {
    port_ = testing::free_port();
    fs::remove(record_);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.before) write_file(config, *c.before, 0640);
    if (c.leftover_backup) write_file(config + ".tolvark-backup", *c.leftover_backup, 0600);
    RunOptions options;
    options.env["CODEX_HOME"] = dir;
    options.env["FAKE_AGENT_SHOW"] = config;
    if (c.mode == "interrupt") options.env["FAKE_AGENT_MODE"] = "interrupt";
    if (c.mode == "exit:5") options.env["FAKE_AGENT_EXIT"] = "5";
    auto run = wrap({"codex", "--port", p()}, options);
    std::string label = c.before.value_or("<no file>") + "/" + c.mode;

    // The file the agent saw must equal codex_wrapped_config for the same starting text and port.
    std::string wrapped = codex_wrapped_config(c.before, port_);
    EXPECT_EQ(read_file(seen("codex", "saw")), wrapped) << label;
    EXPECT_NO_THROW(toml::parse(read_file(seen("codex", "saw")))) << label;
    EXPECT_EQ(agent_env("codex")["OPENAI_BASE_URL"], "http://127.0.0.1:" + p() + "/v1");
    // codex gets the OpenAI base URL but no TOLVARK_PROJECT.
    EXPECT_EQ(agent_env("codex").count("TOLVARK_PROJECT"), 0u);

    // After the run the file holds what it held before (or the leftover backup's text), or is
    // absent if there was none. In every case no backup file is left.
    std::optional<std::string> expected_after = c.leftover_backup ? c.leftover_backup : c.before;
    EXPECT_EQ(exists(config), expected_after.has_value()) << label;
    if (expected_after) {
      EXPECT_EQ(read_file(config), *expected_after) << label;
    }
    EXPECT_FALSE(exists(config + ".tolvark-backup")) << label;
    stopped_proxy_args();

    // The two codex lines come before proxy_lines, so the config is changed before the proxy is
    // started.
    std::string head = "  Wrapping Codex CLI via Tolvark proxy on port " + p() +
                       "...\n  Codex config: injected Brindlet provider into " + config + "\n" + proxy_lines() +
                       "  Wrapping Codex CLI via 127.0.0.1:" + p() +
                       "\n  Setting OPENAI_BASE_URL=http://127.0.0.1:" + p() + "/v1\n  Launching " +
                       agent_path("codex") + "...\n\n";
    // Only Ctrl+C makes the wrap exit 1. An agent exit code of 5 is reported in the output, and
    // the wrap exits 0.
    if (c.mode == "interrupt") {
      EXPECT_EQ(run.exit_code, 1) << label;
      EXPECT_EQ(run.err, head + kCtrlC + "Error: Interrupted by user.\n") << label;
    } else {
      EXPECT_EQ(run.exit_code, 0) << label;
      std::string end =
          c.mode.empty() ? "\n  Codex CLI finished successfully.\n" : "\n  Codex CLI exited with code 5\n";
      EXPECT_EQ(run.err, head + end) << label;
    }
  }
}

// Without a proxy program, and with a HOME that names no usable folder, the
// wrap ends before it changes any file.
TEST_F(WrapTest, WrapsThatCannotGetGoingLeaveTheFilesAlone) {
  const std::string missing_proxy = "Error: Cannot find tolvark-proxy binary. Expected at: " + bin_ +
                                    "/tolvark-proxy. Build it first with: make build\n";
  const std::string bad_home =
      "Error: HOME is not valid UTF-8 text, so the agent's files cannot be found; left them "
      "unchanged\n";
  struct Case {
    std::string label;
    std::string agent;
    bool proxy_missing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"codex without a proxy", "codex", true, missing_proxy},
      {"opencode without a proxy", "opencode", true, missing_proxy},
      {"codex with a HOME that is not UTF-8", "codex", false, bad_home},
      {"opencode with a HOME that is not UTF-8", "opencode", false, bad_home},
  };
  // The 0xff byte makes this HOME path not valid UTF-8, as the case labels say.
  const std::string bad_home_dir = root_ / "home\xff";
  for (const auto& c : cases) {
    add_agent(c.agent);
    port_ = testing::free_port();
    fs::remove(record_);
    // The proxy is copied back each time, because the previous case may have removed it.
    copy_program(TOLVARK_FAKE_PROXY_EXE, bin_ + "/tolvark-proxy");
    if (c.proxy_missing) fs::remove(bin_ + "/tolvark-proxy");
    const std::string home = c.proxy_missing ? home_ : bad_home_dir;
    const std::string config = home + (c.agent == "codex" ? "/.codex/config.toml" : "/.config/opencode/opencode.json");
    const std::string before = c.agent == "codex" ? "model = \"o3\"\n" : "{\"theme\": \"dark\"} // mine\n";
    fs::create_directories(fs::path(config).parent_path());
    write_file(config, before);
    // A project folder holding a file where the agent's own would be when
    // HOME was ignored.
    fs::remove_all(work_);
    fs::create_directories(work_ + "/.codex");
    fs::create_directories(work_ + "/.config/opencode");
    write_file(work_ + "/.codex/config.toml", before);
    write_file(work_ + "/.config/opencode/opencode.json", before);
    RunOptions options;
    options.env["HOME"] = home;
    auto run = wrap({c.agent, "--port", p()}, options);
    EXPECT_EQ(run.exit_code, 1) << c.label;
    EXPECT_TRUE(run.err.ends_with(c.error)) << c.label << "\n" << run.err;
    EXPECT_EQ(read_file(config), before) << c.label;
    EXPECT_FALSE(exists(config + ".tolvark-backup")) << c.label;
    EXPECT_EQ(read_file(work_ + "/.codex/config.toml"), before) << c.label;
    EXPECT_EQ(read_file(work_ + "/.config/opencode/opencode.json"), before) << c.label;
    EXPECT_FALSE(exists(work_ + "/.codex/config.toml.tolvark-backup")) << c.label;
    // No agent pid file and no proxy start mean both failures stop the wrap before anything is
    // launched.
    EXPECT_FALSE(exists(seen(c.agent, "pid"))) << c.label;
    EXPECT_TRUE(record_starts(record_).empty()) << c.label;
  }
}

TEST_F(WrapTest, ClaudeKeepsTheUsersCustomHeaders) {
  add_agent("claude");
  const std::string ours = "X-Project-Name: tolvark-api";
  struct Case {
    std::optional<std::string> own;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ours},
      {"", ours},
      {"X-Gateway-Token: gw-123", "X-Gateway-Token: gw-123\n" + ours},
      {"A: 1\nB: 2\n", "A: 1\nB: 2\n" + ours},
  };
  // Expected results: unset or empty gives only our header. A user value keeps its own lines and
  // gets ours after a newline. Trailing text that already ends in a newline, such as "A: 1\nB:
  // 2\n", gets no extra one.
  for (const auto& c : cases) {
    port_ = testing::free_port();
    fs::remove(record_);
    RunOptions options;
    options.env["ANTHROPIC_CUSTOM_HEADERS"] = c.own;
    auto run = wrap({"claude", "--port", p()}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(agent_env("claude")["ANTHROPIC_CUSTOM_HEADERS"], c.expected) << c.own.value_or("<unset>");
    stopped_proxy_args();
  }
}

// A second wrap of an agent whose files the first one changed says which
// wrap holds them and changes nothing; the first then puts its file back.
TEST_F(WrapTest, SecondWrapOfAnAgentLeavesTheFirstAlone) {
  // The agent of the first wrap starts the second wrap and records what it
  // said and what the file held before and after it.
  const std::string second_wrapper = R"(#!/bin/sh
out="$FAKE_AGENT_DIR/${0##*/}"
[ -n "$SECOND_WRAP_DONE" ] && exit 0
echo $PPID > "$out.first"
echo $$ > "$out.pid"
cat "$FAKE_AGENT_SHOW" > "$out.before_second"
SECOND_WRAP_DONE=1 "$TOLVARK_COPY" wrap "${0##*/}" --port "$SECOND_PORT" > /dev/null 2> "$out.second_err"
echo $? > "$out.second_code"
cat "$FAKE_AGENT_SHOW" > "$out.after_second"
)";
  for (const std::string agent : {"codex", "opencode"}) {
    add_agent(agent, second_wrapper);
    port_ = testing::free_port();
    fs::remove(record_);
    // The codex file uses CRLF and the opencode one has a comment, so both must come back byte for
    // byte.
    const std::string config = home_ + (agent == "codex" ? "/.codex/config.toml" : "/.config/opencode/opencode.json");
    const std::string before = agent == "codex" ? "model = \"o3\"\r\n" : "{\"theme\": \"dark\"} // mine\n";
    fs::create_directories(fs::path(config).parent_path());
    write_file(config, before);
    RunOptions options;
    options.env["FAKE_AGENT_SHOW"] = config;
    options.env["TOLVARK_COPY"] = tolvark_;
    // The second wrap gets a port of its own, so a port clash cannot be why it fails.
    options.env["SECOND_PORT"] = std::to_string(testing::free_port());
    auto run = wrap({agent, "--port", p()}, options);
    ASSERT_EQ(run.exit_code, 0) << agent << "\n" << run.err;

    std::string first = read_file(seen(agent, "first"));
    EXPECT_EQ(read_file(seen(agent, "second_code")), "1\n") << agent;
    // first ends with echo's newline, which substr drops before the pid goes into the expected
    // message.
    EXPECT_EQ(read_file(seen(agent, "second_err")),
              "Error: Another `tolvark wrap " + agent + "` is running (PID " + first.substr(0, first.size() - 1) +
                  ") and holds " + daemon_ + "/tolvark_wrap_" + agent + ".lock; this wrap changed nothing.\n")
        << agent;
    EXPECT_NE(read_file(seen(agent, "before_second")), before) << agent;  // wrapped
    // The file is the same after the second wrap as before it, so the second wrap wrote nothing.
    EXPECT_EQ(read_file(seen(agent, "after_second")), read_file(seen(agent, "before_second"))) << agent;
    EXPECT_EQ(record_starts(record_).size(), 1u) << agent;  // the second started no proxy
    EXPECT_EQ(read_file(config), before) << agent;
    EXPECT_FALSE(exists(config + ".tolvark-backup")) << agent;
    // Once the first wrap ends, its lock file is gone.
    EXPECT_FALSE(exists(daemon_ + "/tolvark_wrap_" + agent + ".lock")) << agent;
    stopped_proxy_args();
  }
}

// A listener that got the port first, whoever it belongs to, never gets the
// agent's traffic: the proxy child cannot take the port and ends, and the
// wrap ends at once without starting the agent.
TEST_F(WrapTest, PortHeldByAnotherListenerEndsTheWrapBeforeTheAgentStarts) {
  add_agent("claude");
  add_agent("codex");
  add_agent("opencode");
  const std::string codex_config = home_ + "/.codex/config.toml";
  fs::create_directories(home_ + "/.codex");
  const std::string opencode_dir = root_ / "oc";
  const std::string opencode_config = opencode_dir + "/opencode.json";
  const std::string opencode_before = "{\"theme\": \"dark\"}\n";
  fs::create_directories(opencode_dir);
  RunOptions options;
  options.env["OPENCODE_HOME"] = opencode_dir;
  // A listener of this user is always tried. One owned by the "nobody" user is only added when
  // running as root, as only root can open a listener under another uid.
  std::vector<std::optional<uid_t>> owners{std::nullopt};  // a program of this user
  if (geteuid() == 0) {
    owners.push_back(testing::kNobody);
  } else {
    std::cout << "[  NOTE    ] not root: the listener of another user is left out\n";
  }
  for (const auto& owner : owners)
    for (const std::string agent : {"claude", "codex", "opencode"}) {
      std::string label = agent + (owner ? " against nobody" : " against this user");
      port_ = testing::free_port();
      fs::remove(record_);
      write_file(codex_config, "model = \"o3\"\n");
      write_file(opencode_config, opencode_before);
      // The listener answers /health as a proxy would, so only the owner check can tell it apart.
      // requests() must stay 0, showing the wrap sent it nothing.
      testing::HealthServer other(port_, owner);  // answers GET /health with 200, as a proxy would
      ASSERT_TRUE(other.listening()) << label;
      auto started = std::chrono::steady_clock::now();
      auto run = wrap({agent, "--port", p()}, options);
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(run.exit_code, 1) << label;
      // At once, not when the readiness window runs out.
      EXPECT_LT(took, std::chrono::seconds(kWrapReadyLimitSeconds) / 2) << label;
      // Named before any proxy is started.
      EXPECT_NE(run.err.find("Error: Port " + p() + " is held by PID "), std::string::npos) << run.err;
      // The message ending depends on whether the listener belongs to another uid or to this user.
      EXPECT_TRUE(run.err.ends_with(owner ? " of uid 65534, not a tolvark-proxy of yours; use --port\n"
                                          : " of yours, not a tolvark-proxy; use --port\n"))
          << run.err;
      EXPECT_TRUE(record_starts(record_).empty()) << label;
      EXPECT_FALSE(exists(seen(agent, "pid"))) << label;
      EXPECT_EQ(other.requests(), 0) << label;  // no health check, no prompt, no key
      EXPECT_EQ(read_file(codex_config), "model = \"o3\"\n") << label;
      EXPECT_FALSE(exists(codex_config + ".tolvark-backup")) << label;
      EXPECT_EQ(read_file(opencode_config), opencode_before) << label;
      EXPECT_FALSE(exists(opencode_config + ".tolvark-backup")) << label;
    }
}

TEST_F(WrapTest, OpenCodeGetsTheFetchedModelsAndItsFileBack) {
  add_agent("opencode");
  // no_proxy is set for this process as well as in options.env, then unset right after the run.
  // This keeps requests to the local mock provider from going through any proxy.
  setenv("no_proxy", "127.0.0.1", 1);
  tolvark::testing::MockProvider upstream(200, R"({"data":[{"id":"up-model"}]})");
  const std::string dir = root_ / "oc";
  const std::string config = dir + "/opencode.json";
  fs::create_directories(dir);
  const std::string before = "{\n\t\"theme\": \"dark\",\n\t\"provider\": {\"mine\": {\"npm\": \"x\"}}\n}\n";
  write_file(config, before, 0600);
  RunOptions options;
  options.env["OPENCODE_HOME"] = dir;
  options.env["FAKE_AGENT_SHOW"] = config;
  options.env["no_proxy"] = "127.0.0.1";
  // Given an upstream URL ending in /v1/chat/completions/, the wrap requests /v1/models from it
  // once, with the API key as a bearer token.
  std::string upstream_url = upstream.base_url() + "/v1/chat/completions/";
  auto run =
      wrap({"opencode", "--port", p(), "--upstream-url", upstream_url, "--api-key", "sk-up", "--", "-c"}, options);
  unsetenv("no_proxy");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "  Wrapping OpenCode via Tolvark proxy on port " + p() +
                         "...\n  OpenCode config: injected Tolvark provider into " + config + "\n" + proxy_lines() +
                         "  Wrapping OpenCode via 127.0.0.1:" + p() +
                         "\n  Setting OPENCODE_CONFIG_CONTENT with Tolvark provider\n  Launching " +
                         agent_path("opencode") + "...\n\n\n  OpenCode finished successfully.\n");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sk-up");

  // This is the model map the agent's config is expected to hold for the one fetched id
  // "up-model", with the limits the wrap is expected to give it.
  boost::json::object fetched{
      {"up-model", boost::json::object{{"limit", boost::json::object{{"context", 128000}, {"output", 16384}}},
                                       {"name", "up-model"}}}};
  EXPECT_EQ(read_file(seen("opencode", "saw")),
            opencode_config_with_provider(before, opencode_provider_entry(port_, fetched), "opencode.json").value());
  EXPECT_EQ(agent_args("opencode"), std::vector<std::string>{"-c"});
  auto env = agent_env("opencode");
  // Besides changing the file, the wrap passes the provider inline through
  // OPENCODE_CONFIG_CONTENT.
  EXPECT_EQ(env["OPENCODE_CONFIG_CONTENT"], opencode_inline_config(port_));
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + p());
  EXPECT_EQ(env["OPENAI_BASE_URL"], "http://127.0.0.1:" + p() + "/v1");
  EXPECT_EQ(read_file(config), before);
  EXPECT_FALSE(exists(config + ".tolvark-backup"));
  auto proxy_args = stopped_proxy_args();
  // --upstream-url is the proxy's last argument, and it is passed as given, trailing slash
  // included.
  EXPECT_EQ(proxy_args.back(), upstream_url);
}

TEST_F(WrapTest, OpenCodeWithoutAFileLeavesNone) {
  add_agent("opencode");
  const std::string config = home_ + "/.config/opencode/opencode.json";
  RunOptions options;
  options.env["FAKE_AGENT_SHOW"] = config;
  options.env["FAKE_AGENT_MODE"] = "interrupt";
  auto run = wrap({"opencode", "--port", p()}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with(kCtrlC + "Error: Interrupted by user.\n")) << run.err;
  // No --upstream-url is given here, so the config the agent saw is built from nothing with
  // default_model_map.
  EXPECT_EQ(
      read_file(seen("opencode", "saw")),
      opencode_config_with_provider(std::nullopt, opencode_provider_entry(port_, default_model_map()), "opencode.json")
          .value());
  // The file the wrap created is removed, but ~/.config/opencode, which did not exist in the fresh
  // HOME, is left in place.
  EXPECT_FALSE(exists(config));
  EXPECT_TRUE(fs::is_directory(home_ + "/.config/opencode"));
  stopped_proxy_args();
}

const std::string kCursorBox =
    "  ╔═════════════════════════════════════════════════╗\n"
    "  ║         TOLVARK WRAP: CURSOR                  ║\n"
    "  ╚═════════════════════════════════════════════════╝\n";
const std::string kClineBox =
    "  ╔═════════════════════════════════════════════════╗\n"
    "  ║         TOLVARK WRAP: CLINE                   ║\n"
    "  ╚═════════════════════════════════════════════════╝\n";

// The editor is started detached, and the proxy keeps running until Ctrl+C. The editor wrap then
// exits 0, unlike agent wraps, which exit 1 on Ctrl+C.
TEST_F(WrapTest, CursorSettingsAndLaunch) {
  add_agent("cursor");
  const std::string settings = home_ + "/.cursor/settings.json";
  fs::create_directories(home_ + "/.cursor");
  const std::string before = "{\"editor.fontSize\": 14}";
  write_file(settings, before);
  RunOptions options;
  options.interrupt_when_err_has = kPressCtrlC;
  auto run = wrap({"cursor", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, proxy_lines() + "\n" + kCursorBox + "\n  ✅ Proxy settings injected into " + settings +
                         "\n  🚀 Launched Cursor.app\n\n  Cursor settings have been configured.\n"
                         "  Proxy is running. Press Ctrl+C to stop.\n\n" +
                         kPressCtrlC + kCtrlC);
  // The settings keep the injected keys after the wrap ends, and no backup is left.
  EXPECT_EQ(read_file(settings), *settings_with_keys(before, cursor_settings_keys(port_)));
  EXPECT_FALSE(exists(settings + ".tolvark-backup"));
  stopped_proxy_args();
  // The detached editor may still be writing its records after the wrap ended, so the test waits
  // for them.
  ASSERT_TRUE(wait_for_record("cursor"));
  EXPECT_TRUE(agent_args("cursor").empty());
  // Field 6 of /proc/<pid>/stat is the session id. It equals the editor's own pid only when the
  // editor leads a new session.
  EXPECT_EQ(read_file(seen("cursor", "session")), read_file(seen("cursor", "pid")));  // detached
}

// Settings with comments and trailing commas are wrapped too; a file that
// does not parse is left as it is, with the keys to set by hand, and the
// settings are not called configured.
TEST_F(WrapTest, CursorSettingsWithCommentsOrThatDoNotParse) {
  add_agent("cursor");
  const std::string settings = home_ + "/.cursor/settings.json";
  fs::create_directories(home_ + "/.cursor");
  // A line comment and a trailing comma: the settings parse leniently, and the keys are added.
  const std::string commented = "{\n  // big font\n  \"editor.fontSize\": 14,\n}\n";
  write_file(settings, commented);
  RunOptions options;
  options.interrupt_when_err_has = kPressCtrlC;
  auto run = wrap({"cursor", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("  ✅ Proxy settings injected into " + settings + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  Cursor settings have been configured.\n"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(settings), *settings_with_keys(commented, cursor_settings_keys(port_)));
  stopped_proxy_args();
  // Waiting lets this editor finish writing its records before the next run starts another editor
  // that writes the same files.
  wait_for_record("cursor");

  // A missing comma between members makes this file unparsable even with the lenient parser.
  const std::string broken = "{\n  \"editor.fontSize\": 14\n  \"files.eol\": \"\\n\"\n}\n";
  write_file(settings, broken);
  port_ = testing::free_port();
  fs::remove(record_);
  run = wrap({"cursor", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("\n" + kCursorBox + "\n  [WARN] " + settings +
                         " is not valid JSON, even with comments and trailing commas; left it untouched.\n"
                         "  Set these keys in it by hand:\n"
                         "    \"cursor.general.overrideOpenAIBaseURL\": \"http://127.0.0.1:" +
                         p() +
                         "/v1\",\n"
                         "    \"cursor.general.overrideAnthropicBaseURL\": \"http://127.0.0.1:" +
                         p() + "\"\n  🚀 Launched Cursor.app\n\n  Proxy is running. Press Ctrl+C to stop.\n"),
            std::string::npos)
      << run.err;
  // For the unparsed file, the keys are only printed, and "configured" must appear nowhere.
  EXPECT_EQ(run.err.find("configured"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(settings), broken);
  EXPECT_FALSE(exists(settings + ".tolvark-backup"));
  stopped_proxy_args();
  wait_for_record("cursor");
}

TEST_F(WrapTest, CursorNotInstalled) {
  // No cursor fake is on PATH, so the wrap prints manual steps and still keeps the proxy running
  // until Ctrl+C.
  RunOptions options;
  options.interrupt_when_err_has = kPressCtrlC;
  auto run = wrap({"cursor", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, proxy_lines() + "\n" + kCursorBox +
                         "\n  Cursor not found at standard locations.\n"
                         "  To install the 'cursor' command in PATH:\n"
                         "    1. Open Cursor\n"
                         "    2. Cmd+Shift+P → 'Install cursor command in PATH'\n\n"
                         "  Manual proxy configuration:\n"
                         "    OpenAI Override Base URL:  http://127.0.0.1:" +
                         p() + "/v1\n    Anthropic Override Base URL: http://127.0.0.1:" + p() +
                         "\n\n  Cursor Settings > Models > Override OpenAI/Anthropic Base URL\n\n" + kPressCtrlC +
                         kCtrlC);
  // The wrap does not create ~/.cursor when Cursor is missing.
  EXPECT_FALSE(exists(home_ + "/.cursor"));
  stopped_proxy_args();
}

TEST_F(WrapTest, ClineRulesSettingsAndLaunch) {
  // "code" stands in for the VS Code launcher. pqv is a runnable script, which the wrap counts as
  // installed.
  add_agent("code");
  add_agent("pqv", "#!/bin/sh\nexec \"$@\"\n");
  const std::string xdg = root_ / "xdg";
  const std::string settings = xdg + "/Code/User/settings.json";
  fs::create_directories(xdg + "/Code/User");
  const std::string before = "{\"cline.apiProvider\": \"openai\", \"files.eol\": \"\\n\"}";
  write_file(settings, before);
  write_file(work_ + "/.clinerules", "Use tabs.\n");
  RunOptions options;
  // XDG_CONFIG_HOME places the settings at <xdg>/Code/User/settings.json.
  options.env["XDG_CONFIG_HOME"] = xdg;
  options.interrupt_when_err_has = kPressCtrlC;
  auto run = wrap({"cline", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, proxy_lines() + "  pqv instructions injected into .clinerules\n\n" + kClineBox +
                         "\n  [OK] Proxy settings injected into " + settings +
                         "\n  [OK] Launched VS Code\n\n  Cline settings have been configured.\n" + kPressCtrlC +
                         kCtrlC);
  // The pqv block is appended after a blank line, below the user's existing rules.
  EXPECT_EQ(read_file(work_ + "/.clinerules"), "Use tabs.\n\n" + pqv_instruction_block());
  EXPECT_EQ(read_file(settings), *settings_with_keys(before, cline_settings_keys(port_)));
  EXPECT_FALSE(exists(settings + ".tolvark-backup"));
  stopped_proxy_args();
  ASSERT_TRUE(wait_for_record("code"));

  // A second wrap adds no second block and replaces the settings span.
  port_ = testing::free_port();
  fs::remove(record_);
  run = wrap({"cline", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(work_ + "/.clinerules"), "Use tabs.\n\n" + pqv_instruction_block());
  EXPECT_EQ(read_file(settings), *settings_with_keys(before, cline_settings_keys(port_)));
  stopped_proxy_args();
}

TEST_F(WrapTest, ClineWithoutVsCodeAndWithARulesFolder) {
  add_agent("pqv", "#!/bin/sh\nexec \"$@\"\n");
  // Making .clinerules a folder makes reading it fail with EISDIR (os error 21). The wrap warns
  // and leaves it alone.
  fs::create_directories(work_ + "/.clinerules");
  RunOptions options;
  options.interrupt_when_err_has = kPressCtrlC;
  auto run = wrap({"cline", "--port", p()}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, proxy_lines() + "  [WARN] Could not read " + work_ +
                         "/.clinerules: Is a directory (os error 21); left it untouched.\n\n" + kClineBox +
                         "\n  VS Code not found at standard locations.\n\n"
                         "  Manual proxy configuration:\n"
                         "    Anthropic Base URL:         http://127.0.0.1:" +
                         p() + "\n    OpenAI Compatible Base URL: http://127.0.0.1:" + p() +
                         "/v1\n\n  VS Code Settings > Cline > API Provider\n" + kPressCtrlC + kCtrlC);
  EXPECT_TRUE(fs::is_empty(work_ + "/.clinerules"));
  // Without VS Code, no settings folder is created under HOME.
  EXPECT_FALSE(exists(home_ + "/.config"));
  stopped_proxy_args();
}

TEST_F(WrapTest, ClineWritesNoPqvGuidanceWithoutPqv) {
  const std::string rules = work_ + "/.clinerules";
  const std::string skipped = "  Skipped the pqv command guidance in .clinerules: pqv is not installed.\n";
  // No rules file, then one of the user's; a pqv that cannot be run counts as missing.
  const std::vector<std::optional<std::string>> befores = {std::nullopt, "Use tabs.\n"};
  for (const auto& before : befores) {
    port_ = testing::free_port();
    fs::remove(record_);
    if (before) {
      write_file(rules, *before, 0600);
      // A pqv file with mode 0644 cannot be run, so it counts as missing, as in the first case
      // where no pqv exists at all.
      write_file(agents_ + "/pqv", "#!/bin/sh\n", 0644);
    }
    RunOptions options;
    options.interrupt_when_err_has = kPressCtrlC;
    auto run = wrap({"cline", "--port", p()}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Standard error must begin with the proxy lines, the skip notice and a blank line; the +1 in
    // the length covers that newline.
    EXPECT_EQ(run.err.substr(0, proxy_lines().size() + skipped.size() + 1), proxy_lines() + skipped + "\n") << run.err;
    EXPECT_EQ(run.err.find("pqv instructions injected"), std::string::npos);
    // No rules file is created when there was none. A user's file is left exactly as it was.
    EXPECT_EQ(exists(rules), before.has_value());
    if (before) {
      EXPECT_EQ(read_file(rules), *before);
    }
    stopped_proxy_args();
  }
}

TEST_F(WrapTest, UnsupportedAgentStartsNothing) {
  // Agent names are case-sensitive, and an unknown one is rejected before any proxy starts.
  auto run = wrap({"Claude", "--port", p()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Error: Unsupported agent: Claude. Supported: claude, codex, aider, cursor, opencode, cline\n");
  EXPECT_TRUE(record_starts(record_).empty());
}

}  // namespace
}  // namespace tolvark::cli
