// Agent files other than Codex's and OpenCode's: the file reading and
// one-time backups every wrap uses, the editor settings of Cursor and Cline,
// and the pqv block in .clinerules.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_config.h"
#include "agents/clinerules.h"
#include "agents/editor_settings.h"
#include "agents/jsonc_text.h"
#include "agents/proxy_urls.h"
#include "base/json/writer.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "file_facts.h"
#include "system/file_io.h"
#include "system/user_dirs.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using tolvark::testing::mode_of;
using tolvark::testing::names_in;

// read_file_if_present treats a missing path and a dangling symbolic link alike, as ok with no
// value, but gives an error for a folder. The last check feeds bytes with an embedded NUL, so the
// contents must come back by length and not stop at the NUL.
TEST(FileReading, MissingFilesFoldersAndLinks) {
  TempDir dir;
  auto missing = read_file_if_present(dir / "none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  fs::create_symlink(dir / "none", dir / "dangling");
  ASSERT_TRUE(read_file_if_present(dir / "dangling").ok());
  EXPECT_FALSE(*read_file_if_present(dir / "dangling"));
  fs::create_directories(dir / "folder");
  auto folder = read_file_if_present(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  // The explicit length 3 keeps the NUL byte; the two-argument constructor is needed because a
  // plain literal would end at it.
  write_file(dir / "text", std::string("a\0b", 3));
  EXPECT_EQ(**read_file_if_present(dir / "text"), std::string("a\0b", 3));
}

// What is at a path before a write or a read, for the tables below.
enum class Planted { Nothing, File, ReadOnlyFile, LinkToFile, LinkToNothing, LinkToFolder, Folder, OtherUsersFile };

// Plants `what` at `path`; a file holds "old", a link's file is `target`.
void plant(Planted what, const std::string& path, const std::string& target) {
  // Each case leaves the folder in a known state and writes "old" wherever a file is made. The
  // modes differ on purpose: 0640 for a file at the path, 0604 for a link's target. That way a
  // test can tell from the mode which file a later write went into.
  switch (what) {
    case Planted::Nothing: return;
    case Planted::File: write_file(path, "old", 0640); return;
    case Planted::ReadOnlyFile: write_file(path, "old", 0444); return;
    case Planted::LinkToFile:
      write_file(target, "old", 0604);
      fs::create_symlink(target, path);
      return;
    case Planted::LinkToNothing: fs::create_symlink(target, path); return;
    case Planted::LinkToFolder:
      fs::create_directories(target);
      fs::create_symlink(target, path);
      return;
    case Planted::Folder: fs::create_directories(path); return;
    // chown to 65534 succeeds only when running as root, which is why the tests that plant this
    // skip otherwise. An ASSERT here only returns from plant, not from the calling test.
    case Planted::OtherUsersFile:
      write_file(path, "old", 0644);
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      return;
  }
}

// write_user_file must write through a link into an existing regular file and keep that file's
// mode. A new file gets 0666 minus the umask. Every refusal must leave the folder holding just
// what was planted.
TEST(UserFileWriting, ThroughLinksAndNeverOverWhatIsNotTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  struct Case {
    Planted planted;
    std::string error;  // empty: written; "{path}" and "{target}" stand for the two paths
    std::string where;  // the file that then holds "new": "path" or "target"
    unsigned mode;      // of that file
  };
  // Each row names the planted state, the expected message or empty for success, which name then
  // holds "new", and that file's mode. For Nothing the mode is 0666 & ~0022 = 0644.
  const std::vector<Case> cases = {
      {Planted::Nothing, "", "path", 0666u & ~0022u},
      {Planted::File, "", "path", 0640},
      {Planted::LinkToFile, "", "target", 0604},
      {Planted::ReadOnlyFile, "{path} has no write permission for its owner", "", 0},
      {Planted::LinkToNothing, "{path} is a symbolic link to {target}, which does not exist", "", 0},
      {Planted::LinkToFolder, "{target} (where the symbolic link {path} leads) is not a regular file of this user", "",
       0},
      {Planted::Folder, "{path} is not a regular file of this user", "", 0},
      {Planted::OtherUsersFile, "{path} is not a regular file of this user", "", 0},
  };
  // Fixing the umask at 0022 makes the mode of a newly created file independent of the runner's
  // own umask. The previous mask goes back after the loop.
  mode_t mask = umask(0022);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    TempDir dir;
    std::string path = dir / "settings.json";
    std::string target = dir / "elsewhere.json";
    plant(c.planted, path, target);
    auto written = write_user_file(path, "new");
    if (!c.error.empty()) {
      ASSERT_FALSE(written.ok()) << i;
      std::string expected = c.error;
      // Every error row contains "{path}", so this find always hits; "{target}" appears only in
      // the link rows, hence the npos check. The counts 6 and 8 are the lengths of the two
      // placeholders.
      expected.replace(expected.find("{path}"), 6, path);
      if (auto at = expected.find("{target}"); at != std::string::npos) expected.replace(at, 8, target);
      EXPECT_EQ(written.error(), expected) << i;
      // Only these two refusals leave an "old" file at the path to check. The others have a link
      // or a folder there instead.
      if (c.planted == Planted::ReadOnlyFile || c.planted == Planted::OtherUsersFile) {
        EXPECT_EQ(read_file(path), "old") << i;
      }
      // LinkToFolder also created its target folder, so two names are expected. For LinkToNothing
      // only the link may exist: a refusal must not create the file the link points to.
      std::vector<std::string> planted_names = {"settings.json"};
      if (c.planted == Planted::LinkToFolder) planted_names = {"elsewhere.json", "settings.json"};
      EXPECT_EQ(names_in(dir.path()), planted_names) << i << ": nothing but what was planted";
      continue;
    }
    ASSERT_TRUE(written.ok()) << i << ": " << written.error();
    // For LinkToFile the new text lands in the target and keeps the target's 0604. Otherwise it
    // lands at the path itself.
    std::string file = c.where == "path" ? path : target;
    EXPECT_EQ(read_file(file), "new") << i;
    EXPECT_EQ(mode_of(file), c.mode) << i;
    // A write through a link must leave the link in place, so only LinkToFile still has a symbolic
    // link at the path afterwards.
    EXPECT_EQ(fs::is_symlink(path), c.planted == Planted::LinkToFile) << i;
  }
  umask(mask);
}

// read_owned_file never follows a link, not even a dangling one, and refuses folders and files of
// other users with short fixed messages. A missing path is ok with no value.
TEST(UserFileWriting, OwnedFilesAreReadWithoutFollowingLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  struct Case {
    Planted planted;
    std::string error;  // empty: read, or nothing there
  };
  const std::vector<Case> cases = {
      {Planted::Nothing, ""},
      {Planted::File, ""},
      {Planted::LinkToFile, "it is a symbolic link"},
      {Planted::LinkToNothing, "it is a symbolic link"},
      {Planted::Folder, "it is not a regular file"},
      {Planted::OtherUsersFile, "it belongs to another user"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TempDir dir;
    std::string path = dir / "backup";
    // The link's target notes.txt exists only for LinkToFile. The read must refuse the link in
    // both link cases all the same.
    plant(cases[i].planted, path, dir / "notes.txt");
    auto read = read_owned_file(path);
    if (!cases[i].error.empty()) {
      ASSERT_FALSE(read.ok()) << i;
      EXPECT_EQ(read.error(), cases[i].error) << i;
      continue;
    }
    ASSERT_TRUE(read.ok()) << i << ": " << read.error();
    // Only a planted File yields a value; Nothing gives ok with an empty optional.
    EXPECT_EQ(read->has_value(), cases[i].planted == Planted::File) << i;
    if (*read) {
      // The result carries both the text and the permission bits, here the 0640 that plant used.
      EXPECT_EQ((*read)->text, "old");
      EXPECT_EQ((*read)->mode, 0640u);
    }
  }
}

// backup_config_once makes the config's parent folders and copies the config with its mode only
// while no backup exists. Later calls leave the first backup alone, so it keeps the oldest content
// seen.
TEST(Backup, CopiedOnceAndNeverReplaced) {
  TempDir dir;
  std::string config = dir / "deep/er/config.toml";
  std::string backup = config + ".tolvark-backup";
  // With no config yet, the call still succeeds: it creates deep/er but writes no backup.
  ASSERT_TRUE(backup_config_once(config, backup).ok());  // no file: folder only
  EXPECT_TRUE(fs::is_directory(dir / "deep/er"));
  EXPECT_FALSE(exists(backup));
  write_file(config, "first", 0604);
  ASSERT_TRUE(backup_config_once(config, backup).ok());
  EXPECT_EQ(read_file(backup), "first");
  EXPECT_EQ(mode_of(backup), 0604u);
  // The config changes to "second", yet the backup must still hold "first".
  write_file(config, "second");
  ASSERT_TRUE(backup_config_once(config, backup).ok());
  EXPECT_EQ(read_file(backup), "first");

  // A link planted where the backup goes is not followed.
  std::string other = dir / "other";
  // A dangling link sits where the backup would go. The copy must fail with "File exists" rather
  // than follow the link, so dir/gone never appears.
  write_file(other, "keep");
  std::string linked_backup = dir / "deep/er/linked.tolvark-backup";
  fs::create_symlink(dir / "gone", linked_backup);
  auto refused = backup_config_once(config, linked_backup);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to backup " + config);
  // error() is the summary naming the config; failure().causes carries the underlying OS message
  // beneath it.
  EXPECT_EQ(refused.failure().causes, std::vector<std::string>{"File exists (os error 17)"});
  EXPECT_FALSE(exists(dir / "gone"));
}

// Cursor gets exactly two keys in this order: the OpenAI URL with /v1, then the Anthropic URL
// without it. settings_keys_by_hand renders Cline's four keys as four-space indented lines, each
// ending with a comma except the last.
TEST(EditorSettings, KeysAndPaths) {
  auto cursor = cursor_settings_keys(9000);
  ASSERT_EQ(cursor.size(), 2u);
  EXPECT_EQ(cursor[0].name, "cursor.general.overrideOpenAIBaseURL");
  EXPECT_EQ(cursor[0].value, "http://127.0.0.1:9000/v1");
  EXPECT_EQ(cursor[1].name, "cursor.general.overrideAnthropicBaseURL");
  EXPECT_EQ(cursor[1].value, "http://127.0.0.1:9000");
  EXPECT_EQ(settings_keys_by_hand(cline_settings_keys(9000)),
            "    \"cline.apiProvider\": \"anthropic\",\n"
            "    \"cline.anthropicBaseUrl\": \"http://127.0.0.1:9000\",\n"
            "    \"cline.openAiBaseUrl\": \"http://127.0.0.1:9000/v1\",\n"
            "    \"cline.openAiApiKey\": \"qv1dbng8ald5bjpi\"\n");

  // HOME is replaced so the expected paths do not depend on the runner. The saved value is put
  // back at the end only if HOME was set before.
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/u", 1);
  // The Cursor path always derives from HOME. The VS Code path uses XDG_CONFIG_HOME when it is set
  // and absolute, and otherwise HOME/.config.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(cursor_settings_path(), "/home/u/.cursor/settings.json");
  EXPECT_EQ(vscode_settings_path(), "/home/u/.config/Code/User/settings.json");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(vscode_settings_path(), "/xdg/Code/User/settings.json");
  setenv("XDG_CONFIG_HOME", "relative/xdg", 1);  // not absolute: ignored
  EXPECT_EQ(vscode_settings_path(), "/home/u/.config/Code/User/settings.json");
  unsetenv("XDG_CONFIG_HOME");
  // With HOME empty the paths come from home_directory instead. So the Cursor path exists exactly
  // when that lookup gives a home, and it is never built from the empty string as
  // "/.cursor/settings.json".
  setenv("HOME", "", 1);  // empty: the user database decides
  EXPECT_EQ(home_directory().has_value(), cursor_settings_path().has_value());
  EXPECT_NE(cursor_settings_path(), "/.cursor/settings.json");
  if (home) setenv("HOME", saved.c_str(), 1);
}

// The value of a settings text as the editors read it, without the keys
// `keys` names: what must be the same before and while wrapped.
boost::json::object others_of(const std::string& text, const std::vector<SettingsKey>& keys) {
  // A leading byte-order mark is skipped before parsing. Text with no token at all (empty, blank
  // or only comments) counts as an empty object, as does any value that is not an object.
  std::string_view body = text;
  if (body.starts_with(text::kByteOrderMark)) body.remove_prefix(text::kByteOrderMark.size());
  // jsonc_next_token returning the full size means nothing but whitespace and comments is left
  // from offset 0.
  if (jsonc_next_token(body, 0) == body.size()) return {};
  auto value = parse_jsonc(body);
  EXPECT_TRUE(value.ok()) << text;
  if (!value || !value->is_object()) return {};
  boost::json::object object = value->as_object();
  // Dropping the wrap's key names lets a wrapped text and the user's original be compared on
  // everything else.
  for (const auto& key : keys) object.erase(key.name);
  return object;
}

// Settings files as users and editors write them: plain JSON with their
// own indent, numbers and escapes, JSON with comments and trailing commas,
// CRLF, a byte-order mark, no object at all, and keys the wrap sets too.
const std::vector<std::optional<std::string>> kSettingsFiles = {
    std::nullopt,
    "",
    "\n",
    "// settings to come\n",
    "{}",
    "{\n}\n",
    "{\n    \"b.key\": 1,\n    \"a.key\": 123456789012345678901234567890,\n    \"dup\": 1,\n    \"dup\": 2,\n"
    "    \"sci\": 1e2,\n    \"name\": \"caf\\u00e9\"\n}",
    "{\"editor.fontSize\": 14}",
    "{\n\t// my font\n\t\"editor.fontSize\": 14, /* for now */\n\t\"files.eol\": \"\\n\",\n}\n",
    "{\r\n  \"editor.tabSize\": 4\r\n}\r\n",
    "\xEF\xBB\xBF{\n  \"editor.tabSize\": 4\n}\n",
    "\xEF\xBB\xBF",
    "{\n  \"cursor.general.overrideOpenAIBaseURL\": \"https://mine.example/v1\",\n  \"editor.tabSize\": 4\n}",
    "{\n  \"editor.tabSize\": 4,\n  \"cursor.general.overrideOpenAIBaseURL\": \"https://mine.example/v1\"\n}",
    "{\"cursor.general.overrideOpenAIBaseURL\": \"a\", \"cursor.general.overrideAnthropicBaseURL\": \"b\"}",
};

// For every sample file, four things must hold. The wrapped text must parse with each key at its
// value and every other setting unchanged. settings_without_keys must return the user's exact
// bytes. created_by_wrap must be set only when there was no file. Rewrapping on another port must
// equal a fresh wrap of the original.
TEST(EditorSettings, KeysGoInAsOneSpanAndComeOutByteForByte) {
  const auto keys = cursor_settings_keys(9000);
  for (const auto& file : kSettingsFiles) {
    const std::string label = file.value_or("(no file)");
    auto wrapped = settings_with_keys(file, keys);
    ASSERT_TRUE(wrapped.ok()) << label;
    // The editors see the wrap's keys and every other setting as it was.
    auto value = parse_jsonc(std::string_view(*wrapped).substr(wrapped->starts_with(text::kByteOrderMark) ? 3 : 0));
    ASSERT_TRUE(value.ok()) << *wrapped << "\n" << value.error();
    for (const auto& key : keys) {
      ASSERT_TRUE(value->as_object().contains(key.name)) << *wrapped;
      EXPECT_EQ(value->as_object().at(key.name), boost::json::value(key.value)) << *wrapped;
    }
    EXPECT_EQ(others_of(*wrapped, keys), others_of(file.value_or(""), keys)) << *wrapped;
    // A file that does not set the keys itself keeps every byte around the span.
    const std::string user = file.value_or("");
    // Files that already name a cursor.general key are not held to a single insertion, because the
    // wrap also deals with the user's own members of those names.
    if (user.find("cursor.general") == std::string::npos) {
      // same_start counts the leading bytes shared with the original. If the rest of the original
      // is also the wrapped text's suffix, the wrap only inserted bytes at one place. For "{}" the
      // shared prefix is "{" and the suffix "}".
      std::size_t same_start = 0;
      while (same_start < user.size() && user[same_start] == (*wrapped)[same_start]) ++same_start;
      EXPECT_TRUE(wrapped->ends_with(user.substr(same_start))) << *wrapped;
    }
    auto without = settings_without_keys(*wrapped);
    ASSERT_TRUE(without) << *wrapped;
    EXPECT_EQ(without->rest, user) << *wrapped;
    // An existing empty file "" gives false here. Only the nullopt case, where the wrap made the
    // file, sets created_by_wrap, which the undo needs to decide whether to delete.
    EXPECT_EQ(without->created_by_wrap, !file.has_value()) << label;
    // A second wrap on another port replaces the span.
    auto again = settings_with_keys(*wrapped, cursor_settings_keys(7000));
    ASSERT_TRUE(again.ok()) << label;
    // Rewrapping must replace the earlier span, not add a second one, so it equals a direct wrap
    // of the original at port 7000.
    EXPECT_EQ(*again, *settings_with_keys(file, cursor_settings_keys(7000))) << label;
  }
  // In a one-line object the span opens right after the brace and closes just before the first
  // member. In an indented file it takes the file's indent and sits on lines of its own. Each key
  // line ends with a comma, so the user's member after the span still parses.
  EXPECT_EQ(*settings_with_keys(std::string("{\"a\": 1}"), keys),
            "{/* tolvark wrap: begin */\n"
            "  \"cursor.general.overrideOpenAIBaseURL\": \"http://127.0.0.1:9000/v1\",\n"
            "  \"cursor.general.overrideAnthropicBaseURL\": \"http://127.0.0.1:9000\",\n"
            "  /* tolvark wrap: end */\"a\": 1}");
  EXPECT_EQ(*settings_with_keys(std::string("{\n    \"b\": 1\n}"), {keys[0]}),
            "{\n"
            "    /* tolvark wrap: begin */\n"
            "    \"cursor.general.overrideOpenAIBaseURL\": \"http://127.0.0.1:9000/v1\",\n"
            "    /* tolvark wrap: end */\n    \"b\": 1\n}");
  // Text without a span gives nullopt rather than an unchanged rest.
  EXPECT_EQ(settings_without_keys("{\"a\": 1}"), std::nullopt);
}

TEST(EditorSettings, FilesTheSpanCannotGoIntoAreRefused) {
  struct Case {
    std::string text;
    SettingsChange change;
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1 \"b\": 2}", SettingsChange::NotJson},
      {"{\"a\": 1", SettingsChange::NotJson},
      {"[1, 2]", SettingsChange::NotAnObject},
      {"\"text\"", SettingsChange::NotAnObject},
      // A key the wrap sets, which cannot be set aside in a comment.
      {"{\"cursor.general.overrideOpenAIBaseURL\": \"http://x/*/\"}", SettingsChange::Unplaceable},
  };
  for (const auto& c : cases) {
    auto wrapped = settings_with_keys(c.text, cursor_settings_keys(8080));
    ASSERT_FALSE(wrapped.ok()) << c.text;
    EXPECT_EQ(wrapped.failure(), c.change) << c.text;
    TempDir dir;
    std::string path = dir / "settings.json";
    write_file(path, c.text);
    auto change = apply_editor_settings(path, cursor_settings_keys(8080));
    ASSERT_TRUE(change.ok()) << change.error();
    EXPECT_EQ(*change, c.change) << c.text;
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"}) << c.text;
  }
}

// What the user or the editor changes while wrapped stays after the undo;
// the wrap's keys go. An editor adds a setting after the last member, which
// in a file with no other member is inside the wrap's span.
TEST(EditorSettings, EditsMadeWhileWrappedSurviveTheUndo) {
  const auto keys = cline_settings_keys(8080);
  // Dereferencing assumes every text here wraps successfully.
  auto wrap = [&](const std::optional<std::string>& text) { return *settings_with_keys(text, keys); };
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // added_last mimics an editor appending a member after the last one. From the last '}' it walks
  // back over whitespace and the characters of the end marker comment, then inserts right after
  // the last real member. In a wrapped object with no user member, that point is inside the span.
  auto added_last = [](std::string text) {
    std::size_t close = text.rfind('}');
    std::size_t end = text.find_last_not_of(" \n/*tolvarkwp:edn", close - 1);
    text.insert(end + 1, ",\n  \"added\": true");
    return text;
  };
  // The 1e2 checks that the undo keeps the user's own spelling of a number instead of writing the
  // value anew.
  const std::string plain = "{\n    \"editor.fontSize\": 14,\n    \"n\": 1e2\n}";
  struct Case {
    std::string label;
    std::string wrapped_and_edited;
    std::string expected;
  };
  // In the last three rows the object had no member of the user's, so the added member sat inside
  // the span. It must still come out as the only member, in the layout of the original object.
  const std::vector<Case> cases = {
      {"a value changed", replaced(wrap(plain), "14", "15"), replaced(plain, "14", "15")},
      {"a member added by the editor", added_last(wrap(plain)), added_last(plain)},
      {"a comment added", replaced(wrap(plain), "\"n\"", "// mine\n    \"n\""),
       replaced(plain, "\"n\"", "// mine\n    \"n\"")},
      {"a member added to a file the wrap created", added_last(wrap(std::nullopt)), "{\"added\": true}"},
      {"a member added to an empty object", added_last(wrap(std::string("{}"))), "{\"added\": true}"},
      {"a member added to an object on two lines", added_last(wrap(std::string("{\n}\n"))),
       "{\n  \"added\": true\n}\n"},
  };
  for (const auto& c : cases) {
    auto without = settings_without_keys(c.wrapped_and_edited);
    ASSERT_TRUE(without) << c.label;
    EXPECT_EQ(without->rest, c.expected) << c.label << "\n" << c.wrapped_and_edited;
  }
}

// A member of the user's that the wrap set aside comes back as a member of
// the object also when a member was written next to it while wrapped: the
// editor appends a setting after it, a formatter drops the trailing comma
// before it. The undo then takes every key of the wrap out.
TEST(EditorSettings, SetAsideMembersComeBackBesideMembersWrittenNextToThem) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  const auto keys = cline_settings_keys(8080);
  // rfind edits the last occurrence, which in these wrapped texts is the span's end near the
  // closing brace. The EXPECT_NE reports a pattern that is absent instead of letting replace run
  // with npos.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.rfind(from);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  auto edited = [&](const std::string& user, const std::string& from, const std::string& to) {
    return replaced(*settings_with_keys(user, keys), from, to);
  };
  // Each text holds cline.apiProvider, a key the wrap sets: as the last member, twice, or as the
  // first. These are the members the wrap sets aside.
  const std::string last = "{\n  \"a\": 1,\n  \"cline.apiProvider\": \"openai\"\n}\n";
  const std::string twice = "{\"cline.apiProvider\": \"x\", \"cline.apiProvider\": \"y\"}";
  const std::string first = "{\n  \"cline.apiProvider\": \"openai\",\n  \"a\": 1\n}";
  struct Case {
    std::string label;
    std::string wrapped_and_edited;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a member appended after the last one", edited(last, "*/\n}", "*/\n  \"b\": 2\n}"),
       "{\n  \"a\": 1,\n  \"cline.apiProvider\": \"openai\",\n  \"b\": 2\n}\n"},
      {"the trailing comma before it dropped", edited(last, "1,", "1"), last},
      {"both dropped and added", replaced(edited(last, "1,", "1"), "*/\n}", "*/\n  \"b\": 2\n}"),
       "{\n  \"a\": 1,\n  \"cline.apiProvider\": \"openai\",\n  \"b\": 2\n}\n"},
      {"a member appended after two", edited(twice, "*/}", "*/ \"b\": 2}"),
       "{\"cline.apiProvider\": \"x\", \"cline.apiProvider\": \"y\", \"b\": 2}"},
      {"a member appended after a comment", edited(twice, "*/}", "*/ // note\n\"b\": 2}"),
       "{\"cline.apiProvider\": \"x\", \"cline.apiProvider\": \"y\", // note\n\"b\": 2}"},
      {"one that kept its comma", edited(first, "\"a\": 1", "\"a\": 1,\n  \"b\": 2"),
       "{\n  \"cline.apiProvider\": \"openai\",\n  \"a\": 1,\n  \"b\": 2\n}"},
  };
  for (const auto& c : cases) {
    auto without = settings_without_keys(c.wrapped_and_edited);
    ASSERT_TRUE(without) << c.label;
    EXPECT_EQ(without->rest, c.expected) << c.label << "\n" << c.wrapped_and_edited;
    write_file(path, c.wrapped_and_edited);
    // The undo is handed the key function rather than a key list. Cleaned with an empty left means
    // no key of the wrap stays in the file.
    auto undo = restore_editor_settings(path, cline_settings_keys);
    ASSERT_TRUE(undo.ok()) << undo.error();
    EXPECT_EQ(undo->status, SettingsUndo::Status::Cleaned) << c.label;
    EXPECT_TRUE(undo->left.empty()) << c.label;
    EXPECT_EQ(read_file(path), c.expected) << c.label;
    // A second wrap reads the edited file as the user's.
    auto again = settings_with_keys(c.wrapped_and_edited, keys);
    ASSERT_TRUE(again.ok()) << c.label;
    EXPECT_EQ(settings_without_keys(*again)->rest, c.expected) << c.label;
  }
}

// apply_editor_settings creates the missing User folder and the file; the undo then reports
// Removed and deletes it. Writes through a symbolic link or a hard link change the one shared
// file.
TEST(EditorSettings, FileWrittenThroughLinksAndRemovedOnlyWhenTheWrapMadeIt) {
  TempDir dir;
  const auto keys = cursor_settings_keys(9000);
  // No file: created with the keys, and removed again by the undo.
  std::string created = dir / "User/settings.json";
  ASSERT_EQ(*apply_editor_settings(created, keys), SettingsChange::Written);
  EXPECT_EQ(read_file(created), *settings_with_keys(std::nullopt, keys));
  auto undo = restore_editor_settings(created, cursor_settings_keys);
  ASSERT_TRUE(undo.ok()) << undo.error();
  EXPECT_EQ(undo->status, SettingsUndo::Status::Removed);
  EXPECT_FALSE(exists(created));

  // A symbolic link and a hard link stay links to the same file.
  const std::string before = "{\n  \"editor.fontSize\": 14\n}\n";
  std::string target = dir / "dotfiles/settings.json";
  std::string linked = dir / "linked.json";
  std::string hard = dir / "hard.json";
  fs::create_directories(dir / "dotfiles");
  write_file(target, before, 0600);
  fs::create_symlink(target, linked);
  fs::create_hard_link(target, hard);
  // After the undo, the link count of 2 shows that hard.json and target still name one file, so
  // the write changed that file in place rather than putting a new file at either name. The 0600
  // mode survives too.
  for (const std::string& path : {linked, hard}) {
    ASSERT_EQ(*apply_editor_settings(path, keys), SettingsChange::Written);
    EXPECT_EQ(read_file(target), *settings_with_keys(before, keys));
    undo = restore_editor_settings(path, cursor_settings_keys);
    ASSERT_TRUE(undo.ok()) << undo.error();
    EXPECT_EQ(undo->status, SettingsUndo::Status::Cleaned);
    EXPECT_TRUE(undo->left.empty());
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    EXPECT_EQ(mode_of(target), 0600u);
  }
  // An empty file the wrap did not make stays, empty.
  std::string empty = dir / "empty.json";
  // An empty file that existed before is not one the wrap created, so the undo reports Cleaned and
  // leaves it empty rather than deleting it.
  write_file(empty, "");
  ASSERT_EQ(*apply_editor_settings(empty, keys), SettingsChange::Written);
  undo = restore_editor_settings(empty, cursor_settings_keys);
  ASSERT_TRUE(undo.ok());
  EXPECT_EQ(undo->status, SettingsUndo::Status::Cleaned);
  EXPECT_EQ(read_file(empty), "");

  // A 0444 file is refused with the summary "Failed to write". The cause is the owner-permission
  // message from the user-file writer, and both content and mode stay.
  std::string locked = dir / "locked.json";
  write_file(locked, "{}", 0444);
  auto refused = apply_editor_settings(locked, keys);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to write " + locked);
  EXPECT_EQ(refused.failure().causes, std::vector<std::string>{locked + " has no write permission for its owner"});
  EXPECT_EQ(read_file(locked), "{}");
  EXPECT_EQ(mode_of(locked), 0444u);
}

// A folder at the settings path is an error from apply_editor_settings, unlike unparsable text,
// which is an ok result carrying a refusal status.
TEST(EditorSettings, UnreadableFileIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "settings.json");
  auto change = apply_editor_settings(dir / "settings.json", cursor_settings_keys(8080));
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error(), "Failed to read " + (dir / "settings.json"));
}

// The loop splits the block on line feeds. When it ends, start sits one past the last line feed,
// so start equal to the size means no text follows the final line end. The block is 42 lines from
// the start marker to the end marker.
TEST(PqvBlock, FortyTwoLinesBetweenTheMarkers) {
  std::string block = pqv_instruction_block();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = block.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(block.substr(start, end - start));
  }
  EXPECT_EQ(start, block.size());  // every line ends with a line feed
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_EQ(lines[0], "<!-- tolvark:pqv-instructions -->");
  // The start marker line is 33 characters long.
  EXPECT_EQ(lines[0].size(), 33u);
  EXPECT_EQ(lines[41], "<!-- /tolvark:pqv-instructions -->");
  EXPECT_EQ(lines[10], "pqv git status          pqv git diff            pqv git log");
  EXPECT_EQ(lines[17], "pqv pytest tests/       pqv cargo test          pqv test <cmd>");
  EXPECT_EQ(lines[20], "pqv tsc                 pqv lint                pqv cargo build");
  EXPECT_EQ(lines[14], "pqv find <pattern>      pqv diff <file>");
  EXPECT_EQ(lines[8], "```bash");
  EXPECT_EQ(lines[35], "```");
  EXPECT_EQ(lines[38], "- In command chains, prefix each segment: `pqv git add . && pqv git commit -m \"msg\"`");
}

// rules_with_pqv_block separates the user's text from the block with a blank line and follows CRLF
// text with CRLF lines. When there was no file, or no final line end, it puts a note right after
// the start marker. Text that already holds the block gives nullopt, meaning nothing to write. For
// example "Use tabs." becomes "Use tabs.\n\n", the marker, the line-end note, then the rest of the
// block.
TEST(PqvBlock, AddedAtTheEndWithEveryByteOfTheTextKept) {
  const std::string block = pqv_instruction_block();
  // Everything after the start marker is where the notes go, so each expected text is the marker,
  // an optional note, then this rest.
  const std::string rest_of_block = block.substr(kPqvStartMarker.size());
  const std::string start(kPqvStartMarker);
  const std::string crlf_rest = with_line_ends(rest_of_block, "\r\n");
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, start + std::string(kPqvCreatedNote) + rest_of_block},
      {"", block},
      {"Use tabs.\n", "Use tabs.\n\n" + block},
      {"Use tabs.", "Use tabs.\n\n" + start + std::string(kPqvLineEndAddedNote) + rest_of_block},
      {"\n  Use tabs.\n\n\n", "\n  Use tabs.\n\n\n\n" + block},
      {"a\r\nb\r\n", "a\r\nb\r\n\r\n" + start + crlf_rest},
      {"a\r\nb", "a\r\nb\r\n\r\n" + start + std::string(kPqvLineEndAddedNote) + crlf_rest},
      {"Use tabs.\n\n" + block, std::nullopt},
  };
  // A block that is already present gives nullopt, as in the last row.
  for (const auto& c : cases) EXPECT_EQ(rules_with_pqv_block(c.text), c.expected) << c.text.value_or("(none)");
}

TEST(PqvBlock, InjectedOnceAndNeverOverAnUnreadableFile) {
  TempDir dir;
  write_file(dir / ".clinerules", "Use tabs.\n");
  // inject_pqv_instructions works on the .clinerules in the given folder. The first call appends
  // the block; the second finds it and reports AlreadyPresent without touching a byte.
  auto first = inject_pqv_instructions(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, RulesChange::Injected);
  EXPECT_EQ(read_file(dir / ".clinerules"), "Use tabs.\n\n" + pqv_instruction_block());
  auto second = inject_pqv_instructions(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, RulesChange::AlreadyPresent);
  EXPECT_EQ(read_file(dir / ".clinerules"), "Use tabs.\n\n" + pqv_instruction_block());

  // A folder named .clinerules cannot be read as a file. The call fails with the OS cause and
  // leaves the rule files inside untouched.
  TempDir rules_folder;  // Cline also reads a folder of rule files
  fs::create_directories(rules_folder / ".clinerules");
  write_file(rules_folder / ".clinerules/style.md", "Use tabs.");
  auto refused = inject_pqv_instructions(rules_folder.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not read " + (rules_folder / ".clinerules"));
  EXPECT_EQ(refused.failure().causes, std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_EQ(read_file(rules_folder / ".clinerules/style.md"), "Use tabs.");
}

// rules_without_pqv_block takes out each block together with the blank line the wrap put before
// it. It sets created_by_wrap only for text made from no file. A start marker with no end marker,
// or no block at all, gives nullopt.
TEST(PqvBlock, RemovedWithTheRestKeptByteForByte) {
  const std::string block = pqv_instruction_block();
  const std::string start(kPqvStartMarker);
  struct Case {
    std::string text;
    std::optional<std::string> rest;
    bool created = false;
  };
  // "\n\n" + block gives "\n": the second line end was the wrap's blank line and goes, while the
  // first was the user's. Two blocks are both removed, each with its blank line.
  const std::vector<Case> cases = {
      {block, ""},
      {*rules_with_pqv_block(std::nullopt), "", true},
      {"Use tabs.\n\n" + block, "Use tabs.\n"},
      {"Use tabs.\r\n\n" + block + "# added later\r\n", "Use tabs.\r\n# added later\r\n"},
      {"\n\n" + block, "\n"},
      {"a\n\n" + block + "b\n\n" + block, "a\nb\n"},
      // Text written after the block keeps the line end the wrap gave the
      // user's last line, so no two lines become one.
      {*rules_with_pqv_block(std::string("a\r\nb")) + "c\r\n", "a\r\nb\r\nc\r\n"},
      {*rules_with_pqv_block(std::string("a")) + "c", "a\nc"},
      // A line end that makes no empty line before the block is the user's.
      {"top\n" + block, "top\n"},
      {"Use tabs.\r\n" + block + "more\n", "Use tabs.\r\nmore\n"},
      {"Use tabs.\n", std::nullopt},
      {"Use tabs.\n\n" + start + "\nno end marker\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto without = rules_without_pqv_block(c.text);
    ASSERT_EQ(without.has_value(), c.rest.has_value()) << c.text;
    if (!without) continue;
    EXPECT_EQ(without->rest, *c.rest) << c.text;
    EXPECT_EQ(without->created_by_wrap, c.created) << c.text;
  }
}

// What stands at .clinerules before a wrap, for the round trips below.
struct RulesFile {
  std::string label;
  std::optional<std::string> text;  // nullopt: no file
  bool linked = false;              // a symbolic link to a file that holds `text`
  bool hard_linked = false;         // a second name for the same file
};

// Inject then remove, with and without a rule appended while wrapped, must give back every byte
// and the mode. A symbolic link must stay a link, and a hard link must stay a second name of the
// same file. A file the wrap created and nobody edited is deleted; once edited it stays.
TEST(PqvBlock, WrapThenUndoGivesBackEveryByteAndEveryLink) {
  const std::vector<RulesFile> files = {
      {"no file", std::nullopt},
      {"no final line end", "rule1"},
      {"blank lines around", "  rule1\n\n\n"},
      {"CRLF", "rule1\r\nrule2\r\n"},
      {"a leading blank line", "\nrule1\n"},
      {"an empty file", ""},
      {"a link to an empty file", "", true},
      {"a link to rules", "rule1\r\n", true},
      {"a hard link", "rule1", false, true},
  };
  for (const auto& f : files) {
    for (bool edited : {false, true}) {
      TempDir dir;
      const std::string rules = dir / ".clinerules";
      const std::string target = dir / "dotfiles/rules.md";
      const std::string other_name = dir / "other-name.md";
      fs::create_directories(dir / "dotfiles");
      // For a linked case the text goes into the target under dotfiles, and the symbolic link is
      // then made at .clinerules.
      if (f.text) write_file(f.linked ? target : rules, *f.text, 0640);
      if (f.linked) fs::create_symlink(target, rules);
      if (f.hard_linked) fs::create_hard_link(rules, other_name);
      auto injected = inject_pqv_instructions(dir.path());
      ASSERT_TRUE(injected.ok()) << f.label << ": " << injected.error();
      ASSERT_EQ(*injected, RulesChange::Injected) << f.label;
      const std::string wrapped = read_file(rules);
      EXPECT_EQ(wrapped, *rules_with_pqv_block(f.text)) << f.label;
      EXPECT_EQ(fs::is_symlink(rules), f.linked) << f.label;
      if (f.hard_linked) {
        EXPECT_EQ(read_file(other_name), wrapped) << f.label;
      }

      // An edit made while wrapped: a rule added at the end.
      const std::string added = "rule9\n";
      if (edited) {
        // Opening in append mode adds the rule after the block, where a user writing at the end
        // would put it.
        std::ofstream append(rules, std::ios::app | std::ios::binary);
        append << added;
      }
      auto undone = remove_pqv_instructions(dir.path());
      ASSERT_TRUE(undone.ok()) << f.label << ": " << undone.error();
      // Only a file the wrap made and nobody touched may be deleted. Any appended rule keeps it as
      // Removed.
      const bool deleted = !f.text && !edited;
      EXPECT_EQ(*undone, deleted ? RulesUndo::Deleted : RulesUndo::Removed) << f.label;
      EXPECT_EQ(fs::is_symlink(rules), f.linked) << f.label;
      EXPECT_EQ(exists(rules), !deleted) << f.label;
      if (deleted) continue;
      std::string expected = f.text.value_or("");
      // The added rule stays a line of its own.
      if (edited) expected += std::string(expected.empty() || expected.ends_with('\n') ? "" : "\n") + added;
      EXPECT_EQ(read_file(rules), expected) << f.label << (edited ? ", edited" : "");
      EXPECT_EQ(mode_of(f.linked ? target : rules), f.text ? 0640u : mode_of(rules)) << f.label;
      if (f.hard_linked) {
        EXPECT_EQ(read_file(other_name), expected) << f.label;
        EXPECT_EQ(fs::hard_link_count(rules), 2u) << f.label;
      }
    }
  }
}

// remove_pqv_instructions reports NoBlock when there is no file and does not create one, and
// NoBlock again on a second call. It keeps the mode and an emptied file the user made, deletes one
// the wrap created, and reports Broken for a start marker without its end.
TEST(PqvBlock, RemovedFromTheRulesFile) {
  TempDir dir;
  const std::string rules = dir / ".clinerules";
  const std::string block = pqv_instruction_block();
  auto undo = remove_pqv_instructions(dir.path());
  ASSERT_TRUE(undo.ok());
  EXPECT_EQ(*undo, RulesUndo::NoBlock);
  EXPECT_FALSE(exists(rules));

  write_file(rules, "Use tabs.\n\n" + block, 0640);
  ASSERT_EQ(*remove_pqv_instructions(dir.path()), RulesUndo::Removed);
  EXPECT_EQ(read_file(rules), "Use tabs.\n");
  EXPECT_EQ(mode_of(rules), 0640u);
  ASSERT_EQ(*remove_pqv_instructions(dir.path()), RulesUndo::NoBlock);
  EXPECT_EQ(read_file(rules), "Use tabs.\n");

  // A file that held only the block is kept, empty, unless the wrap made it.
  write_file(rules, block);
  ASSERT_EQ(*remove_pqv_instructions(dir.path()), RulesUndo::Removed);
  EXPECT_EQ(read_file(rules), "");
  write_file(rules, *rules_with_pqv_block(std::nullopt));
  ASSERT_EQ(*remove_pqv_instructions(dir.path()), RulesUndo::Deleted);
  EXPECT_FALSE(exists(rules));

  const std::string broken = "Use tabs.\n\n" + std::string(kPqvStartMarker) + "\n";
  write_file(rules, broken);
  ASSERT_EQ(*remove_pqv_instructions(dir.path()), RulesUndo::Broken);
  EXPECT_EQ(read_file(rules), broken);
  // A complete block ahead of an unmatched start marker is still taken out and the file written,
  // while the status is Broken.
  write_file(rules, block + broken);
  ASSERT_EQ(*remove_pqv_instructions(dir.path()), RulesUndo::Broken);
  EXPECT_EQ(read_file(rules), broken);
}

TEST(ProxyUrls, LoopbackPortAsTheWrapWritesIt) {
  EXPECT_EQ(loopback_url_port("http://127.0.0.1:8080"), 8080);
  EXPECT_EQ(loopback_url_port("http://127.0.0.1:0/v1"), 0);
  EXPECT_EQ(loopback_url_port("http://127.0.0.1:65535/v1"), 65535);
  for (const char* other : {"http://127.0.0.1:", "http://127.0.0.1:65536", "http://127.0.0.1:/v1",
                            "https://127.0.0.1:8080", "http://localhost:8080", "http://127.0.0.10:8080"}) {
    EXPECT_EQ(loopback_url_port(other), std::nullopt) << other;
  }
}

// A settings file written by wraps of Cursor, and the backup beside it.
class EditorSettingsUndo : public ::testing::Test {
 protected:
  // `base` (a JSON object text) with `keys` set, as an earlier kind of wrap
  // wrote it: the whole object anew, keys sorted, with a backup beside it.
  static std::string wrapped(const std::string& base, const std::vector<SettingsKey>& keys) {
    // A blank base is read as "{}" so the empty-file case can be wrapped. Each key is assigned,
    // overwriting a value the base had, and the object is printed whole with json::to_pretty.
    auto value = parse_jsonc(text::trim(base).empty() ? std::string_view("{}") : std::string_view(base));
    EXPECT_TRUE(value.ok()) << base;
    boost::json::object object = value->as_object();
    for (const auto& key : keys) object[key.name] = key.value;
    return json::to_pretty(object);
  }

  // Each TEST_F gets its own temporary folder.
  TempDir dir_;
  // path_ is built from dir_, so dir_ must stay declared before it for the members to initialise
  // in that order.
  std::string path_ = dir_ / "settings.json";
  std::string backup_ = path_ + ".tolvark-backup";
};

// The backup goes back only when the file, read as plain JSON, is the backup's settings with every
// wrap key at a loopback URL of one port written as the wrap writes it. Otherwise the file and
// backup stay. left then lists the wrap keys still holding such loopback values, so a key the user
// changed or cleared is not listed.
TEST_F(EditorSettingsUndo, BackupPutBackOnlyWhileTheFileIsAsTheWrapLeftIt) {
  const std::string before =
      "{\n    \"editor.fontSize\": 14,\n    \"cursor.general.overrideOpenAIBaseURL\": \"x\"\n}\n";
  const std::string openai = "cursor.general.overrideOpenAIBaseURL";
  const std::string anthropic = "cursor.general.overrideAnthropicBaseURL";
  auto at = [](std::uint16_t port) { return cursor_settings_keys(port); };
  std::string mixed_ports = wrapped(before, at(9000));
  mixed_ports.replace(mixed_ports.find("127.0.0.1:9000/v1"), 17, "127.0.0.1:9001/v1");
  std::string leading_zero = wrapped(before, at(9000));
  // "09000" differs from how the wrap writes port 9000, so the OpenAI key no longer counts as the
  // wrap's and only the Anthropic key is reported left.
  leading_zero.replace(leading_zero.find("127.0.0.1:9000/v1"), 17, "127.0.0.1:09000/v1");
  struct Case {
    std::string label;
    std::optional<std::string> backup;
    std::string now;
    bool restored;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"as the wrap left it", before, wrapped(before, at(9000)), true, {}},
      {"wrapped twice on other ports", before, wrapped(wrapped(before, at(9000)), at(7)), true, {}},
      {"a value the backup held already",
       std::string("{\"" + openai + "\": \"http://127.0.0.1:7/v1\"}"),
       wrapped("{}", at(7)),
       true,
       {}},
      {"an empty file before", std::string(""), wrapped("", at(9000)), true, {}},
      {"another setting changed since",
       before,
       wrapped("{\"editor.fontSize\": 15}", at(9000)),
       false,
       {openai, anthropic}},
      {"one key changed by the user",
       before,
       wrapped(before, {{openai, "https://mine.example/v1"}, at(9000)[1]}),
       false,
       {anthropic}},
      {"the keys cleared by hand", before, "{\"editor.fontSize\": 14}", false, {}},
      {"URLs of two ports", before, mixed_ports, false, {openai, anthropic}},
      {"a port not written as the wrap writes it", before, leading_zero, false, {anthropic}},
      {"no backup", std::nullopt, wrapped("{}", at(9000)), false, {openai, anthropic}},
      {"not plain JSON",
       before,
       "{\n  // mine\n  \"" + anthropic + "\": \"http://127.0.0.1:9000\",\n}",
       false,
       {anthropic}},
  };
  for (const auto& c : cases) {
    // A restored case deletes the backup and the others keep it, so each row clears it and writes
    // its own.
    fs::remove(backup_);
    write_file(path_, c.now, 0600);
    if (c.backup) write_file(backup_, *c.backup, 0640);
    auto undo = restore_editor_settings(path_, cursor_settings_keys);
    ASSERT_TRUE(undo.ok()) << c.label << ": " << undo.error();
    EXPECT_EQ(undo->status == SettingsUndo::Status::Restored, c.restored) << c.label;
    EXPECT_EQ(undo->left, c.left) << c.label;
    if (c.restored) {
      EXPECT_EQ(read_file(path_), *c.backup) << c.label;
      // The restored file takes the backup's mode 0640, not the 0600 of the file it replaced.
      EXPECT_EQ(mode_of(path_), 0640u) << c.label;
      EXPECT_FALSE(exists(backup_)) << c.label;
    } else {
      EXPECT_EQ(read_file(path_), c.now) << c.label;
      EXPECT_EQ(exists(backup_), c.backup.has_value()) << c.label;
    }
  }
}

// Through a symbolic link, the backup's bytes and mode go into the target and the link stays. A
// backup that is itself a link is never used, and a missing settings file leaves nothing to
// restore and no keys left.
TEST_F(EditorSettingsUndo, ThroughALinkedFileButNeverFromALinkedBackup) {
  const std::string before = "{\"files.eol\": \"\\n\"}";
  const std::string target = dir_ / "elsewhere.json";
  const auto keys = cline_settings_keys(8080);
  // The settings file is a link to a file as the wrap would leave it: the
  // backup goes back into the file the link leads to, and the link stays.
  write_file(backup_, before, 0640);
  write_file(target, wrapped(before, keys), 0600);
  fs::create_symlink(target, path_);
  auto undo = restore_editor_settings(path_, cline_settings_keys);
  ASSERT_TRUE(undo.ok()) << undo.error();
  EXPECT_EQ(undo->status, SettingsUndo::Status::Restored);
  EXPECT_TRUE(undo->left.empty());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_FALSE(exists(backup_));

  // The backup is a link.
  fs::remove(path_);
  fs::remove(backup_);
  write_file(path_, wrapped(before, keys));
  write_file(target, before);
  fs::create_symlink(target, backup_);
  undo = restore_editor_settings(path_, cline_settings_keys);
  ASSERT_TRUE(undo.ok());
  EXPECT_NE(undo->status, SettingsUndo::Status::Restored);
  EXPECT_EQ(read_file(path_), wrapped(before, keys));
  EXPECT_TRUE(fs::is_symlink(backup_));

  // A missing file leaves nothing to undo, whatever the backup holds.
  fs::remove(path_);
  undo = restore_editor_settings(path_, cline_settings_keys);
  ASSERT_TRUE(undo.ok());
  EXPECT_NE(undo->status, SettingsUndo::Status::Restored);
  EXPECT_TRUE(undo->left.empty());
}

}  // namespace
}  // namespace tolvark::cli
