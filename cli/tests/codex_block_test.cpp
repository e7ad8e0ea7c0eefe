// The Codex configuration block: its text, stripping it again, setting the
// user's provider keys aside, the file a wrap writes (valid TOML with every
// key of the user in its own table) and the undo.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agents/codex_block.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kStart(kCodexStartMarker);
const std::string kEnd(kCodexEndMarker);
const std::string kAside(kCodexSetAsidePrefix);
// A line of the wrap's root block.
const std::string kOurs = "model_provider = \"tolvark\"";

TEST(CodexBlock, MarkersAndBothBlocks) {
  EXPECT_EQ(kCodexStartMarker.size(), 61u);
  EXPECT_EQ(kCodexEndMarker.size(), 21u);
  EXPECT_EQ(codex_root_block(9000), kStart +
                                        "\n"
                                        "model_provider = \"tolvark\"\n"
                                        "openai_base_url = \"http://127.0.0.1:9000/v1\"\n" +
                                        kEnd + "\n");
  EXPECT_EQ(codex_table_block(9000), kStart +
                                         "\n"
                                         "[model_providers.tolvark]\n"
                                         "name = \"OpenAI via Tolvark proxy\"\n"
                                         "base_url = \"http://127.0.0.1:9000/v1\"\n"
                                         "supports_websockets = true\n"
                                         "\n"
                                         "# Per-project savings header\n"
                                         "env_http_headers = { \"X-Brindlet-Project\" = \"TOLVARK_PROJECT\" }\n" +
                                         kEnd + "\n");
}

TEST(CodexBlock, StripCases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Every byte outside the blocks stays: blank lines, line ends, no final line end.
      {codex_root_block(1) + "\n\nmodel = \"o3\"\n\n" + codex_table_block(1), "\n\nmodel = \"o3\"\n\n"},
      {"a = 1\n" + kStart + "\nb = 2\n", "a = 1\n" + kStart + "\nb = 2\n"},  // no end marker: kept
      {kEnd + "\n" + kStart + "\nx = 1", kEnd + "\n" + kStart + "\nx = 1"},
      {"a = 1\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n"},
      {"a = 1\r", "a = 1\r"},
      {kAside + "model_provider = \"openai\"\nmodel = \"o3\"", "model_provider = \"openai\"\nmodel = \"o3\""},
      {"x = 1\n" + kStart + "\n" + kOurs + "\n" + kEnd + "\ny = 3", "x = 1\ny = 3"},
      {"\n\n  " + codex_root_block(1) + codex_table_block(2) + "\n", "\n\n  \n"},
      {"a = 1\r\n" + kStart + "\r\n" + kOurs + "\r\n" + kEnd + "\r\nb = 3\r\n", "a = 1\r\nb = 3\r\n"},
      // A block that also ended the user's last line takes that line end out again.
      {"a = 1\n" + kStart + std::string(kCodexLineEndAdded) + "\n" + kOurs + "\n" + kEnd + "\n", "a = 1"},
      {"a = 1\r\n" + kStart + std::string(kCodexLineEndAdded) + "\r\n" + kOurs + "\r\n" + kEnd + "\r\n", "a = 1"},
      {"a = 1\n" + kStart + "\n" + kOurs + "\n" + kEnd + "\n", "a = 1\n"},
      // Text written after such a block keeps that line end.
      {codex_wrapped_config("a = 1", 1) + "b = 2\n", "a = 1\nb = 2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_codex_block(c.input), c.expected) << c.input;
}

// Codex writes settings of its own into config.toml while wrapped (a model
// chosen, a project trusted); its TOML editor adds a root key after the
// wrap's root keys and a table after the wrap's table, before the end
// markers. The undo keeps them, and what it leaves is TOML.
TEST(CodexBlock, WhatCodexWritesInsideTheBlocksStays) {
  auto inserted = [](std::string text, std::size_t nth_end, const std::string& lines) {
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i <= nth_end; ++i) at = text.find(kEnd, at + 1);
    text.insert(at, lines);
    return text;
  };
  const std::string trust = "\n[projects.\"/home/u/app\"]\ntrust_level = \"trusted\"\n";
  const std::string user = "[tools]\nweb_search = true\n";
  struct Case {
    std::string label;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a root key", inserted(codex_wrapped_config(user, 9000), 0, "model = \"gpt-5\"\n"),
       "model = \"gpt-5\"\n" + user},
      {"a table", inserted(codex_wrapped_config(user, 9000), 1, trust),
       user + "[projects.\"/home/u/app\"]\n" + "trust_level = \"trusted\"\n"},
      {"a key of the wrap's table", inserted(codex_wrapped_config(user, 9000), 1, "stream_max_retries = 3\n"), user},
      {"a table after a last line without its line end", inserted(codex_wrapped_config("x = 1", 9000), 1, trust),
       "x = 1\n[projects.\"/home/u/app\"]\ntrust_level = \"trusted\"\n"},
      {"a multi-line value", inserted(codex_wrapped_config(user, 9000), 0, "notify = [\n  \"[x]\",\n]\n"),
       "notify = [\n  \"[x]\",\n]\n" + user},
  };
  for (const auto& c : cases) {
    ASSERT_NO_THROW((void)toml::parse(c.text)) << c.label << "\n" << c.text;
    std::string stripped = strip_codex_block(c.text);
    EXPECT_EQ(stripped, c.expected) << c.label << "\n" << c.text;
    EXPECT_NO_THROW((void)toml::parse(stripped)) << c.label;
    // A second wrap keeps them too.
    EXPECT_EQ(strip_codex_block(codex_wrapped_config(c.text, 7000)), c.expected) << c.label;
  }
  // A root key of the wrap's is the wrap's whatever value it was given
  // meanwhile; the user's own comes back, once.
  const std::string own = "model_provider = \"openai\"\n" + user;
  std::string changed = codex_wrapped_config(own, 9000);
  changed.replace(changed.find(kOurs), kOurs.size(), "model_provider = \"oss\"");
  EXPECT_EQ(strip_codex_block(changed), own);
  // A root block whose end marker went keeps the user's text that follows it.
  std::string wrapped = codex_wrapped_config(user, 9000);
  wrapped.erase(wrapped.find(kEnd), kEnd.size() + 1);
  EXPECT_EQ(strip_codex_block(wrapped), user);
}

TEST(CodexBlock, SetAsideOnlyRootProviderStatements) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"model_provider = \"openai\"\nmodel = \"o3\"", kAside + "model_provider = \"openai\"\nmodel = \"o3\""},
      {"'model_provider' = 'x'\n\"openai_base_url\"   =  \"y\"",
       kAside + "'model_provider' = 'x'\n" + kAside + "\"openai_base_url\"   =  \"y\""},
      {"model = \"o3\"\n[t]\nmodel_provider = \"x\"", "model = \"o3\"\n[t]\nmodel_provider = \"x\""},
      {"openai_base_url = \"\"\"\nhttp://x\n\"\"\"\nmodel = 1",
       kAside + "openai_base_url = \"\"\"\n" + kAside + "http://x\n" + kAside + "\"\"\"\nmodel = 1"},
      {"a = [\n  [1, 2],\n]\nmodel_provider = \"x\"", "a = [\n  [1, 2],\n]\n" + kAside + "model_provider = \"x\""},
      {"s = '''\n[h]\n'''\nmodel_provider = \"x\"", "s = '''\n[h]\n'''\n" + kAside + "model_provider = \"x\""},
      {"x = \"[#\\\"\"\nmodel_provider = \"y\"", "x = \"[#\\\"\"\n" + kAside + "model_provider = \"y\""},
      {"model_providers = 1\nmodel_provider_x = 2", "model_providers = 1\nmodel_provider_x = 2"},
      {"# model_provider = \"x\"\n  model_provider=\"y\" # c",
       "# model_provider = \"x\"\n" + kAside + "  model_provider=\"y\" # c"},
      {"[[servers]]\nmodel_provider = \"x\"", "[[servers]]\nmodel_provider = \"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(set_aside_root_provider_keys(c.input), c.expected) << c.input;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(CodexBlock, WrappedLayout) {
  std::string root = codex_root_block(8080);
  std::string table = codex_table_block(8080);
  EXPECT_EQ(codex_wrapped_config(std::nullopt, 8080), root + table);
  EXPECT_EQ(codex_wrapped_config(root + "\n" + table, 8080), root + "\n" + table);
  EXPECT_EQ(codex_wrapped_config("model = \"o3\"\n", 8080), root + "model = \"o3\"\n" + table);
  // A block left by a crashed wrap with another port is replaced, not repeated.
  std::string crashed = codex_wrapped_config("model = \"o3\"", 7000);
  std::string joined = "\n" + kStart + std::string(kCodexLineEndAdded) + table.substr(kStart.size());
  EXPECT_EQ(codex_wrapped_config(crashed, 8080), root + "model = \"o3\"" + joined);
  EXPECT_EQ(strip_codex_block(crashed), "model = \"o3\"");
  // A CRLF file gets CRLF blocks.
  EXPECT_EQ(codex_wrapped_config("a = 1\r\n", 8080), with_crlf(root) + "a = 1\r\n" + with_crlf(table));
  EXPECT_EQ(codex_wrapped_config("a = 1\r\nb = 2", 8080), with_crlf(root) + "a = 1\r\nb = 2" + with_crlf(joined));
}

const std::string kUserConfig =
    "model = \"o3\"\n"
    "approval_policy = \"on-request\"\n"
    "notes = \"\"\"\n"
    "[fake.header]\n"
    "model_provider = \"inside a string\"\n"
    "\"\"\"\n"
    "model_provider = \"openai\"\n"
    "matrix = [\n"
    "  [\"a\", \"b\"],\n"
    "]\n"
    "openai_base_url = \"https://example.test/v1\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"gpt-4o-mini\"\n"
    "model_provider = \"openai\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-server\"\n";

TEST(CodexBlock, WrappedConfigIsTomlWithTheUserKeysInTheirTables) {
  for (const std::string& user : {kUserConfig, with_crlf(kUserConfig)}) {
    std::string wrapped = codex_wrapped_config(user, 8181);
    toml::table config;
    try {
      config = toml::parse(wrapped);
    } catch (const toml::parse_error& error) {
      FAIL() << error.description() << "\n" << wrapped;
    }
    EXPECT_EQ(config["model_provider"].value<std::string>(), "tolvark");
    EXPECT_EQ(config["openai_base_url"].value<std::string>(), "http://127.0.0.1:8181/v1");
    EXPECT_EQ(config["model"].value<std::string>(), "o3");
    EXPECT_EQ(config["approval_policy"].value<std::string>(), "on-request");
    EXPECT_EQ(config["notes"].value<std::string>(), "[fake.header]\nmodel_provider = \"inside a string\"\n");
    EXPECT_EQ(config["matrix"][0][1].value<std::string>(), "b");
    EXPECT_EQ(config["profiles"]["fast"]["model"].value<std::string>(), "gpt-4o-mini");
    EXPECT_EQ(config["profiles"]["fast"]["model_provider"].value<std::string>(), "openai");
    EXPECT_EQ(config["mcp_servers"]["docs"]["command"].value<std::string>(), "docs-server");

    const toml::table* tolvark = config["model_providers"]["tolvark"].as_table();
    ASSERT_NE(tolvark, nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *tolvark) keys.emplace_back(key.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "env_http_headers", "name", "supports_websockets"}));
    EXPECT_EQ((*tolvark)["base_url"].value<std::string>(), "http://127.0.0.1:8181/v1");
    EXPECT_EQ((*tolvark)["env_http_headers"]["X-Brindlet-Project"].value<std::string>(), "TOLVARK_PROJECT");
    EXPECT_EQ(config["mcp_servers"]["docs"].as_table()->size(), 1u);

    // Stripping gives the user's text back byte for byte, provider keys included.
    EXPECT_EQ(strip_codex_block(wrapped), user);
  }
}

const std::string kBom = "\xEF\xBB\xBF";

// toml++ on `text`: a message naming the first error, or nothing.
std::optional<std::string> toml_error(const std::string& text) {
  try {
    toml::table parsed = toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    return std::string(error.description());
  }
}

// User files the blocks can join: every file the wrap writes parses as TOML
// and points Codex at the proxy, and the undo gives the user's file back.
TEST(CodexBlock, UserFilesTheBlocksJoinGiveValidToml) {
  const std::vector<std::optional<std::string>> files = {
      std::nullopt,
      "",
      kBom + "model = \"o3\"\n",
      kBom + "model_provider = \"openai\"\nmodel = \"o3\"",
      "\"model_provider\" = 'openai'\r\n[tui]\r\nanimations = false\r\n",
      "model_provider.nested = 1\n",
      "[model_providers.other]\nname = \"x\"\n",
      "[model_providers]\nother = { name = \"x\" }\n",
      "model_providers.other.name = \"x\"\n",
      "[profiles.p]\nmodel_providers.tolvark.name = \"x\"\nmodel_provider = \"x\"\n",
      "[[servers]]\nname = \"a\"\n[[servers]]\nname = \"b\"",
      "notes = \"\"\"\n[model_providers.tolvark]\n\"\"\"\n",
      "# [model_providers.tolvark]\n",
  };
  for (const auto& file : files) {
    const std::string label = file.value_or("(no file)");
    EXPECT_EQ(codex_config_conflict(file.value_or("")), std::nullopt) << label;
    std::string wrapped = codex_wrapped_config(file, 8484);
    toml::table config;
    try {
      config = toml::parse(std::string_view(wrapped).substr(wrapped.starts_with(kBom) ? kBom.size() : 0));
    } catch (const toml::parse_error& error) {
      ADD_FAILURE() << label << ": " << error.description() << "\n" << wrapped;
      continue;
    }
    EXPECT_EQ(config["model_provider"].value<std::string>(), "tolvark") << label;
    EXPECT_EQ(config["openai_base_url"].value<std::string>(), "http://127.0.0.1:8484/v1") << label;
    EXPECT_EQ(config["model_providers"]["tolvark"]["base_url"].value<std::string>(), "http://127.0.0.1:8484/v1")
        << label;
    EXPECT_EQ(wrapped.starts_with(kBom), file && file->starts_with(kBom)) << label;
    if (file) {
      EXPECT_EQ(strip_codex_block(wrapped), *file) << label;
    }
  }
}

// User files that already define what the blocks define: the wrap refuses
// them, since Codex would refuse the file it wrote (toml++ agrees, but for an
// array of tables, under whose last element the table would land).
TEST(CodexBlock, UserFilesThatDefineWhatTheBlocksDefineAreRefused) {
  const std::string tolvark = "already defines a model provider named \"tolvark\"";
  const std::string inline_table = "defines `model_providers` as a value of its own";
  struct Case {
    std::string text;
    std::string why;  // the start of the reason
    bool invalid_toml = true;
  };
  const std::vector<Case> cases = {
      {"[model_providers.tolvark]\nname = \"mine\"\n", tolvark},
      {"[model_providers]\ntolvark = { name = \"mine\" }\n", tolvark},
      {"[model_providers]\ntolvark.name = \"mine\"\n", tolvark},
      {"model_providers.tolvark.name = \"mine\"\n", tolvark},
      {"model_providers . \"tolvark\" . name = \"mine\"\r\n", tolvark},
      {"[ \"model_providers\" . 'tolvark' ]\nname = \"mine\"\n", tolvark},
      {"[\"model_\\u0070roviders\".tolvark]\nname = \"mine\"\n", tolvark},
      {"[model_providers.tolvark.env_http_headers]\nX = \"y\"\n", tolvark},
      {kBom + "[model_providers.tolvark]\nname = \"mine\"\n", tolvark},
      {"model_providers = { other = { name = \"x\" } }\n", inline_table},
      {"[[model_providers]]\nname = \"x\"\n", inline_table, false},
      {"[model_provider]\nx = 1\n", "defines `model_provider` as a table"},
      {"[openai_base_url.x]\ny = 1\n", "defines `openai_base_url` as a table"},
  };
  for (const auto& c : cases) {
    auto why = codex_config_conflict(c.text);
    ASSERT_TRUE(why) << c.text;
    EXPECT_TRUE(why->starts_with(c.why)) << c.text << ": " << *why;
    std::string naive = codex_wrapped_config(c.text, 8484);
    EXPECT_EQ(toml_error(naive.substr(naive.starts_with(kBom) ? kBom.size() : 0)).has_value(), c.invalid_toml)
        << c.text << "\n"
        << naive;
  }
}

// CODEX_HOME pointed at a fresh folder for one test.
class CodexFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CODEX_HOME", codex_.c_str(), 1); }
  void TearDown() override { unsetenv("CODEX_HOME"); }

  TempDir dir_;
  std::string codex_ = dir_ / "nested/codex";
  std::string config_ = codex_ + "/config.toml";
  std::string backup_ = codex_ + "/config.toml.tolvark-backup";
};

TEST_F(CodexFilesTest, PathsFollowCodexHomeThenHome) {
  EXPECT_EQ(codex_config_paths().config, config_);
  EXPECT_EQ(codex_config_paths().backup, backup_);
  unsetenv("CODEX_HOME");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(codex_config_paths().config, "/home/someone/.codex/config.toml");
  unsetenv("HOME");
  EXPECT_EQ(codex_config_paths().backup, "./.codex/config.toml.tolvark-backup");
  if (home) setenv("HOME", saved.c_str(), 1);
}

TEST_F(CodexFilesTest, WriteBacksUpOnceAndKeepsTheMode) {
  std::filesystem::create_directories(codex_);
  write_file(config_, kUserConfig, 0640);
  auto written = write_codex_block(8080);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, config_);
  EXPECT_EQ(read_file(backup_), kUserConfig);
  EXPECT_EQ(read_file(config_), codex_wrapped_config(kUserConfig, 8080));
  struct stat info {};
  ASSERT_EQ(stat(config_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A second wrap keeps the first backup and a single pair of blocks.
  ASSERT_TRUE(write_codex_block(9090).ok());
  EXPECT_EQ(read_file(backup_), kUserConfig);
  EXPECT_EQ(read_file(config_), codex_wrapped_config(kUserConfig, 9090));

  auto undone = unwrap_codex();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(config_), kUserConfig);
  EXPECT_FALSE(exists(backup_));
}

// A backup is a plain copy: the setuid, setgid and sticky bits of the file
// are not carried over to it.
TEST_F(CodexFilesTest, BackupCarriesNoSpecialBits) {
  std::filesystem::create_directories(codex_);
  write_file(config_, kUserConfig, 0640);
  ASSERT_EQ(chmod(config_.c_str(), 07750), 0);
  ASSERT_TRUE(write_codex_block(8080).ok());
  struct stat info {};
  ASSERT_EQ(stat(backup_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(backup_), kUserConfig);
}

// A HOME that is not valid text never sends the wrap or its undo to a
// folder beside the working one.
TEST_F(CodexFilesTest, HomeThatIsNotUtf8IsRefused) {
  unsetenv("CODEX_HOME");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", (dir_ / "home\xff").c_str(), 1);
  auto written = write_codex_block(8080);
  auto undone = unwrap_codex();
  if (home) setenv("HOME", saved.c_str(), 1);
  const std::string error = "HOME is not valid UTF-8 text, so the agent's files cannot be found; left them unchanged";
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), error);
  ASSERT_FALSE(undone.ok());
  EXPECT_EQ(undone.error(), error);
  EXPECT_FALSE(exists(dir_ / "home\xff"));
}

TEST_F(CodexFilesTest, WriteWithoutAFileCreatesTheFolderAndNoBackup) {
  ASSERT_TRUE(write_codex_block(8080).ok());
  EXPECT_EQ(read_file(config_), codex_wrapped_config(std::nullopt, 8080));
  EXPECT_FALSE(exists(backup_));
  auto undone = unwrap_codex();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Removed);
  EXPECT_EQ(undone->path, config_);
  EXPECT_FALSE(exists(config_));
}

TEST_F(CodexFilesTest, WriteErrors) {
  std::filesystem::create_directories(config_);  // a folder where the file should be
  auto folder = write_codex_block(8080);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Failed to backup " + config_);
  EXPECT_EQ(folder.failure().causes, std::vector<std::string>{"Not a regular file"});

  write_file(dir_ / "plain", "x");
  setenv("CODEX_HOME", (dir_ / "plain/codex").c_str(), 1);
  auto blocked = write_codex_block(8080);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Failed to create " + (dir_ / "plain/codex"));
  EXPECT_EQ(blocked.failure().causes, std::vector<std::string>{"Not a directory (os error 20)"});
}

TEST_F(CodexFilesTest, UnwrapOutcomes) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> backup;
    UnwrapStatus status;
    std::optional<std::string> after;  // nullopt: no file afterwards
    bool backup_kept = false;
  };
  std::string wrapped = codex_wrapped_config("model = \"o3\"\n", 8080);
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, UnwrapStatus::Noop, std::nullopt},
      {"model = \"o3\"\n", std::nullopt, UnwrapStatus::Noop, "model = \"o3\"\n"},
      {wrapped, std::nullopt, UnwrapStatus::Cleaned, "model = \"o3\"\n"},
      {codex_wrapped_config(std::nullopt, 8080), std::nullopt, UnwrapStatus::Removed, std::nullopt},
      {"a = 1\n" + kStart + "\nb = 2\n", std::nullopt, UnwrapStatus::Cleaned, "a = 1\n" + kStart + "\nb = 2\n"},
      {codex_wrapped_config(std::string("model = \"o3\"\r\n"), 8080), "model = \"o3\"\r\n", UnwrapStatus::Restored,
       "model = \"o3\"\r\n"},
      // The file was deleted since the backup was made: the backup stays.
      {std::nullopt, "x = 1\n", UnwrapStatus::Noop, std::nullopt, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::filesystem::remove_all(codex_);
    std::filesystem::create_directories(codex_);
    if (c.config) write_file(config_, *c.config);
    if (c.backup) write_file(backup_, *c.backup, 0600);
    auto undone = unwrap_codex();
    ASSERT_TRUE(undone.ok()) << i << ": " << undone.error();
    EXPECT_EQ(undone->status, c.status) << i;
    EXPECT_EQ(undone->path, config_);
    EXPECT_EQ(exists(config_), c.after.has_value()) << i;
    if (c.after) {
      EXPECT_EQ(read_file(config_), *c.after) << i;
    }
    EXPECT_EQ(exists(backup_), c.backup_kept) << i;
    EXPECT_EQ(undone->kept_backup.empty(), !c.backup_kept) << i;
    if (c.backup && !c.backup_kept) {
      struct stat info {};
      ASSERT_EQ(stat(config_.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u) << i;
    }
  }
}

// A wrap's change to the file, then the file changed while the wrap runs,
// then the undo: only the wrap's blocks go, and the backup is put back only
// while nothing else has changed.
TEST_F(CodexFilesTest, UndoKeepsWhatChangedDuringTheWrap) {
  const std::string before = "model = \"o3\"\n";
  const std::string trusted = "[projects.\"/home/me/repo\"]\ntrust_level = \"trusted\"\n";
  struct Case {
    std::string label;
    std::string edit;                          // appended to the wrapped file
    std::string retouched_from, retouched_to;  // a replacement in the wrapped file
    UnwrapStatus status;
    std::string after;
    bool backup_kept;
  };
  const std::vector<Case> cases = {
      {"untouched", "", "", "", UnwrapStatus::Restored, before, false},
      {"only line ends changed", "\r\n", "\n", "\r\n", UnwrapStatus::Cleaned, "model = \"o3\"\r\n\r\n", true},
      {"a project trusted by the agent", trusted, "", "", UnwrapStatus::Cleaned, before + trusted, true},
      {"the user's own line changed", "", "model = \"o3\"", "model = \"o4\"", UnwrapStatus::Cleaned, "model = \"o4\"\n",
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(codex_);
    std::filesystem::create_directories(codex_);
    write_file(config_, before, 0640);
    ASSERT_TRUE(write_codex_block(8080).ok()) << c.label;
    std::string wrapped = read_file(config_);
    if (!c.retouched_from.empty()) {
      std::string text;
      for (std::size_t at = 0, next; at < wrapped.size(); at = next + c.retouched_from.size()) {
        next = wrapped.find(c.retouched_from, at);
        if (next == std::string::npos) {
          text += wrapped.substr(at);
          break;
        }
        text += wrapped.substr(at, next - at) + c.retouched_to;
      }
      wrapped = text;
    }
    write_file(config_, wrapped + c.edit, 0640);

    auto undone = unwrap_codex();
    ASSERT_TRUE(undone.ok()) << c.label << ": " << undone.error();
    EXPECT_EQ(undone->status, c.status) << c.label;
    EXPECT_EQ(read_file(config_), c.after) << c.label;
    EXPECT_NO_THROW(toml::parse(read_file(config_))) << c.label;
    EXPECT_EQ(exists(backup_), c.backup_kept) << c.label;
    if (c.backup_kept) {
      EXPECT_EQ(read_file(backup_), before) << c.label;
      EXPECT_EQ(undone->kept_backup, "  Kept " + backup_ + ": " + config_ +
                                         " changed since the wrap began, so only what the wrap added was taken out.\n")
          << c.label;
    } else {
      EXPECT_EQ(undone->kept_backup, "") << c.label;
    }
  }
}

// Whatever the user's line ends and final line, an edit made while the wrap
// runs is kept and the undo takes out exactly the bytes the wrap added.
TEST_F(CodexFilesTest, UndoAfterAnEditKeepsEveryByteOfTheUser) {
  struct Case {
    std::string label;
    std::string before;
    std::string edit;  // appended to the wrapped file
  };
  const std::vector<Case> cases = {
      {"CRLF", "model = \"o3\"\r\n# mine\r\n\r\n[tui]\r\nanimations = false\r\n",
       "[projects.\"/repo\"]\r\ntrust_level = \"trusted\"\r\n"},
      {"CRLF, no final line end", "model = \"o3\"\r\n[tui]\r\nanimations = false",
       "[projects.\"/repo\"]\r\ntrust_level = \"trusted\"\r\n"},
      {"LF, no final line end", "model = \"o3\"", "[projects.\"/repo\"]\ntrust_level = \"trusted\"\n"},
      {"blank lines kept", "\n\nmodel = \"o3\"\n\n\n", "# a note\n"},
      {"provider keys set aside", "model_provider = \"openai\"\r\nmodel = \"o3\"\r\n", "# a note\r\n"},
  };
  for (const auto& c : cases) {
    for (bool edited : {false, true}) {
      std::filesystem::remove_all(codex_);
      std::filesystem::create_directories(codex_);
      write_file(config_, c.before, 0640);
      ASSERT_TRUE(write_codex_block(8080).ok()) << c.label;
      std::string wrapped = read_file(config_);
      EXPECT_NO_THROW(toml::parse(wrapped)) << c.label;
      if (edited) write_file(config_, wrapped + c.edit, 0640);
      auto undone = unwrap_codex();
      ASSERT_TRUE(undone.ok()) << c.label << ": " << undone.error();
      EXPECT_EQ(undone->status, edited ? UnwrapStatus::Cleaned : UnwrapStatus::Restored) << c.label;
      // The edit starts a line of its own: the line end the wrap gave the
      // user's last line stays.
      std::string eol = c.before.find("\r\n") != std::string::npos ? "\r\n" : "\n";
      std::string expected = c.before.ends_with('\n') ? c.before + c.edit : c.before + eol + c.edit;
      EXPECT_EQ(read_file(config_), edited ? expected : c.before) << c.label << " edited " << edited;
      EXPECT_NO_THROW(toml::parse(read_file(config_))) << c.label << " edited " << edited;
    }
  }
}

// A backup left from an earlier wrap whose file has changed since, or a
// backup that is not a regular file of this user, never overwrites the file.
TEST_F(CodexFilesTest, StaleOrStrangeBackupsNeverOverwriteTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  const std::string user = "model = \"o3\"\n[projects.\"/repo\"]\ntrust_level = \"trusted\"\n";
  const std::string notes = dir_ / "notes.txt";
  struct Case {
    std::string label;
    std::function<void()> plant;
    std::string reason;  // empty: a stale backup, kept as it is
  };
  // A link that leads nowhere stops the wrap before it changes anything.
  std::filesystem::create_directories(codex_);
  write_file(config_, user, 0640);
  std::filesystem::create_symlink(dir_ / "gone", backup_);
  ASSERT_FALSE(write_codex_block(8080).ok());
  EXPECT_EQ(read_file(config_), user);
  EXPECT_FALSE(exists(dir_ / "gone"));

  const std::vector<Case> cases = {
      {"stale", [&] { write_file(backup_, "model = \"gpt-4\"\n", 0600); }, ""},
      {"linked", [&] { std::filesystem::create_symlink(notes, backup_); }, "it is a symbolic link"},
      {"folder", [&] { std::filesystem::create_directories(backup_); }, "it is not a regular file"},
      {"another user's",
       [&] {
         write_file(backup_, user, 0644);
         ASSERT_EQ(chown(backup_.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(codex_);
    std::filesystem::create_directories(codex_);
    write_file(notes, "my notes\n", 0600);
    write_file(config_, user, 0640);
    c.plant();
    ASSERT_TRUE(write_codex_block(8080).ok()) << c.label;  // the backup there is kept
    auto undone = unwrap_codex();
    ASSERT_TRUE(undone.ok()) << c.label << ": " << undone.error();
    EXPECT_EQ(undone->status, UnwrapStatus::Cleaned) << c.label;
    EXPECT_EQ(read_file(config_), strip_codex_block(user)) << c.label;
    EXPECT_EQ(read_file(notes), "my notes\n") << c.label;
    EXPECT_TRUE(std::filesystem::symlink_status(backup_).type() != std::filesystem::file_type::not_found) << c.label;
    if (c.reason.empty()) {
      EXPECT_EQ(read_file(backup_), "model = \"gpt-4\"\n") << c.label;
      EXPECT_NE(undone->kept_backup.find("changed since the wrap began"), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(undone->kept_backup, "  Left " + backup_ + " alone (" + c.reason +
                                         "); only what the wrap added was taken out of " + config_ + ".\n")
          << c.label;
    }
  }
}

// Codex's file may be a link into the user's dotfiles: the wrap and its undo
// write through it, and a file without owner write permission is refused.
TEST_F(CodexFilesTest, LinkedFileWrittenThroughAndReadOnlyFileRefused) {
  const std::string target = dir_ / "dotfiles/config.toml";
  std::filesystem::create_directories(dir_ / "dotfiles");
  std::filesystem::create_directories(codex_);
  write_file(target, "model = \"o3\"\n", 0600);
  std::filesystem::create_symlink(target, config_);
  ASSERT_TRUE(write_codex_block(8080).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(config_));
  EXPECT_EQ(read_file(target), codex_wrapped_config(std::string("model = \"o3\"\n"), 8080));
  auto undone = unwrap_codex();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_TRUE(std::filesystem::is_symlink(config_));
  EXPECT_EQ(read_file(target), "model = \"o3\"\n");

  // A link to a file that holds nothing but the block is emptied, not unlinked.
  write_file(target, codex_wrapped_config(std::nullopt, 8080), 0600);
  undone = unwrap_codex();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_TRUE(std::filesystem::is_symlink(config_));
  EXPECT_EQ(read_file(target), "");

  std::filesystem::remove(config_);
  write_file(config_, "model = \"o3\"\n", 0444);
  auto refused = write_codex_block(8080);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to write Codex config");
  EXPECT_EQ(refused.failure().causes, std::vector<std::string>{config_ + " has no write permission for its owner"});
  EXPECT_EQ(read_file(config_), "model = \"o3\"\n");
  EXPECT_FALSE(exists(backup_));
}

TEST_F(CodexFilesTest, FileThatDefinesTheProviderIsLeftUntouched) {
  std::filesystem::create_directories(codex_);
  const std::string mine = kBom + "[model_providers]\r\ntolvark = { name = \"mine\" }\r\n";
  write_file(config_, mine, 0640);
  auto refused = write_codex_block(8080);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), config_ +
                                 " already defines a model provider named \"tolvark\" (rename it, or run `tolvark "
                                 "unwrap codex` when an earlier wrap left it); left it unchanged");
  EXPECT_EQ(read_file(config_), mine);
  EXPECT_FALSE(exists(backup_));
}

// A file with a byte-order mark keeps it first through the wrap and its undo.
TEST_F(CodexFilesTest, ByteOrderMarkStaysFirst) {
  std::filesystem::create_directories(codex_);
  const std::string mine = kBom + "model_provider = \"openai\"\nmodel = \"o3\"\n";
  write_file(config_, mine, 0640);
  ASSERT_TRUE(write_codex_block(8080).ok());
  std::string wrapped = read_file(config_);
  EXPECT_TRUE(wrapped.starts_with(kBom + kStart)) << wrapped;
  EXPECT_NE(wrapped.find(kAside + "model_provider = \"openai\""), std::string::npos) << wrapped;
  write_file(config_, wrapped + "# later\n", 0640);
  auto undone = unwrap_codex();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_EQ(read_file(config_), mine + "# later\n");
}

// A config.toml with a second hard link keeps it through a wrap and its undo.
TEST_F(CodexFilesTest, HardLinkedFileStaysOneFile) {
  std::filesystem::create_directories(codex_);
  const std::string other = dir_ / "dotfiles-config.toml";
  write_file(config_, "model = \"o3\"\n", 0640);
  std::filesystem::create_hard_link(config_, other);
  ASSERT_TRUE(write_codex_block(8080).ok());
  EXPECT_EQ(read_file(other), read_file(config_));
  auto undone = unwrap_codex();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(other), "model = \"o3\"\n");
  EXPECT_EQ(std::filesystem::hard_link_count(config_), 2u);

  // A file that held only the block keeps its name and its link, emptied.
  write_file(config_, codex_wrapped_config(std::nullopt, 8080));
  undone = unwrap_codex();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_EQ(read_file(other), "");
  EXPECT_EQ(std::filesystem::hard_link_count(config_), 2u);
}

TEST(UnwrapStatusWords, AreTheFourWords) {
  EXPECT_EQ(unwrap_status_word(UnwrapStatus::Restored), "restored");
  EXPECT_EQ(unwrap_status_word(UnwrapStatus::Cleaned), "cleaned");
  EXPECT_EQ(unwrap_status_word(UnwrapStatus::Removed), "removed");
  EXPECT_EQ(unwrap_status_word(UnwrapStatus::Noop), "noop");
}

}  // namespace
}  // namespace tolvark::cli
