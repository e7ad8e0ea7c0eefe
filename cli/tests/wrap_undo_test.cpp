// End-to-end runs of `tolvark wrap codex` and `wrap opencode` whose fake
// agent changes its configuration file while it runs, or that meet a stale
// or linked backup, or an opencode.json with comments or one that does not
// parse: the user's file keeps every change but the wrap's own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/opencode_entry.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "program_fixture.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::RunOptions;
using testing::RunResult;
using testing::write_file;

// Copies the file it is told to show into $FAKE_AGENT_SAW, then runs the
// shell command in $FAKE_AGENT_EDIT, as an agent that edits its own
// configuration while it runs.
const std::string kEditingAgent = R"(#!/bin/sh
if [ -n "$FAKE_AGENT_SHOW" ]; then cat "$FAKE_AGENT_SHOW" > "$FAKE_AGENT_SAW"; fi
eval "$FAKE_AGENT_EDIT"
)";

// Gives each agent a fake executable and a home directory of its own under root_, and runs the
// wrap with its environment pointed at them.
class WrapUndoTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    fs::create_directories(agents_);
    fs::create_directories(codex_);
    fs::create_directories(opencode_);
    // Both agents get the same script; mode 0755 lets it run, and wrap() finds it through PATH.
    for (const char* agent : {"codex", "opencode"}) write_file(agents_ + "/" + agent, kEditingAgent, 0755);
  }

  RunResult wrap(const std::string& agent, const std::string& edit) {
    RunOptions options;
    // agents_ comes before /usr/bin and /bin, so the fake codex or opencode is found first, while
    // sh, cat, sed, printf and chmod still resolve.
    options.env["PATH"] = agents_ + ":/usr/bin:/bin";
    options.env["CODEX_HOME"] = codex_;
    options.env["OPENCODE_HOME"] = opencode_;
    // The agent copies the file as the wrap left it into saw_, so tests can check what it saw;
    // edit commands name the file as $FAKE_AGENT_SHOW.
    options.env["FAKE_AGENT_SHOW"] = config(agent);
    options.env["FAKE_AGENT_SAW"] = saw_;
    options.env["FAKE_AGENT_EDIT"] = edit;
    return tolvark({"wrap", agent, "--port", port_text()}, options);
  }

  // Any name other than "codex" maps to opencode.json.
  std::string config(const std::string& agent) const {
    return agent == "codex" ? codex_ + "/config.toml" : opencode_ + "/opencode.json";
  }

  // This is the exact note expected when the file changed during the run and the backup was kept.
  std::string kept_line(const std::string& agent) const {
    return "  Kept " + config(agent) + ".tolvark-backup: " + config(agent) +
           " changed since the wrap began, so only what the wrap added was taken out.\n";
  }

  // These paths are built from root_ while the members are constructed, and converted from
  // fs::path to std::string.
  std::string agents_ = root_ / "agents";
  std::string codex_ = root_ / "codex-home";
  std::string opencode_ = root_ / "opencode-home";
  std::string saw_ = root_ / "saw";
  // A linked backup points at this file, and tests check that it is never written through the
  // link.
  std::string notes_ = root_ / "notes.txt";
};

// Each case runs on a fresh port and with any backup from the case before removed, so only a
// leftover_backup the case sets up is present.
TEST_F(WrapUndoTest, ChangesMadeDuringTheWrapSurviveItsEnd) {
  const std::string toml = "model = \"o3\"\n";
  const std::string opencode = "{\"provider\": {\"mine\": {\"npm\": \"x\"}}, \"theme\": \"dark\"}\n";
  // before is the file as written ahead of the wrap, after is the file expected at the end, and
  // backup_kept says whether the backup still exists.
  struct Case {
    std::string label;
    std::string agent;
    std::string before;
    std::optional<std::string> leftover_backup;  // "link": a link to notes_
    std::string edit;
    std::string after;
    bool backup_kept;
    std::string note;  // the line the wrap prints about the backup
  };
  // This note is expected only when the backup is a symbolic link, which the codex case sets up.
  const std::string left_alone = "  Left " + config("codex") +
                                 ".tolvark-backup alone (it is a symbolic link); only what the wrap added was taken "
                                 "out of " +
                                 config("codex") + ".\n";
  // The file has line and block comments, trailing commas and an integer too large for 64 bits;
  // the expected result keeps all of them byte for byte.
  const std::string jsonc =
      "{\n  // mine\n  \"theme\": \"dark\", /* for now */\n  \"n\": 123456789012345678901234567890,\n"
      "  \"provider\": {\"mine\": {\"npm\": \"x\",},},\n}\n";
  std::string jsonc_edited = jsonc;
  // This makes the same two changes as the case's sed command: "// mine" is 7 characters and
  // "\"dark\"" is 6, so each replace swaps exactly that token.
  jsonc_edited.replace(jsonc_edited.find("// mine"), 7, "// mine, edited");
  jsonc_edited.replace(jsonc_edited.find("\"dark\""), 6, "\"light\"");
  // In the stale case, the backup (with CRLF) differs from the file; the file must come out
  // unchanged and the backup keep its old text. No-change cases expect no backup and an empty
  // note.
  const std::vector<Case> cases = {
      {"codex, no change", "codex", toml, std::nullopt, "", toml, false, ""},
      {"codex, a project trusted", "codex", toml, std::nullopt,
       "printf '[projects.\"/home/me/repo\"]\\ntrust_level = \"trusted\"\\n' >> \"$FAKE_AGENT_SHOW\"",
       "model = \"o3\"\n[projects.\"/home/me/repo\"]\ntrust_level = \"trusted\"\n", true, kept_line("codex")},
      {"codex, a stale backup", "codex", "changed = \"later\"\n", "model = \"gpt-4\"\r\n", "", "changed = \"later\"\n",
       true, kept_line("codex")},
      {"codex, a linked backup", "codex", toml, "link", "", toml, true, left_alone},
      {"opencode, no change", "opencode", opencode, std::nullopt, "", opencode, false, ""},
      {"opencode, the theme changed", "opencode", opencode, std::nullopt,
       "sed -i 's/\"dark\"/\"light\"/' \"$FAKE_AGENT_SHOW\"",
       "{\"provider\": {\"mine\": {\"npm\": \"x\"}}, \"theme\": \"light\"}\n", true, kept_line("opencode")},
      {"opencode, a comment and a value edited", "opencode", jsonc, std::nullopt,
       "sed -i 's|// mine|// mine, edited|; s/\"dark\"/\"light\"/' \"$FAKE_AGENT_SHOW\"", jsonc_edited, true,
       kept_line("opencode")},
  };
  for (const auto& c : cases) {
    port_ = testing::free_port();
    const std::string path = config(c.agent);
    const std::string backup = path + ".tolvark-backup";
    // A backup kept by the case before would otherwise count as this case's leftover.
    fs::remove(backup);
    write_file(notes_, "my notes\n", 0600);
    write_file(path, c.before, 0640);
    // An optional compares equal to "link" only when it holds that string, and nullopt compares
    // unequal.
    if (c.leftover_backup == "link") {
      fs::create_symlink(notes_, backup);
    } else if (c.leftover_backup) {
      write_file(backup, *c.leftover_backup, 0600);
    }
    RunResult run = wrap(c.agent, c.edit);
    ASSERT_EQ(run.exit_code, 0) << c.label << "\n" << run.err;
    EXPECT_NE(read_file(saw_).find("127.0.0.1:" + port_text()), std::string::npos) << c.label << ": wrapped";

    EXPECT_EQ(read_file(path), c.after) << c.label;
    // symlink_status counts a link as present without following it to notes_.
    EXPECT_EQ(fs::symlink_status(backup).type() != fs::file_type::not_found, c.backup_kept) << c.label;
    if (c.leftover_backup == "link") {
      EXPECT_TRUE(fs::is_symlink(backup)) << c.label;
    } else if (c.backup_kept) {
      // A kept backup holds the leftover text if there was one; otherwise it holds the file as it
      // was before the wrap.
      EXPECT_EQ(read_file(backup), c.leftover_backup.value_or(c.before)) << c.label;
    }
    // Unchanged notes show the wrap never wrote through the linked backup.
    EXPECT_EQ(read_file(notes_), "my notes\n") << c.label;
    // An empty note requires the success line to be the last output.
    EXPECT_TRUE(run.err.ends_with(" finished successfully.\n" + c.note)) << c.label << "\n" << run.err;
  }
}

// The agent must see the user's provider, with its trailing comma gone after parsing, along with
// the mcp block and the added tolvark provider. Afterwards the file must be byte for byte as
// written, and no backup may remain.
TEST_F(WrapUndoTest, OpenCodeFileWithCommentsKeepsItsProviders) {
  const std::string path = config("opencode");
  const std::string commented =
      "{\n  // mine\n  \"provider\": {\"mine\": {\"npm\": \"x\",},},\n  \"mcp\": {\"docs\": {\"type\": "
      "\"local\"}},\n}\n";
  write_file(path, commented, 0640);
  RunResult run = wrap("opencode", "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto seen = opencode_config_value(read_file(saw_)).value().as_object();
  EXPECT_EQ(json::to_compact(seen.at("provider").at("mine")), R"({"npm":"x"})");
  EXPECT_TRUE(seen.at("provider").as_object().contains("tolvark"));
  EXPECT_EQ(json::to_compact(seen.at("mcp")), R"({"docs":{"type":"local"}})");
  EXPECT_EQ(read_file(path), commented);
  EXPECT_FALSE(exists(path + ".tolvark-backup"));
}

// A file the wrap cannot add its provider to ends the wrap before the proxy
// or the agent starts, with the file as it was and no backup.
TEST_F(WrapUndoTest, OpenCodeFileTheWrapCannotEditEndsTheWrapUntouched) {
  const std::string path = config("opencode");
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\n  \"theme\": \"dark\"\n  \"provider\": {}\n}\n",
       path + " is not valid JSON, even with comments and trailing commas; left it unchanged\n\n"
              "Caused by:\n    syntax error at line 3, column 3\n"},
      {"{\n  // my own gateway\n  \"provider\": {\"tolvark\": {\"npm\": \"@me/gateway\"}},\n}\n",
       path + " already has a provider named \"tolvark\" (rename it, or run `tolvark unwrap opencode` when an "
              "earlier wrap left it); left it unchanged\n"},
  };
  for (const auto& c : cases) {
    // Both are cleared, so an empty record and a missing saw_ afterwards show that neither the
    // proxy nor the agent started.
    fs::remove(saw_);
    fs::remove(record_);
    write_file(path, c.text, 0640);
    RunResult run = wrap("opencode", "");
    EXPECT_EQ(run.exit_code, 1);
    // The whole error output is pinned: the wrapping line, then the error, and nothing else.
    EXPECT_EQ(run.err, "  Wrapping OpenCode via Tolvark proxy on port " + port_text() + "...\nError: " + c.error);
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_FALSE(exists(path + ".tolvark-backup"));
    EXPECT_FALSE(exists(saw_)) << "the agent was started";
    EXPECT_TRUE(testing::read_record(record_).empty()) << "the proxy was started";
  }
}

// A config.toml that already defines what the wrap's blocks define ends the
// wrap before the proxy or the agent starts, with the file as it was.
TEST_F(WrapUndoTest, CodexFileThatDefinesTheProviderEndsTheWrapUntouched) {
  // A table header and an inline table both define model_providers.tolvark.
  const std::string path = config("codex");
  const std::vector<std::string> files = {
      "[model_providers.tolvark]\nname = \"mine\"\n",
      "model_providers = { tolvark = { name = \"mine\" } }\n",
  };
  for (const auto& text : files) {
    fs::remove(saw_);
    fs::remove(record_);
    write_file(path, text, 0640);
    RunResult run = wrap("codex", "");
    EXPECT_EQ(run.exit_code, 1);
    // Only the prefix and suffix are checked, so the reason given in between can vary.
    EXPECT_TRUE(run.err.starts_with("  Wrapping Codex CLI via Tolvark proxy on port " + port_text() +
                                    "...\nError: " + path + " "))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("; left it unchanged\n")) << run.err;
    EXPECT_EQ(read_file(path), text);
    EXPECT_FALSE(exists(path + ".tolvark-backup"));
    EXPECT_FALSE(exists(saw_)) << "the agent was started";
    EXPECT_TRUE(testing::read_record(record_).empty()) << "the proxy was started";
  }
}

// An undo that fails when the agent ends (here the agent made its file
// read-only; a full disk fails the same way) ends the wrap with exit status
// 1 and names the command that finishes it, which then does.
TEST_F(WrapUndoTest, FailedUndoEndsTheWrapWithAnErrorThatNamesUnwrap) {
  // The agent makes its file read-only (0444), so the undo at exit cannot write it. The wrap must
  // exit 1, leave its addition and the backup in place, and a later unwrap must then finish the
  // job.
  for (const std::string agent : {"codex", "opencode"}) {
    port_ = testing::free_port();
    const std::string path = config(agent);
    const std::string before = agent == "codex" ? "model = \"o3\"\n" : "{\"theme\": \"dark\"}\n";
    write_file(path, before, 0640);
    RunResult run = wrap(agent, "chmod 0444 \"$FAKE_AGENT_SHOW\"");
    EXPECT_EQ(run.exit_code, 1) << agent;
    EXPECT_TRUE(run.err.ends_with("Error: Failed to restore " + path + " from backup; `tolvark unwrap " + agent +
                                  "` finishes putting it back\n\nCaused by:\n    " + path +
                                  " has no write permission for its owner\n"))
        << run.err;
    EXPECT_NE(read_file(path), before) << agent;
    EXPECT_TRUE(exists(path + ".tolvark-backup")) << agent;

    // Write permission is restored so that the unwrap can put the file back.
    fs::permissions(path, fs::perms(0640));
    // Only the two home variables are set, and the unwrap is given the same port as the wrap.
    RunOptions options;
    options.env["CODEX_HOME"] = codex_;
    options.env["OPENCODE_HOME"] = opencode_;
    RunResult unwrap = tolvark({"unwrap", agent, "--port", port_text()}, options);
    EXPECT_EQ(unwrap.exit_code, 0) << unwrap.err;
    // After the unwrap, the file matches its text from before the wrap and the backup is gone.
    EXPECT_EQ(read_file(path), before) << agent;
    EXPECT_FALSE(exists(path + ".tolvark-backup")) << agent;
  }
}

}  // namespace
}  // namespace tolvark::cli
