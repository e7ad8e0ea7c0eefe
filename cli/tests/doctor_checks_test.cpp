// The doctor's checks one by one: how a base URL is judged, which variable
// of the environment is used, and every outcome of the agent file checks,
// with files in a temporary folder.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/clinerules.h"
#include "agents/codex_block.h"
#include "agents/opencode_entry.h"
#include "commands/doctor_checks.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::TempDir;
using testing::write_file;

// What a check is expected to give; an empty hint stands for none.
struct Expected {
  CheckStatus status;
  std::string detail;
  std::string hint;
};

void expect_check(const DoctorCheck& check, const Expected& expected, const std::string& context) {
  // Statuses are compared by their words so failures print readable names. The hint is checked
  // twice, by text with an absent hint read as empty and by presence, so an empty but present hint
  // still fails when none is expected.
  EXPECT_EQ(check_status_word(check.status), check_status_word(expected.status)) << context;
  EXPECT_EQ(check.detail, expected.detail) << context;
  EXPECT_EQ(check.hint.value_or(""), expected.hint) << context;
  EXPECT_EQ(check.hint.has_value(), !expected.hint.empty()) << context;
}

// A file content and what a check should make of it.
struct FileCase {
  std::string text;
  Expected expected;
};

// Writes each case's text to `path` and runs `check` on it.
void expect_file_cases(const std::string& path, const std::vector<FileCase>& cases,
                       const std::function<DoctorCheck()>& check) {
  // The check is rerun after each write, so every case sees only its own text, which also labels
  // failures.
  for (const auto& c : cases) {
    write_file(path, c.text);
    expect_check(check(), c.expected, c.text);
  }
}

TEST(DoctorRoutingUrl, JudgesHostAndPort) {
  struct Case {
    std::string url;
    std::uint16_t probed;
    Expected expected;
  };
  const std::string label = "/home/u/.claude/settings.json";
  const std::vector<Case> cases = {
      {"http://localhost:8080/any/path", 8080, {CheckStatus::Pass, "routed via " + label, ""}},
      {" \t https://127.0.0.1:8080 \n", 8080, {CheckStatus::Pass, "routed via " + label, ""}},
      {"http://127.0.0.1:8080x", 8080, {CheckStatus::Pass, "routed via " + label, ""}},
      {"http://localhost:08080", 8080, {CheckStatus::Pass, "routed via " + label, ""}},
      {"http://localhost:8080",
       9000,
       {CheckStatus::Warn, "routed to port 8080, but doctor probed port 9000 (" + label + ")",
        "re-run with: tolvark doctor --port 8080"}},
      {"http://localhost:70000",
       8080,
       {CheckStatus::Warn, "routed to port 0, but doctor probed port 8080 (" + label + ")",
        "re-run with: tolvark doctor --port 0"}},
  };
  for (const auto& c : cases) {
    DoctorCheck check = check_routing_url("claude", c.url, label, c.probed);
    EXPECT_EQ(check.name, "claude");
    expect_check(check, c.expected, c.url);
  }
  // Another host, a missing or non-numeric port, or a scheme with a prefix is reported as "points
  // at" with no hint.
  for (std::string url : {"https://api.example.com/v1", "http://localhost/v1", "xhttp://localhost:8080",
                          "http://127.0.0.2:8080", "http://localhost:port"}) {
    expect_check(check_routing_url("claude", url, label, 8080),
                 {CheckStatus::Warn, "points at " + url + ", not the local Tolvark proxy (" + label + ")", ""}, url);
  }
}

// Sets or removes environment variables for one test and puts them back.
class EnvScope {
 public:
  // Each call saves the value in force just before it, so setting one name twice saves it twice.
  // The destructor restores in reverse order, so the value from before the test is applied last
  // and wins.
  void set(const char* name, const std::optional<std::string>& value) {
    // The text behind getenv's pointer is copied at once, since the setenv that follows may
    // overwrite it.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Each entry holds a name and its prior value, with nullopt meaning the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Variables are tried in list order, and the first one with non-empty, valid text decides the
// result, good or bad. With none usable the warning names all of them joined by " / " and carries
// the caller's hint; a pass names the variable used.
TEST(DoctorEnvRouting, UsesTheFirstVariableSetToText) {
  const std::vector<std::string_view> names = {"DOCTOR_TEST_FIRST", "DOCTOR_TEST_SECOND"};
  EnvScope env;
  env.set("DOCTOR_TEST_FIRST", std::nullopt);
  env.set("DOCTOR_TEST_SECOND", std::nullopt);
  expect_check(
      check_env_routing("aider", names, 8080, "the hint"),
      {CheckStatus::Warn, "DOCTOR_TEST_FIRST / DOCTOR_TEST_SECOND unset — this shell bypasses the proxy", "the hint"},
      "none set");

  env.set("DOCTOR_TEST_SECOND", "http://localhost:8080/v1");
  expect_check(check_env_routing("aider", names, 8080, "the hint"),
               {CheckStatus::Pass, "routed via DOCTOR_TEST_SECOND", ""}, "second only");

  env.set("DOCTOR_TEST_FIRST", "");
  expect_check(check_env_routing("aider", names, 8080, "the hint"),
               {CheckStatus::Pass, "routed via DOCTOR_TEST_SECOND", ""}, "empty first counts as unset");

  // The trailing byte makes the value invalid text, so FIRST is skipped as if unset and SECOND
  // decides.
  env.set("DOCTOR_TEST_FIRST", "http://localhost:9\xff");
  expect_check(check_env_routing("aider", names, 8080, "the hint"),
               {CheckStatus::Pass, "routed via DOCTOR_TEST_SECOND", ""}, "first not valid text");

  // SECOND alone would pass, but FIRST is now usable, so its port mismatch decides the result.
  env.set("DOCTOR_TEST_FIRST", "http://127.0.0.1:9000");
  expect_check(check_env_routing("aider", names, 8080, "the hint"),
               {CheckStatus::Warn, "routed to port 9000, but doctor probed port 8080 (DOCTOR_TEST_FIRST)",
                "re-run with: tolvark doctor --port 9000"},
               "first wins");
}

// The temporary folder serves as the home directory; home_ can read dir_ in its initialiser
// because members are built in declaration order.
class DoctorFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string home_ = dir_.path();
};

// With no home the check only warns, with no hint. With no settings file the agent counts as not
// routed and gets the wrap hint. Only a non-empty string under "env" counts as a base URL, so a
// missing, empty or numeric value, or the key at top level, reads as not routed. Broken JSON warns
// that the file could not be parsed, with no hint.
TEST_F(DoctorFilesTest, ClaudeSettings) {
  std::string path = home_ + "/.claude/settings.json";
  const std::string wrap_hint = "wrap it: tolvark wrap claude";
  expect_check(check_claude(std::nullopt, 8080), {CheckStatus::Warn, "could not determine home directory", ""},
               "no home");
  expect_check(check_claude(home_, 8080), {CheckStatus::Warn, "not routed (no ~/.claude/settings.json)", wrap_hint},
               "no file");

  const std::vector<FileCase> cases = {
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": ", {CheckStatus::Warn, "could not parse " + path, ""}},
      {"{\"model\": \"x\"}", {CheckStatus::Warn, "not routed (no ANTHROPIC_BASE_URL in settings env)", wrap_hint}},
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"\"}}",
       {CheckStatus::Warn, "not routed (no ANTHROPIC_BASE_URL in settings env)", wrap_hint}},
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": 8080}}",
       {CheckStatus::Warn, "not routed (no ANTHROPIC_BASE_URL in settings env)", wrap_hint}},
      {"{\"ANTHROPIC_BASE_URL\": \"http://localhost:8080\"}",
       {CheckStatus::Warn, "not routed (no ANTHROPIC_BASE_URL in settings env)", wrap_hint}},
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://localhost:8080/some/path\"}}",
       {CheckStatus::Pass, "routed via " + path, ""}},
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://localhost:9000\"}}",
       {CheckStatus::Warn, "routed to port 9000, but doctor probed port 8080 (" + path + ")",
        "re-run with: tolvark doctor --port 9000"}},
  };
  std::filesystem::create_directories(home_ + "/.claude");
  expect_file_cases(path, cases, [&] { return check_claude(home_, 8080); });

  // A folder replaces the file under the same name, so reading itself fails and the detail carries
  // the system's error text.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  expect_check(check_claude(home_, 8080),
               {CheckStatus::Warn, "could not read " + path + ": Is a directory (os error 21)", ""}, "folder");
}

// check_codex takes the file path directly, yet its "no file" detail names the usual location. A
// provider section with no base_url, or one that is not local, still passes. Only a local URL with
// another port warns, and this detail names no file.
TEST_F(DoctorFilesTest, CodexConfiguration) {
  std::string path = home_ + "/config.toml";
  const std::string wrap_hint = "wrap it: tolvark wrap codex";
  expect_check(check_codex(path, 8080), {CheckStatus::Warn, "not routed (no ~/.codex/config.toml)", wrap_hint},
               "no file");

  const std::vector<FileCase> cases = {
      {"model = \"o3\"\n", {CheckStatus::Warn, "not routed (no Tolvark provider in config.toml)", wrap_hint}},
      {"[model_providers.tolvark]\nname = \"x\"\n", {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {"[model_providers.tolvark]\nbase_url = \"https://api.example.com/v1\"\n",
       {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {"[model_providers.tolvark]\nbase_url=\"http://localhost:9000/v1\"\n",
       {CheckStatus::Warn, "routed to port 9000, but doctor probed port 8080",
        "re-run with: tolvark doctor --port 9000"}},
      {"[model_providers.tolvark]\nbase_url = \"http://127.0.0.1:99999/v1\"\n",
       {CheckStatus::Warn, "routed to port 0, but doctor probed port 8080", "re-run with: tolvark doctor --port 0"}},
      // What a wrap writes: both blocks name the wrap's port.
      {codex_wrapped_config(std::string("model = \"o3\"\n"), 8080), {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {codex_wrapped_config(std::nullopt, 9100),
       {CheckStatus::Warn, "routed to port 9100, but doctor probed port 8080",
        "re-run with: tolvark doctor --port 9100"}},
  };
  expect_file_cases(path, cases, [&] { return check_codex(path, 8080); });
}

TEST_F(DoctorFilesTest, OpenCodeConfiguration) {
  std::string path = home_ + "/opencode.json";
  const std::string wrap_hint = "wrap it: tolvark wrap opencode";
  // As with the TOML check, the path is given directly while the detail names the usual location.
  expect_check(check_opencode(path, 8080),
               {CheckStatus::Warn, "not routed (no ~/.config/opencode/opencode.json)", wrap_hint}, "no file");

  // Builds a config whose provider entry carries the given baseURL, pasted in without escaping.
  auto with_base = [](const std::string& url) {
    return "{\"provider\": {\"tolvark\": {\"name\": \"Tolvark Proxy\", \"options\": {\"baseURL\": \"" + url + "\"}}}}";
  };
  const std::vector<FileCase> cases = {
      {"{\"provider\": {\"other\": {}}}",
       {CheckStatus::Warn, "not routed (no Tolvark provider in opencode.json)", wrap_hint}},
      {"{\"name\": \"Tolvark Proxy\",", {CheckStatus::Warn, "could not parse " + path, ""}},
      {"{\"note\": \"tolvark wrap opencode\"}", {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {with_base("http://localhost:9000/v1/"), {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {with_base(" http://localhost:9000/v1"), {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {with_base("http://localhost:8080/v1"), {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {with_base("https://127.0.0.1:9000/v1"),
       {CheckStatus::Warn, "routed to port 9000, but doctor probed port 8080",
        "re-run with: tolvark doctor --port 9000"}},
      {opencode_config_with_provider(std::nullopt, opencode_provider_entry(8080, default_model_map()), "opencode.json").value(),
       {CheckStatus::Pass, "routed (" + path + ")", ""}},
      {opencode_config_with_provider(std::nullopt, opencode_provider_entry(9100, default_model_map()), "opencode.json").value(),
       {CheckStatus::Warn, "routed to port 9100, but doctor probed port 8080",
        "re-run with: tolvark doctor --port 9100"}},
  };
  expect_file_cases(path, cases, [&] { return check_opencode(path, 8080); });
}

// The check works from a project folder, not home, and a missing folder and a missing file give
// the same not-routed warning. A file without the marker warns with the hint, while text from
// rules_with_pqv_block passes.
TEST_F(DoctorFilesTest, ClineRules) {
  std::string path = home_ + "/.clinerules";
  const std::string wrap_hint = "wrap it: tolvark wrap cline";
  const Expected not_routed{CheckStatus::Warn, "not routed (no .clinerules in project directory)", wrap_hint};
  expect_check(check_cline(std::nullopt), not_routed, "no working folder");
  expect_check(check_cline(home_), not_routed, "no file");

  write_file(path, "Prefer small commits.\n");
  expect_check(check_cline(home_), {CheckStatus::Warn, path + " exists but no Tolvark PQV marker found", wrap_hint},
               "no marker");
  write_file(path, *rules_with_pqv_block(std::string("Prefer small commits.\n")));
  expect_check(check_cline(home_), {CheckStatus::Pass, "pQV guidance present in " + path + " — likely wrapped", ""},
               "marker");

  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  expect_check(check_cline(home_), {CheckStatus::Warn, "could not read " + path + ": Is a directory (os error 21)", ""},
               "folder");
}

// The worst status decides: any Fail gives 2, otherwise any Warn gives 1, otherwise 0. Skip counts
// like Pass, and an empty list gives 0.
TEST(DoctorExitStatus, FailThenWarnThenZero) {
  auto with = [](std::vector<CheckStatus> statuses) {
    std::vector<DoctorCheck> checks;
    for (CheckStatus status : statuses) checks.push_back(DoctorCheck{"x", status, "d", std::nullopt});
    return doctor_exit_status(checks);
  };
  EXPECT_EQ(with({CheckStatus::Pass, CheckStatus::Skip}), 0);
  EXPECT_EQ(with({CheckStatus::Pass, CheckStatus::Warn, CheckStatus::Skip}), 1);
  EXPECT_EQ(with({CheckStatus::Warn, CheckStatus::Fail, CheckStatus::Pass}), 2);
  EXPECT_EQ(with({}), 0);
}

}  // namespace
}  // namespace tolvark::cli
