// End-to-end runs of `tolvark doctor`: no proxy on the port, a proxy with
// every agent routed to it, and a proxy with agents routed elsewhere or not
// at all, in both the JSON and the text form, with a temporary HOME, agent
// files written the way the wraps write them and a fake proxy.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/clinerules.h"
#include "agents/codex_block.h"
#include "agents/opencode_entry.h"
#include "base/json/reader.h"
#include "other_listener.h"
#include "program_fixture.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunResult;
using testing::write_file;

// The three-line title box that opens every text report. text_report puts it after one leading
// blank line and before the version-and-port line, so any change to the banner's width or spacing
// must be copied here byte for byte.
const std::string kDoctorBox =
    "  ╔═════════════════════════════════════════════════╗\n"
    "  ║         TOLVARK DOCTOR                         ║\n"
    "  ╚═════════════════════════════════════════════════╝\n";

// A check as the report shows it; an empty hint stands for none.
struct Shown {
  // The four fields match the four keys that every JSON check must carry. status holds the
  // lower-case word ("pass", "warn", "fail" or "skip"), which text_report turns into its
  // upper-case label.
  std::string name;
  std::string status;
  std::string summary;
  // "" stands for a JSON null hint. json_checks rejects a non-null empty hint, so the two can
  // never be mixed up.
  std::string hint;
};

// A fixture that adds a project folder under root_, plus helpers that run the doctor, write the
// agent files and build the expected JSON and text reports.
class DoctorTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The doctor runs with this folder as its working directory, and the cline check looks for
    // .clinerules there, so the folder must exist before any run.
    fs::create_directories(project_);
  }

  // Runs the doctor on port_ in the project folder, with none of the
  // routing variables set unless `env` sets them.
  RunResult doctor(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.env = std::move(env);
    // try_emplace keeps any value the caller passed and unsets only the routing variables left
    // over, so no run picks up these variables from the environment running the tests.
    for (const char* name :
         {"CODEX_HOME", "OPENCODE_HOME", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE"}) {
      options.env.try_emplace(name, std::nullopt);
    }
    options.cwd = project_;
    // The subcommand and port go in front of the caller's options, so every run probes port_
    // whatever options the test passes.
    args.insert(args.begin(), {"doctor", "--port", port_text()});
    return tolvark(args, options);
  }

  // The agent files as the wraps leave them, all routed to `port`.
  void write_routed_files(std::uint16_t port) {
    // The Claude URL uses localhost and an /anthropic path, while routed_env uses 127.0.0.1. Both
    // checks pass in the all-routed run, so either host form counts as the local proxy.
    fs::create_directories(home_ + "/.claude");
    write_file(home_ + "/.claude/settings.json",
               "{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://localhost:" + std::to_string(port) + "/anthropic\"}}");
    fs::create_directories(home_ + "/.codex");
    // The Codex and OpenCode files come from the agents library's own builders, so these runs
    // follow any change in what those builders write.
    write_file(home_ + "/.codex/config.toml", codex_wrapped_config(std::string("model = \"o3\"\n"), port));
    fs::create_directories(home_ + "/.config/opencode");
    write_file(home_ + "/.config/opencode/opencode.json",
               opencode_config_with_provider(std::nullopt, opencode_provider_entry(port, default_model_map()), "opencode.json").value());
    // The cline check reads .clinerules in the project folder, not under HOME, and passes when it
    // finds this instruction block.
    write_file(project_ + "/.clinerules", pqv_instruction_block());
  }

  std::map<std::string, std::optional<std::string>> routed_env(std::uint16_t port) const {
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    return {{"OPENAI_API_BASE", base + "/v1"}, {"ANTHROPIC_BASE_URL", base}};
  }

  // The JSON report of `run`, checked for its fixed keys; gives its checks.
  std::vector<Shown> json_checks(const RunResult& run) {
    // With --json the whole report goes to stdout, and stderr must stay empty even when checks
    // fail.
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.ends_with("}\n"));
    auto parsed = json::parse_json(run.out);
    EXPECT_TRUE(parsed.ok()) << run.out;
    // Returning early on a parse failure avoids reading an object that was never parsed. The empty
    // list then fails the size assertion in expect_checks.
    if (!parsed.ok()) return {};
    const auto& report = parsed->as_object();
    // Exactly four top-level keys are allowed: checks, exit_code, port and version. An extra key
    // fails here.
    EXPECT_EQ(report.size(), 4u);
    // The exit code written inside the report must equal the process's own status.
    EXPECT_EQ(report.at("exit_code").as_int64(), run.exit_code);
    EXPECT_EQ(report.at("port").as_int64(), port_);
    EXPECT_EQ(report.at("version"), "0.5.0");
    std::vector<Shown> checks;
    for (const auto& entry : report.at("checks").as_array()) {
      const auto& check = entry.as_object();
      EXPECT_EQ(check.size(), 4u);
      const auto& hint = check.at("hint");
      // A null hint becomes "", as Shown expects. The check below makes sure a real hint is never
      // empty, since an empty one would read as no hint.
      checks.push_back(Shown{std::string(check.at("name").as_string()), std::string(check.at("status").as_string()),
                             std::string(check.at("summary").as_string()),
                             hint.is_null() ? std::string() : std::string(hint.as_string())});
      EXPECT_TRUE(hint.is_null() || !hint.as_string().empty());
    }
    return checks;
  }

  // Checks are compared by position, so the doctor's check order is part of what is tested. The
  // size ASSERT returns before indexing past the shorter list.
  static void expect_checks(const std::vector<Shown>& got, const std::vector<Shown>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, expected[i].name) << i;
      EXPECT_EQ(got[i].status, expected[i].status) << expected[i].name;
      EXPECT_EQ(got[i].summary, expected[i].summary) << expected[i].name;
      EXPECT_EQ(got[i].hint, expected[i].hint) << expected[i].name;
    }
  }

  // The text report the checks should give.
  std::string text_report(const std::vector<Shown>& checks) const {
    // Rebuilds the whole stderr text from the same list that the JSON form is checked against, so
    // both forms must agree on every check.
    std::string out = "\n" + kDoctorBox + "  v0.5.0 · port " + port_text() + "\n\n";
    int failures = 0;
    int warnings = 0;
    for (const auto& check : checks) {
      // Any status other than the three known words shows as SKIP.
      std::string word = check.status == "pass"   ? "PASS"
                         : check.status == "warn" ? "WARN"
                         : check.status == "fail" ? "FAIL"
                                                  : "SKIP";
      // For example, a failing proxy check gives "  FAIL FAIL  proxy", then its summary on a line
      // indented nine spaces, then the hint after "> " when there is one.
      out += "  " + word + " " + word + "  " + check.name + "\n         " + check.summary + "\n";
      if (!check.hint.empty()) out += "         > " + check.hint + "\n";
      out += "\n";
      // Each bool adds 0 or 1; pass and skip count toward neither total.
      failures += check.status == "fail";
      warnings += check.status == "warn";
    }
    // In NoProxyAndNothingRouted, one fail and seven warns give the footer "1 failure(s), 7
    // warning(s)".
    if (failures + warnings == 0) return out + "  All checks passed [OK]\n";
    return out + "  " + std::to_string(failures) + " failure(s), " + std::to_string(warnings) + " warning(s)\n";
  }

  // The URL the doctor probes. Summaries such as "not reachable at" and "running at" end with it.
  std::string base() const { return "http://127.0.0.1:" + port_text(); }

  // The cursor check is the same skip with the same hint in every scenario, whether or not a proxy
  // answers.
  Shown cursor_skip() const {
    return {"cursor", "skip", "manual GUI setup — routing cannot be verified programmatically",
            "run `tolvark wrap cursor` to configure Cursor through the proxy"};
  }

  // The folder sits under root_ and is only created in SetUp, not here.
  std::string project_ = root_ / "project";
};

// With nothing listening, the proxy check fails and version and budget are skipped. Each agent
// warns about its missing file or variable, and savings warns that none were recorded.
TEST_F(DoctorTest, NoProxyAndNothingRouted) {
  const std::vector<Shown> expected = {
      {"proxy", "fail", "not reachable at " + base(), "start it with: tolvark proxy"},
      {"version", "skip", "proxy not reachable", ""},
      {"claude", "warn", "not routed (no ~/.claude/settings.json)", "wrap it: tolvark wrap claude"},
      {"codex", "warn", "not routed (no ~/.codex/config.toml)", "wrap it: tolvark wrap codex"},
      {"opencode", "warn", "not routed (no ~/.config/opencode/opencode.json)", "wrap it: tolvark wrap opencode"},
      {"aider", "warn", "OPENAI_API_BASE / OPENAI_BASE_URL / ANTHROPIC_BASE_URL unset — this shell bypasses the proxy",
       "export OPENAI_API_BASE=http://127.0.0.1:" + port_text() + "/v1 (or launch via tolvark wrap aider)"},
      cursor_skip(),
      {"cline", "warn", "not routed (no .clinerules in project directory)", "wrap it: tolvark wrap cline"},
      {"shell env", "warn", "ANTHROPIC_BASE_URL / OPENAI_BASE_URL unset — this shell bypasses the proxy",
       "export ANTHROPIC_BASE_URL=http://127.0.0.1:" + port_text() + " (or launch via tolvark wrap)"},
      {"savings", "warn", "no savings recorded yet", "route a client through the proxy and make a request"},
      {"budget", "skip", "proxy not reachable", ""},
  };

  RunResult json = doctor({"--json"});
  // Exit 2 goes with a failed check. In the runs below, warnings alone give 1 and no warning or
  // failure gives 0.
  EXPECT_EQ(json.exit_code, 2);
  expect_checks(json_checks(json), expected);

  RunResult text = doctor({});
  EXPECT_EQ(text.exit_code, 2);
  // Without --json nothing goes to stdout; the whole text report is on stderr.
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, text_report(expected));
  EXPECT_TRUE(text.err.ends_with("  1 failure(s), 7 warning(s)\n"));
}

// A daemon directory that fails its check is named where the proxy is
// missing, and doctor creates none (it only reads).
TEST_F(DoctorTest, DaemonDirectoryThatFailsItsCheckIsNamed) {
  // chmod runs after creation because create_directory's mode is reduced by the umask.
  std::string open_dir = root_ / "open";
  fs::create_directory(open_dir);
  chmod(open_dir.c_str(), 0777);
  // TOLVARK_DAEMON_DIR points the doctor at this directory. Its open mode appears in the proxy
  // check's hint in place of the usual "start it with" line.
  RunResult json = doctor({"--json"}, {{"TOLVARK_DAEMON_DIR", open_dir}});
  EXPECT_EQ(json.exit_code, 2);
  auto checks = json_checks(json);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].name, "proxy");
  EXPECT_TRUE(checks[0].hint.starts_with("Daemon directory " + open_dir +
                                         " can be written by other users (mode 777), owned by "))
      << checks[0].hint;
  // The hint ends with the owner's uid, which here is this process's effective uid because the
  // test made the directory.
  EXPECT_TRUE(checks[0].hint.ends_with("uid " + std::to_string(geteuid()) + "); fix it before: tolvark init"))
      << checks[0].hint;

  std::string missing = root_ / "missing";
  // A directory that does not exist is not reported, the usual hint comes back, and the doctor
  // does not create the directory.
  RunResult fine = doctor({"--json"}, {{"TOLVARK_DAEMON_DIR", missing}});
  auto shown = json_checks(fine);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].hint, "start it with: tolvark proxy");
  EXPECT_FALSE(fs::exists(missing));
}

// A server that is not our proxy answers /health like one: the proxy check
// fails naming it, nothing is read from it, and nothing it would say passes.
TEST_F(DoctorTest, AServerThatIsNotOurProxyFailsTheProxyCheck) {
  // Each pair gives an owner for the listener (nullopt means this user) and the ending the proxy
  // summary must have. Only root can make a listener owned by another user, so that case is added
  // only then.
  std::vector<std::pair<std::optional<uid_t>, std::string>> owners{
      {std::nullopt, " of yours, not a tolvark-proxy"}};
  if (geteuid() == 0) owners.emplace_back(testing::kNobody, " of uid 65534, not a tolvark-proxy of yours");
  for (const auto& [owner, whose] : owners) {
    // Each round gets a fresh port so that one round's listener cannot affect the next.
    port_ = testing::free_port();
    testing::HealthServer other(port_, owner);
    ASSERT_TRUE(other.listening());
    // The agents are routed to this port so that their checks could pass if the listener were
    // taken for the proxy. The expectations below show it is not.
    write_routed_files(port_);
    RunResult json = doctor({"--json"}, routed_env(port_));
    EXPECT_EQ(json.exit_code, 2) << whose;
    auto checks = json_checks(json);
    // There are eleven checks whatever the outcome.
    ASSERT_EQ(checks.size(), 11u);
    EXPECT_EQ(checks[0].status, "fail");
    EXPECT_TRUE(checks[0].summary.starts_with("port " + port_text() + " is held by PID ")) << checks[0].summary;
    EXPECT_TRUE(checks[0].summary.ends_with(whose)) << checks[0].summary;
    EXPECT_EQ(checks[0].hint,
              "agents routed to this port send it their requests and keys; run yours on another port: tolvark init "
              "--port <port>");
    EXPECT_EQ(checks[1].status, "skip");  // version: not asked
    EXPECT_EQ(checks[9].status, "warn");  // savings: none of ours
    // The listener counting zero requests shows the doctor judged the holder without asking it for
    // health, version or savings.
    EXPECT_EQ(other.requests(), 0) << whose;
  }
}

// The JSON is indented two spaces per level with keys sorted, so hint comes before name in each
// check and checks before exit_code at the top. A missing hint is written as a literal null.
TEST_F(DoctorTest, JsonLayoutIsIndentedWithSortedKeys) {
  RunResult json = doctor({"--json"});
  std::string p = port_text();
  EXPECT_TRUE(
      json.out.starts_with("{\n  \"checks\": [\n    {\n      \"hint\": \"start it with: tolvark proxy\",\n"
                           "      \"name\": \"proxy\",\n      \"status\": \"fail\",\n"
                           "      \"summary\": \"not reachable at http://127.0.0.1:" +
                           p + "\"\n    },\n    {\n      \"hint\": null,\n"))
      << json.out;
  EXPECT_TRUE(json.out.ends_with("  ],\n  \"exit_code\": 2,\n  \"port\": " + p + ",\n  \"version\": \"0.5.0\"\n}\n"))
      << json.out;
}

TEST_F(DoctorTest, ProxyRunningAndEveryAgentRouted) {
  // The fake proxy's /health and stats replies come from these variables. Compression savings of
  // 1200 plus loop savings of 34 give the "1234 tokens saved" summary, and total_calls_blocked
  // gives "2 calls blocked".
  start_fake({{"FAKE_PROXY_HEALTH", R"({"service":"tolvark-proxy","status":"ok","uptime_seconds":3})"},
              {"FAKE_PROXY_STATS", R"({"savings":{"total_calls_blocked":2,"total_compression_savings_tokens":1200,)"
                                   R"("total_loop_savings_tokens":34}})"}});
  write_routed_files(port_);
  std::string codex = home_ + "/.codex/config.toml";
  std::string opencode = home_ + "/.config/opencode/opencode.json";
  const std::vector<Shown> expected = {
      {"proxy", "pass", "running at " + base() + " (status: ok)", ""},
      {"version", "pass", "proxy tolvark-proxy (installed v0.5.0)", ""},
      {"claude", "pass", "routed via " + home_ + "/.claude/settings.json", ""},
      {"codex", "pass", "routed (" + codex + ")", ""},
      {"opencode", "pass", "routed (" + opencode + ")", ""},
      {"aider", "pass", "routed via OPENAI_API_BASE", ""},
      cursor_skip(),
      {"cline", "pass", "pQV guidance present in " + project_ + "/.clinerules — likely wrapped", ""},
      {"shell env", "pass", "routed via ANTHROPIC_BASE_URL", ""},
      {"savings", "pass", "1234 tokens saved, 2 calls blocked (proxy /admin/stats)", ""},
      {"budget", "skip", "budget tracking not yet implemented in Tolvark proxy", ""},
  };

  RunResult json = doctor({"--json"}, routed_env(port_));
  // Exit 0 needs no warn or fail; skips such as cursor and budget do not count against it.
  EXPECT_EQ(json.exit_code, 0);
  expect_checks(json_checks(json), expected);

  RunResult text = doctor({}, routed_env(port_));
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.err, text_report(expected));
  // The footer follows the blank line that text_report appends after the last check.
  EXPECT_TRUE(text.err.ends_with("\n\n  All checks passed [OK]\n"));
}

TEST_F(DoctorTest, ProxyRunningAndAgentsRoutedElsewhere) {
  // /health without "status" or "service"; zero savings.
  start_fake({{"FAKE_PROXY_HEALTH", R"({"uptime_seconds":3})"},
              {"FAKE_PROXY_STATS", R"({"savings":{"total_calls_blocked":0}})"}});
  // Agents point at port_ + 1, which wraps to 1 when port_ is 65535, so the value is always a
  // valid port that differs from port_.
  std::uint16_t other = static_cast<std::uint16_t>(port_ == 65535 ? 1 : port_ + 1);
  std::string o = std::to_string(other);
  write_routed_files(other);
  auto env = routed_env(other);
  // OPENAI_API_BASE is removed and OPENAI_BASE_URL points at a remote host. Aider then names that
  // host and the variable it came from, with no hint.
  env["OPENAI_API_BASE"] = std::nullopt;
  env["OPENAI_BASE_URL"] = "https://api.example.com/v1";
  // The hint names the port the agents point at, so a rerun there would probe where they are
  // routed.
  std::string rerun = "re-run with: tolvark doctor --port " + o;
  const std::vector<Shown> expected = {
      {"proxy", "pass", "running at " + base() + " (status: unknown)", ""},
      {"version", "pass", "proxy unknown (installed v0.5.0)", ""},
      {"claude", "warn",
       "routed to port " + o + ", but doctor probed port " + port_text() + " (" + home_ + "/.claude/settings.json)",
       rerun},
      {"codex", "warn", "routed to port " + o + ", but doctor probed port " + port_text(), rerun},
      {"opencode", "warn", "routed to port " + o + ", but doctor probed port " + port_text(), rerun},
      {"aider", "warn", "points at https://api.example.com/v1, not the local Tolvark proxy (OPENAI_BASE_URL)", ""},
      cursor_skip(),
      {"cline", "pass", "pQV guidance present in " + project_ + "/.clinerules — likely wrapped", ""},
      {"shell env", "warn", "routed to port " + o + ", but doctor probed port " + port_text() + " (ANTHROPIC_BASE_URL)",
       rerun},
      {"savings", "warn", "no tokens saved yet", "route a client through the proxy and make a request"},
      {"budget", "skip", "budget tracking not yet implemented in Tolvark proxy", ""},
  };

  RunResult json = doctor({"--json"}, env);
  // Warnings with no failure give exit 1.
  EXPECT_EQ(json.exit_code, 1);
  expect_checks(json_checks(json), expected);

  RunResult text = doctor({}, env);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err, text_report(expected));
  // The six warnings are claude, codex, opencode, aider, shell env and savings.
  EXPECT_TRUE(text.err.ends_with("  0 failure(s), 6 warning(s)\n"));
}

TEST_F(DoctorTest, ProxyWithoutStatisticsAndAgentFilesThatAreNotRouted) {
  // With no stats variable, the savings check gives "no savings recorded yet", the same text as
  // when no proxy answers.
  start_fake();  // answers /health only
  fs::create_directories(home_ + "/.claude");
  // Each agent file exists but routes nothing: an empty ANTHROPIC_BASE_URL, a Codex config with
  // only a model, an OpenCode config without a provider, and .clinerules without the instruction
  // block. Each check names what it did not find.
  write_file(home_ + "/.claude/settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"\"}}");
  fs::create_directories(home_ + "/.codex");
  write_file(home_ + "/.codex/config.toml", "model = \"o3\"\n");
  fs::create_directories(home_ + "/.config/opencode");
  write_file(home_ + "/.config/opencode/opencode.json", "{\"theme\": \"dark\"}");
  write_file(project_ + "/.clinerules", "Prefer small commits.\n");

  // The empty ANTHROPIC_BASE_URL is passed over, so shell env reports OPENAI_BASE_URL, which
  // routes aider too. A localhost URL without a path is accepted as the local proxy.
  RunResult json =
      doctor({"--json"}, {{"ANTHROPIC_BASE_URL", ""}, {"OPENAI_BASE_URL", "http://localhost:" + port_text()}});
  EXPECT_EQ(json.exit_code, 1);
  auto checks = json_checks(json);
  ASSERT_EQ(checks.size(), 11u);
  // The version check (index 1) and cursor (index 6) are left out; the other nine are compared in
  // order.
  expect_checks(
      {checks[0], checks[2], checks[3], checks[4], checks[5], checks[7], checks[8], checks[9], checks[10]},
      {
          {"proxy", "pass", "running at " + base() + " (status: ok)", ""},
          {"claude", "warn", "not routed (no ANTHROPIC_BASE_URL in settings env)", "wrap it: tolvark wrap claude"},
          {"codex", "warn", "not routed (no Tolvark provider in config.toml)", "wrap it: tolvark wrap codex"},
          {"opencode", "warn", "not routed (no Tolvark provider in opencode.json)", "wrap it: tolvark wrap opencode"},
          {"aider", "pass", "routed via OPENAI_BASE_URL", ""},
          {"cline", "warn", project_ + "/.clinerules exists but no Tolvark PQV marker found",
           "wrap it: tolvark wrap cline"},
          {"shell env", "pass", "routed via OPENAI_BASE_URL", ""},
          {"savings", "warn", "no savings recorded yet", "route a client through the proxy and make a request"},
          {"budget", "skip", "proxy not reachable", ""},
      });
}

// An unknown option gives status 1, nothing on stdout and a single error line on stderr, with no
// report.
TEST_F(DoctorTest, OptionErrorsEndWithStatusOne) {
  RunResult unknown = doctor({"--verbose"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: Unknown option \"--verbose\". Run `tolvark` for usage.\n");
}

}  // namespace
}  // namespace tolvark::cli
