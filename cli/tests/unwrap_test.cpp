// End-to-end runs of `tolvark unwrap`: the Codex and OpenCode files left by
// a wrap that died, repaired files without a backup, the printed steps for
// the other agents, and what happens to a listener on the port. A temporary
// HOME, a fake tolvark-proxy and free ports.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/clinerules.h"
#include "agents/codex_block.h"
#include "agents/opencode_entry.h"
#include "program_fixture.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::read_record;
using testing::RunOptions;
using testing::RunResult;
using testing::write_file;

// Fixture for end-to-end unwrap runs. Every helper goes through run(), which fixes the working
// folder and clears the agents' folder variables. wrap_editor and wrap_that_dies leave behind the
// two kinds of earlier wrap that unwrap is then asked to undo. report, report_left and box rebuild
// the exact standard error text a run should print, so tests can compare it whole.
class UnwrapTest : public testing::ProgramTest {
 protected:
  // Runs `tolvark <args>` without the agents' folder variables unless `env`
  // sets them.
  // Runs in the project folder work_, where .clinerules is looked for.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                RunOptions options = {}) {
    // The caller's variables are copied first, so the try_emplace below leaves them alone.
    for (auto& [name, value] : env) options.env[name] = value;
    // try_emplace only adds names that are not already present. An unset name means the variable
    // is removed from the child's environment, so folders from the developer's shell cannot steer
    // the test, while a value passed in env wins.
    for (const char* name : {"CODEX_HOME", "OPENCODE_HOME", "XDG_CONFIG_HOME"})
      options.env.try_emplace(name, std::nullopt);
    // The folder must exist, or run_program's child fails its chdir and exits with 126.
    fs::create_directories(work_);
    options.cwd = work_;
    return tolvark(args, options);
  }

  // A whole wrap of Cursor or Cline on port_, ended by Ctrl+C once it waits:
  // the editor and pqv are programs on PATH that do nothing.
  void wrap_editor(const std::string& agent) {
    fs::create_directories(tools_);
    // The stubs exit at once, so the wrap can launch the editor and pqv without starting anything
    // real.
    for (const char* tool : {"cursor", "code", "pqv"}) write_file(tools_ + "/" + tool, "#!/bin/sh\nexit 0\n", 0755);
    // Without this removal, record_starts below would also return the starts of earlier wraps in
    // the same test.
    fs::remove(record_);  // proxies of earlier wraps have been waited for
    RunOptions options;
    options.env["PATH"] = tools_ + ":/usr/bin:/bin";
    // The interrupt goes to the wrap process alone, once its standard error holds this prompt, as
    // a user's Ctrl+C would.
    options.interrupt_when_err_has = "Press Ctrl+C to stop the proxy.\n\n";
    RunResult wrap = run({"wrap", agent, "--port", port_text()}, {{"XDG_CONFIG_HOME", xdg_}}, options);
    ASSERT_EQ(wrap.exit_code, 0) << wrap.err;
    // kill with signal 0 only checks that a process exists. A result of -1 shows that no process
    // with that id is left, not even an uncollected one, so each recorded proxy was both stopped
    // and waited for.
    for (const auto& start : testing::record_starts(record_)) {
      // The proxy stopped, and the wrap collected it before it ended.
      ASSERT_EQ(kill(static_cast<pid_t>(start.at("pid").as_int64()), 0), -1);
    }
  }

  RunResult unwrap(const std::string& agent, std::map<std::string, std::optional<std::string>> env = {}) {
    return run({"unwrap", agent, "--port", port_text()}, std::move(env));
  }

  // A wrap of `agent` that is killed while the agent runs, after changing
  // the agent's file: nothing undoes the change. Its proxy ends by itself.
  void wrap_that_dies(const std::string& agent, std::map<std::string, std::optional<std::string>> env = {}) {
    fs::create_directories(tools_);
    // The agent script sends SIGKILL to the process that launched it, so the wrap dies mid-run
    // with no chance to undo its change.
    write_file(tools_ + "/" + agent, "#!/bin/sh\nkill -KILL $PPID\n", 0755);
    fs::remove(record_);
    RunOptions options;
    options.env["PATH"] = tools_ + ":/usr/bin:/bin";
    // The proxy left running may keep the output pipes open. Without stop_when_ended, the read
    // would last until that proxy ended or the deadline passed.
    options.stop_when_ended = true;
    RunResult wrap = run({"wrap", agent, "--port", port_text()}, std::move(env), options);
    ASSERT_EQ(wrap.term_signal, SIGKILL) << wrap.err;
    // wait_child only gives a status for a child of this process that ends within 10 seconds. So
    // each recorded proxy must end by itself after the wrap dies.
    for (const auto& start : testing::record_starts(record_))
      ASSERT_TRUE(testing::wait_child(static_cast<pid_t>(start.at("pid").as_int64()), 10));
  }

  // The whole output of a successful unwrap: the title box, the agent's
  // lines, the port line and the closing line.
  std::string report(const std::string& agent, const std::string& agent_lines, const std::string& port_line) const {
    std::string upper;
    // Upper-cases ASCII letters only, so "opencode" becomes "OPENCODE" and other characters pass
    // through unchanged.
    for (char c : agent) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string named = agent;
    // Only the first letter is raised, so "opencode" is named "Opencode" in the closing line.
    named[0] = upper[0];
    return box(upper) + agent_lines + "\n" + port_line + "\n[OK] " + named +
           " is no longer durably wrapped by Tolvark.\n\n";
  }

  // Pads the upper-cased name to 19 columns so the right border lines up. "CODEX" (5 characters)
  // gets 14 spaces, and a name of 19 or more characters gets none.
  static std::string box(const std::string& upper) {
    return "\n  ╔═════════════════════════════════════════════════╗\n"
           "  ║         TOLVARK UNWRAP: " +
           upper + std::string(upper.size() < 19 ? 19 - upper.size() : 0, ' ') +
           " ║\n"
           "  ╚═════════════════════════════════════════════════╝\n\n";
  }

  // An unwrap of `agent` that finds no trace of a wrap in `config`, which
  // holds `content` and keeps it.
  void expect_nothing_to_undo(const std::string& agent, const std::string& config, const std::string& content) {
    RunResult run = unwrap(agent);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err,
              report(agent, "  Nothing to undo: " + config + " has no Tolvark wrap markers.\n", no_proxy_line()));
    // The file's bytes are also checked, so an unwrap with nothing to undo must not rewrite the
    // file.
    EXPECT_EQ(read_file(config), content);
  }

  static std::string removed_settings(const std::string& path) {
    return "  Removed Tolvark settings from " + path + "; other content preserved.\n";
  }

  // This line is expected whenever no fake proxy listens on port_.
  std::string no_proxy_line() const { return "  No local Tolvark proxy detected on port " + port_text() + ".\n"; }

  // The whole output of an unwrap that leaves something of the wrap: as
  // report(), with the closing line naming what is left.
  std::string report_left(const std::string& agent, const std::string& agent_lines, const std::string& left) const {
    // Built from report() and then cut: the tail removed is exactly the [OK] line that report()
    // appended, and a [WARN] line naming what is left takes its place.
    std::string whole = report(agent, agent_lines, no_proxy_line());
    std::string named = agent;
    // Raises the first letter by its offset from 'a', which matches report() for the lowercase
    // agent names the tests pass.
    named[0] = static_cast<char>(named[0] - 'a' + 'A');
    std::string ok = "[OK] " + named + " is no longer durably wrapped by Tolvark.\n\n";
    return whole.substr(0, whole.size() - ok.size()) + "[WARN] " + named + " is still wrapped by Tolvark: " + left +
           ".\n\n";
  }

  // Members are initialised in declaration order, so work_ and xdg_ must stay above rules_ and
  // vscode_settings_, which are built from them.
  std::string work_ = root_ / "project";
  std::string tools_ = root_ / "tools";
  std::string xdg_ = root_ / "xdg";
  std::string cursor_settings_ = home_ + "/.cursor/settings.json";
  std::string vscode_settings_ = xdg_ + "/Code/User/settings.json";
  std::string rules_ = work_ + "/.clinerules";
  std::string codex_config_ = home_ + "/.codex/config.toml";
  std::string opencode_config_ = home_ + "/.config/opencode/opencode.json";
};

TEST_F(UnwrapTest, CodexAfterAWrapThatDiedRestoresTheBackup) {
  // The CRLF ending and the comment line let the restore be checked byte for byte. The 0600 mode
  // check below shows the permissions come back too.
  const std::string before = "model = \"o3\"\r\n# mine\n";
  fs::create_directories(home_ + "/.codex");
  write_file(codex_config_, before, 0600);
  wrap_that_dies("codex");
  ASSERT_NE(read_file(codex_config_).find(kCodexStartMarker), std::string::npos);
  ASSERT_TRUE(exists(codex_config_ + ".tolvark-backup"));

  RunResult first = unwrap("codex");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err,
            report("codex", "  Restored prior " + codex_config_ + " from pre-wrap backup.\n", no_proxy_line()));
  EXPECT_EQ(read_file(codex_config_), before);
  EXPECT_EQ(fs::status(codex_config_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(exists(codex_config_ + ".tolvark-backup"));

  // A second unwrap right after the restore must find nothing left and must leave the file as it
  // is.
  expect_nothing_to_undo("codex", codex_config_, before);
}

TEST_F(UnwrapTest, EditsAfterAWrapThatDiedAreKept) {
  fs::create_directories(home_ + "/.codex");
  fs::create_directories(home_ + "/.config/opencode");
  write_file(codex_config_, "model = \"o3\"\n", 0600);
  write_file(opencode_config_, "{\"theme\": \"dark\"}", 0600);
  // Both wraps die, so each file keeps the wrap's addition and its .tolvark-backup.
  wrap_that_dies("codex");
  wrap_that_dies("opencode");
  // The user edits both files while the wrap's additions are still in them.
  write_file(codex_config_, read_file(codex_config_) + "[projects.\"/repo\"]\ntrust_level = \"trusted\"\n", 0600);
  std::string opencode = read_file(opencode_config_);
  // Six characters: "dark" with its quotes is replaced by "light" with its quotes.
  opencode.replace(opencode.find("\"dark\""), 6, "\"light\"");
  write_file(opencode_config_, opencode, 0600);

  struct Case {
    std::string agent, config, addition, after;
  };
  const std::vector<Case> cases = {
      {"codex", codex_config_, "block", "model = \"o3\"\n[projects.\"/repo\"]\ntrust_level = \"trusted\"\n"},
      {"opencode", opencode_config_, "provider", "{\"theme\": \"light\"}"},
  };
  for (const auto& c : cases) {
    RunResult run = unwrap(c.agent);
    EXPECT_EQ(run.exit_code, 0) << c.agent;
    EXPECT_EQ(run.err, report(c.agent,
                              "  Removed Tolvark " + c.addition + " from " + c.config +
                                  "; other content preserved.\n  Kept " + c.config + ".tolvark-backup: " + c.config +
                                  " changed since the wrap began, so only what the wrap added was taken out.\n",
                              no_proxy_line()))
        << c.agent;
    EXPECT_EQ(read_file(c.config), c.after) << c.agent;
    EXPECT_TRUE(exists(c.config + ".tolvark-backup")) << c.agent;
  }
}

TEST_F(UnwrapTest, CodexAfterAWrapThatDiedWithoutAFileRemovesIt) {
  // With no file before the wrap, there is no backup. A file that holds only the wrap's config is
  // then deleted outright.
  wrap_that_dies("codex");
  ASSERT_TRUE(exists(codex_config_));
  ASSERT_FALSE(exists(codex_config_ + ".tolvark-backup"));
  RunResult run = unwrap("codex");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, report("codex", "  Removed " + codex_config_ + " (contained only Tolvark-written config).\n",
                            no_proxy_line()));
  EXPECT_FALSE(exists(codex_config_));
}

TEST_F(UnwrapTest, CodexBlocksWithoutBackupAreStripped) {
  struct Case {
    std::string label;
    std::string text;
    std::string left;
  };
  const std::string start(kCodexStartMarker);
  // No backup exists in either case, so unwrap can only strip blocks. In the second case the
  // expected text equals the input: a start marker with no end marker takes nothing out, and the
  // CRLF line stays.
  const std::vector<Case> cases = {
      {"both blocks around user lines", codex_wrapped_config(std::string("model = \"o3\"\n# mine\n"), port_),
       "model = \"o3\"\n# mine\n"},
      {"start marker without end marker", "a = 1\r\n" + start + "\nmodel_provider = \"tolvark\"\n",
       "a = 1\r\n" + start + "\nmodel_provider = \"tolvark\"\n"},
  };
  fs::create_directories(home_ + "/.codex");
  for (const auto& c : cases) {
    write_file(codex_config_, c.text);
    RunResult run = unwrap("codex");
    EXPECT_EQ(run.exit_code, 0) << c.label;
    EXPECT_EQ(run.err, report("codex", "  Removed Tolvark block from " + codex_config_ + "; other content preserved.\n",
                              no_proxy_line()))
        << c.label;
    EXPECT_EQ(read_file(codex_config_), c.left) << c.label;
  }
}

TEST_F(UnwrapTest, CodexHomeIsNamedWhenThereIsNothingToUndo) {
  std::string codex_home = root_ / "codex-home";
  fs::create_directories(codex_home);
  // With CODEX_HOME set, the message names that folder's config.toml and hints at rerunning with
  // the same variable. No file is created there.
  RunResult run = unwrap("codex", {{"CODEX_HOME", codex_home}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, report("codex",
                            "  Nothing to undo: " + codex_home +
                                "/config.toml has no Tolvark wrap markers. If you wrapped Codex with CODEX_HOME, "
                                "rerun unwrap with the same environment variable.\n",
                            no_proxy_line()));
  EXPECT_FALSE(exists(codex_home + "/config.toml"));
}

TEST_F(UnwrapTest, FileErrorEndsTheCommandBeforeThePortIsLookedAt) {
  // A directory where the config file should be makes the read fail. The fake proxy is listening,
  // yet the expected output stops at the error with no port line, and the exit code is 1.
  fs::create_directories(codex_config_);
  start_fake();
  RunResult run = unwrap("codex");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, box("CODEX") + "Error: Failed to read " + codex_config_ +
                         "\n\nCaused by:\n    Is a directory (os error 21)\n");
}

TEST_F(UnwrapTest, OpenCodeAfterAWrapThatDied) {
  const std::string before = "{\n\t\"theme\": \"dark\",\n\t\"provider\": {\"mine\": {\"npm\": \"x\"}}\n}\n";
  fs::create_directories(home_ + "/.config/opencode");
  write_file(opencode_config_, before);
  wrap_that_dies("opencode");
  ASSERT_NE(read_file(opencode_config_).find(kOpenCodeProviderName), std::string::npos);
  RunResult restored = unwrap("opencode");
  EXPECT_EQ(restored.exit_code, 0);
  EXPECT_EQ(restored.err,
            report("opencode", "  Restored prior " + opencode_config_ + " from pre-wrap backup.\n", no_proxy_line()));
  EXPECT_EQ(read_file(opencode_config_), before);
  EXPECT_FALSE(exists(opencode_config_ + ".tolvark-backup"));

  // After the restore, the file is removed so that the next dying wrap creates it. unwrap must
  // then delete it.
  fs::remove(opencode_config_);
  wrap_that_dies("opencode");
  ASSERT_TRUE(exists(opencode_config_));
  RunResult removed = unwrap("opencode");
  EXPECT_EQ(removed.err,
            report("opencode", "  Removed " + opencode_config_ + " (contained only Tolvark-written config).\n",
                   no_proxy_line()));
  EXPECT_FALSE(exists(opencode_config_));
}

TEST_F(UnwrapTest, OpenCodeProviderWithoutBackup) {
  fs::create_directories(home_ + "/.config/opencode");
  // No backup exists here. The user's "mine" provider must survive while the tolvark entry goes.
  write_file(opencode_config_,
             R"({"theme": "dark", "provider": {"mine": {"npm": "x"}, "tolvark": {"name": "Tolvark Proxy"}}})");
  RunResult cleaned = unwrap("opencode");
  EXPECT_EQ(cleaned.exit_code, 0);
  EXPECT_EQ(cleaned.err,
            report("opencode", "  Removed Tolvark provider from " + opencode_config_ + "; other content preserved.\n",
                   no_proxy_line()));
  EXPECT_EQ(read_file(opencode_config_), R"({"theme": "dark", "provider": {"mine": {"npm": "x"}}})");

  // Comments and trailing commas are read as OpenCode reads them.
  write_file(opencode_config_, "{\"provider\": {\"tolvark\": {\"name\": \"Tolvark Proxy\"},}, // mine\n\"k\": 1,}");
  cleaned = unwrap("opencode");
  EXPECT_EQ(cleaned.err,
            report("opencode", "  Removed Tolvark provider from " + opencode_config_ + "; other content preserved.\n",
                   no_proxy_line()));
  // The tolvark provider member and its comma go. The comment and the trailing comma after "k"
  // stay as written.
  EXPECT_EQ(read_file(opencode_config_), "{ // mine\n\"k\": 1,}");

  // Text that is not valid JSON counts as holding no wrap and is left unchanged.
  const std::string not_json = "{\"name\": \"Tolvark Proxy\" \"k\": 1}";
  write_file(opencode_config_, not_json);
  expect_nothing_to_undo("opencode", opencode_config_, not_json);
}

TEST_F(UnwrapTest, AgentsWithoutFilesToRepair) {
  struct Case {
    std::string agent;
    std::string lines;
  };
  // These agents have no file that unwrap repairs. It prints their fixed lines, nothing on
  // standard output, and exits with 0.
  const std::vector<Case> cases = {
      {"claude",
       "  Claude Code uses runtime-only env vars (ANTHROPIC_BASE_URL).\n  No persistent state to clean up.\n"},
      {"aider",
       "  Aider uses runtime-only env vars (OPENAI_API_BASE, ANTHROPIC_BASE_URL).\n"
       "  No persistent state to clean up.\n"},
      {"cursor",
       "  Cursor uses manual settings configuration.\n"
       "  To finish unwrapping, revert the base URLs in Cursor Settings:\n"
       "    Settings > Models > OpenAI API Key > Override OpenAI Base URL > clear it\n"},
      {"cline",
       "  Cline uses manual settings configuration.\n"
       "  To finish unwrapping, revert the base URLs in Cline's VS Code settings:\n"
       "    Settings > Cline > API Provider > clear the base URLs\n"},
  };
  for (const auto& c : cases) {
    RunResult run = unwrap(c.agent);
    EXPECT_EQ(run.exit_code, 0) << c.agent;
    EXPECT_EQ(run.out, "") << c.agent;
    EXPECT_EQ(run.err, report(c.agent, c.lines, no_proxy_line())) << c.agent;
  }
}

TEST_F(UnwrapTest, EditorSettingsBackupsAreNamed) {
  std::string cursor_backup = home_ + "/.cursor/settings.json.tolvark-backup";
  fs::create_directories(home_ + "/.cursor");
  write_file(cursor_backup, "{}");
  RunResult cursor = unwrap("cursor");
  // The searched text spans the end of the steps and the start of the port line, which pins where
  // the backup line appears.
  EXPECT_NE(cursor.err.find("clear it\n  The settings from before the first wrap are kept in " + cursor_backup +
                            ".\n\n  No local"),
            std::string::npos)
      << cursor.err;

  std::string config_home = root_ / "xdg";
  std::string vscode_backup = config_home + "/Code/User/settings.json.tolvark-backup";
  fs::create_directories(config_home + "/Code/User");
  write_file(vscode_backup, "{}");
  RunResult cline = unwrap("cline", {{"XDG_CONFIG_HOME", config_home}});
  EXPECT_NE(cline.err.find("clear the base URLs\n  The settings from before the first wrap are kept in " +
                           vscode_backup + ".\n\n  No local"),
            std::string::npos)
      << cline.err;
  // The backup is only named in the output. Its bytes stay as written.
  EXPECT_EQ(read_file(vscode_backup), "{}");
}

// The manual steps that unwrap prints for Cursor and Cline, used where the expected text is put
// together by hand.
const std::string kCursorSteps =
    "  Cursor uses manual settings configuration.\n"
    "  To finish unwrapping, revert the base URLs in Cursor Settings:\n"
    "    Settings > Models > OpenAI API Key > Override OpenAI Base URL > clear it\n";
const std::string kClineSteps =
    "  Cline uses manual settings configuration.\n"
    "  To finish unwrapping, revert the base URLs in Cline's VS Code settings:\n"
    "    Settings > Cline > API Provider > clear the base URLs\n";

TEST_F(UnwrapTest, CursorSettingsPutBackAfterAWrap) {
  const std::string before =
      "{\n    \"editor.fontSize\": 14,\n"
      "    \"cursor.general.overrideOpenAIBaseURL\": \"https://api.example.com/v1\"\n}\n";
  fs::create_directories(home_ + "/.cursor");
  write_file(cursor_settings_, before, 0600);
  wrap_editor("cursor");
  // The wrap must have changed the file. unwrap then brings it back byte for byte with its 0600
  // mode and leaves no backup.
  ASSERT_NE(read_file(cursor_settings_), before);

  RunResult run = unwrap("cursor");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, report("cursor", removed_settings(cursor_settings_), no_proxy_line()));
  EXPECT_EQ(read_file(cursor_settings_), before);
  EXPECT_EQ(fs::status(cursor_settings_).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(exists(cursor_settings_ + ".tolvark-backup"));
}

TEST_F(UnwrapTest, LinkedSettingsStayALinkThroughWrapAndUnwrap) {
  const std::string before = "{\"editor.fontSize\": 14}";
  const std::string target = root_ / "dotfiles/cursor-settings.json";
  fs::create_directories(root_ / "dotfiles");
  fs::create_directories(home_ + "/.cursor");
  write_file(target, before, 0600);
  // The settings path is a symbolic link into a dotfiles folder. The wrap writes through it to the
  // target, and unwrap restores the target while the link itself stays.
  fs::create_symlink(target, cursor_settings_);
  wrap_editor("cursor");
  ASSERT_TRUE(fs::is_symlink(cursor_settings_));
  ASSERT_NE(read_file(target).find("http://127.0.0.1:" + port_text() + "/v1"), std::string::npos);

  RunResult run = unwrap("cursor");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, report("cursor", removed_settings(cursor_settings_), no_proxy_line()));
  EXPECT_TRUE(fs::is_symlink(cursor_settings_));
  EXPECT_EQ(read_file(target), before);
  EXPECT_FALSE(exists(cursor_settings_ + ".tolvark-backup"));
}

// Settings the wrap cannot write are refused, left as they were, and never
// called configured.
TEST_F(UnwrapTest, ReadOnlySettingsAreRefusedNotReplaced) {
  const std::string before = "{\"editor.fontSize\": 14}";
  fs::create_directories(home_ + "/.cursor");
  fs::create_directories(xdg_ + "/Code/User");
  fs::create_directories(tools_);
  for (const char* tool : {"cursor", "code"}) write_file(tools_ + "/" + tool, "#!/bin/sh\nexit 0\n", 0755);
  // Each editor in turn gets its settings file with mode 0444 before a wrap runs.
  for (const std::string agent : {"cursor", "cline"}) {
    const std::string settings = agent == "cursor" ? cursor_settings_ : vscode_settings_;
    write_file(settings, before, 0444);
    RunOptions options;
    options.env["PATH"] = tools_ + ":/usr/bin:/bin";
    options.interrupt_when_err_has = "Press Ctrl+C to stop the proxy.\n\n";
    RunResult wrap = run({"wrap", agent, "--port", port_text()}, {{"XDG_CONFIG_HOME", xdg_}}, options);
    EXPECT_EQ(wrap.exit_code, 0) << wrap.err;
    // The wrap still succeeds and launches the editor. It must report the refused write, claim no
    // injection, and leave the bytes and mode as they were with no backup.
    EXPECT_NE(wrap.err.find("  [WARN] Settings injection failed: Failed to write " + settings + ": " + settings +
                            " has no write permission for its owner\n"),
              std::string::npos)
        << wrap.err;
    EXPECT_EQ(wrap.err.find("Proxy settings injected"), std::string::npos) << wrap.err;
    EXPECT_EQ(wrap.err.find("settings have been configured"), std::string::npos) << wrap.err;
    EXPECT_NE(wrap.err.find("Launched"), std::string::npos) << wrap.err;
    EXPECT_EQ(read_file(settings), before);
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms(0444));
    EXPECT_FALSE(exists(settings + ".tolvark-backup"));
    // The next agent's wrap runs on a fresh port.
    port_ = testing::free_port();
  }
}

TEST_F(UnwrapTest, ClineSettingsAndRulesPutBackAfterAWrap) {
  const std::string before = "{\n\t\"cline.apiProvider\": \"openai\",\n\t\"files.eol\": \"\\n\"\n}";
  const std::string rules = "Use tabs.\n# mine\n";
  fs::create_directories(xdg_ + "/Code/User");
  // Settings with mode 0640 and the user's .clinerules with mode 0600 must both come back exactly,
  // modes included.
  write_file(vscode_settings_, before, 0640);
  fs::create_directories(work_);
  write_file(rules_, rules, 0600);
  wrap_editor("cline");
  ASSERT_NE(read_file(rules_), rules);

  RunResult run = unwrap("cline", {{"XDG_CONFIG_HOME", xdg_}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, report("cline",
                            removed_settings(vscode_settings_) + "  Removed the pqv instructions from " + rules_ +
                                "; other content preserved.\n",
                            no_proxy_line()));
  EXPECT_EQ(read_file(vscode_settings_), before);
  EXPECT_EQ(fs::status(vscode_settings_).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(exists(vscode_settings_ + ".tolvark-backup"));
  EXPECT_EQ(read_file(rules_), rules);
  EXPECT_EQ(fs::status(rules_).permissions() & fs::perms::all, fs::perms(0600));

  // A rules file that the wrap created goes again.
  fs::remove(rules_);
  wrap_editor("cline");
  // With no .clinerules before the wrap, the wrap creates one. unwrap must delete it.
  ASSERT_TRUE(exists(rules_));
  run = unwrap("cline", {{"XDG_CONFIG_HOME", xdg_}});
  EXPECT_NE(run.err.find("  Removed " + rules_ + " (contained only the pqv instructions).\n"), std::string::npos)
      << run.err;
  EXPECT_FALSE(exists(rules_));
}

// A plain-JSON settings file keeps every line while wrapped; what the user
// or the editor changes meanwhile survives the unwrap, the wrap's keys go.
// A .clinerules that links into a dotfiles folder stays that link, and its
// target gets back exactly its bytes (here none).
TEST_F(UnwrapTest, LinkedRulesStayALinkAndTheirTargetGetsItsBytesBack) {
  const std::string target = root_ / "dotfiles/clinerules";
  fs::create_directories(root_ / "dotfiles");
  fs::create_directories(work_);
  // An empty target makes the check exact: after unwrap it must be empty again, with no leftover
  // of the block.
  write_file(target, "", 0640);
  fs::create_symlink(target, rules_);
  wrap_editor("cline");
  ASSERT_TRUE(fs::is_symlink(rules_));
  ASSERT_NE(read_file(target).find(kPqvStartMarker), std::string::npos);
  RunResult run = unwrap("cline", {{"XDG_CONFIG_HOME", xdg_}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("  Removed the pqv instructions from " + rules_ + "; other content preserved.\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::is_symlink(rules_));
  EXPECT_EQ(fs::read_symlink(rules_), target);
  EXPECT_EQ(read_file(target), "");
}

TEST_F(UnwrapTest, SettingsEditedWhileWrappedKeepTheEditsAndLoseTheKeys) {
  const std::string before = "{\n    \"editor.fontSize\": 14,\n    \"n\": 123456789012345678901234567890\n}\n";
  fs::create_directories(home_ + "/.cursor");
  write_file(cursor_settings_, before);
  wrap_editor("cursor");
  std::string wrapped = read_file(cursor_settings_);
  std::size_t from = 0;
  // Checks that every line of the original, newline included, still appears in the wrapped file.
  // For example, the first line checked is "{\n".
  for (std::size_t end; (end = before.find('\n', from)) != std::string::npos; from = end + 1) {
    EXPECT_NE(wrapped.find(before.substr(from, end + 1 - from)), std::string::npos) << wrapped;
  }
  // The editor changes a setting and adds one after the last member.
  std::string edited = wrapped;
  edited.replace(edited.find("14"), 2, "15");
  // Replaces the end of the 30-digit number line so that a comma and a new member follow it, as an
  // editor adding a setting would.
  edited.replace(edited.find("7890\n}"), 6, "7890,\n    \"added\": true\n}");
  write_file(cursor_settings_, edited);
  RunResult cursor = unwrap("cursor");
  EXPECT_EQ(cursor.exit_code, 0);
  EXPECT_EQ(cursor.err, report("cursor", removed_settings(cursor_settings_), no_proxy_line()));
  // The 30-digit number is too large for a 64-bit integer, and it must still come back exactly as
  // written.
  EXPECT_EQ(read_file(cursor_settings_),
            "{\n    \"editor.fontSize\": 15,\n    \"n\": 123456789012345678901234567890,\n    \"added\": true\n}\n");

  // Cline: a rules block whose end marker is gone stays, and says so.
  fs::create_directories(xdg_ + "/Code/User");
  write_file(vscode_settings_, before);
  wrap_editor("cline");
  std::string rules = read_file(rules_);
  // Erases from the end marker to the end of the text, leaving the start marker and the block's
  // body.
  rules.erase(rules.find(kPqvEndMarker));
  write_file(rules_, rules);
  RunResult cline = unwrap("cline", {{"XDG_CONFIG_HOME", xdg_}});
  EXPECT_EQ(cline.exit_code, 0);
  // The settings are still cleaned, but the closing line becomes a warning that names the rules
  // file, which is left byte for byte.
  EXPECT_EQ(cline.err, report_left("cline",
                                   removed_settings(vscode_settings_) +
                                       "  You may also want to remove the pqv instructions from .clinerules.\n",
                                   rules_ + " still holds the pqv instructions"));
  EXPECT_EQ(read_file(vscode_settings_), before);
  EXPECT_EQ(read_file(rules_), rules);
}

// A file wrapped by an earlier kind of wrap, which rewrote it whole and kept
// a backup: put back while it is as that wrap left it, else the keys left
// are named with the steps to clear them.
TEST_F(UnwrapTest, SettingsOfAnEarlierKindOfWrap) {
  const std::string before = "{\"editor.fontSize\": 14}";
  const std::string backup = cursor_settings_ + ".tolvark-backup";
  // The same earlier wrap is tested in three states: unchanged, edited by the user, and with its
  // keys cleared by hand.
  const std::string port = port_text();
  const std::string wrapped = "{\n  \"cursor.general.overrideAnthropicBaseURL\": \"http://127.0.0.1:" + port +
                              "\",\n  \"cursor.general.overrideOpenAIBaseURL\": \"http://127.0.0.1:" + port +
                              "/v1\",\n  \"editor.fontSize\": 14\n}";
  fs::create_directories(home_ + "/.cursor");
  write_file(cursor_settings_, wrapped);
  write_file(backup, before);
  RunResult restored = unwrap("cursor");
  EXPECT_EQ(restored.err,
            report("cursor", "  Restored prior " + cursor_settings_ + " from pre-wrap backup.\n", no_proxy_line()));
  EXPECT_EQ(read_file(cursor_settings_), before);
  EXPECT_FALSE(exists(backup));

  // After a user edit, the file no longer matches what that wrap wrote. So the file and its backup
  // both stay, and the keys still set are named.
  std::string changed = wrapped;
  changed.replace(changed.find("14"), 2, "15");
  write_file(cursor_settings_, changed);
  write_file(backup, before);
  RunResult left = unwrap("cursor");
  EXPECT_EQ(left.exit_code, 0);
  EXPECT_EQ(
      left.err,
      report_left("cursor", kCursorSteps + "  The settings from before the first wrap are kept in " + backup + ".\n",
                  cursor_settings_ + " still sets cursor.general.overrideOpenAIBaseURL, "
                                     "cursor.general.overrideAnthropicBaseURL"));
  EXPECT_EQ(read_file(cursor_settings_), changed);
  EXPECT_EQ(read_file(backup), before);

  // Once the user has cleared the keys by hand nothing of the wrap is left.
  write_file(cursor_settings_, before);
  // The steps and the backup line still print, because the backup file is still there.
  RunResult cleared = unwrap("cursor");
  EXPECT_EQ(cleared.err,
            report("cursor", kCursorSteps + "  The settings from before the first wrap are kept in " + backup + ".\n",
                   no_proxy_line()));
}

TEST_F(UnwrapTest, UnsupportedAgentAfterTheBox) {
  // Agent names are matched case-sensitively. "Claude" is rejected after the title box, with exit
  // code 1.
  RunResult run = unwrap("Claude");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(
      run.err,
      box("CLAUDE") + "Error: Unsupported agent: Claude. Supported: claude, codex, aider, cursor, opencode, cline\n");
}

TEST_F(UnwrapTest, ListenersThatNameNoProcessAreLeftRunning) {
  const std::string warning =
      "  [WARN] Warning: port " + port_text() + " is in use, but it did not look like Tolvark; left it running.\n";
  // The system's own proxy names no process in its /health reply.
  start_fake({{"FAKE_PROXY_HEALTH", R"({"service":"tolvark-proxy","status":"ok","uptime_seconds":1})"}});
  RunResult run = unwrap("claude");
  EXPECT_EQ(run.exit_code, 0);
  // Only the tail of the output is compared. The fake must still answer /health, and its record
  // must hold no interrupted event.
  EXPECT_TRUE(run.err.ends_with("\n" + warning + "\n[OK] Claude is no longer durably wrapped by Tolvark.\n\n"))
      << run.err;
  EXPECT_TRUE(health_answers());
  for (const auto& line : read_record(record_)) EXPECT_NE(line.at("event"), "interrupted");
}

TEST_F(UnwrapTest, ListenerThatNamesItselfIsStopped) {
  // The stop is shown three ways: the report's port line, the fake's clean exit with 0, and its
  // record ending with an interrupted event.
  std::uint32_t fake = start_fake({{"FAKE_PROXY_HEALTH", R"({"config":{"pid":{pid}},"status":"ok"})"}});
  RunResult run = unwrap("aider");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, report("aider",
                            "  Aider uses runtime-only env vars (OPENAI_API_BASE, ANTHROPIC_BASE_URL).\n"
                            "  No persistent state to clean up.\n",
                            "  Stopped local Tolvark proxy on port " + port_text() + ".\n"));
  auto status = testing::wait_child(static_cast<pid_t>(fake));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(read_record(record_).back().at("event"), "interrupted");
}

// A /health reply names a process other than the tolvark-proxy of this user
// that holds the port (a stranger answering on the port, or a reused PID,
// or a proxy of ours on another port): nothing is signalled.
TEST_F(UnwrapTest, ListenerNamingAnotherProcessIsLeftAlone) {
  const std::uint32_t proxy_elsewhere = start_fake_elsewhere();
  // Two named processes are tried in turn: a sleeper, and a fake proxy listening elsewhere. Each
  // time, a new listener on port_ names that process in its /health reply.
  for (std::uint32_t named : {start_sleeper(), proxy_elsewhere}) {
    ASSERT_NE(named, 0u);
    const std::uint32_t listener =
        start_fake({{"FAKE_PROXY_HEALTH", "{\"config\":{\"pid\":" + std::to_string(named) + "}}"}});
    RunResult run = unwrap("claude");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.ends_with("\n  [WARN] Warning: port " + port_text() + " names PID " + std::to_string(named) +
                                  ", which is not a tolvark-proxy of this user listening there; left it running.\n\n"
                                  "[OK] Claude is no longer durably wrapped by Tolvark.\n\n"))
        << run.err;
    // With 0 seconds, wait_child returns nullopt for a child that is still running. When the
    // process is a child of this one, it is also killed and collected on the way.
    EXPECT_FALSE(testing::wait_child(static_cast<pid_t>(named), 0));  // still running
    EXPECT_TRUE(health_answers());
    // The listener is killed and collected, so the next pass starts with none left on port_.
    ASSERT_EQ(kill(static_cast<pid_t>(listener), SIGKILL), 0);
    ASSERT_TRUE(testing::wait_child(static_cast<pid_t>(listener)));
  }
  // No fake started in this test may have recorded an interrupt.
  for (const auto& line : read_record(record_)) EXPECT_NE(line.at("event"), "interrupted");
}

}  // namespace
}  // namespace tolvark::cli
