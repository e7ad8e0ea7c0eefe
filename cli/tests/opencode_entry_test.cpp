// The OpenCode provider entry, the model list and the OpenCode undo.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/opencode_entry.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "commands/wrap_opencode.h"
#include "mock_provider.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::exists;
using tolvark::testing::MockProvider;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string pretty(const boost::json::object& object) { return json::to_pretty(object); }

// The model-list client honours the proxy variables; the mock upstream is
// reached directly whatever this machine sets.
class ModelListTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }
  void TearDown() override { unsetenv("no_proxy"); }
};

TEST(OpenCodeModels, ModelsAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://up.test/v1/chat/completions/", "https://up.test/v1/models"},
      {"https://up.test/v1/chat/completions", "https://up.test/v1/models"},
      {"https://up.test/chat/completions/x/chat/completions", "https://up.test/models/x/models"},
      {"https://up.test/v1", "https://up.test/v1/models"},
      {"https://up.test/v1///", "https://up.test/v1/models"},
      {"https://up.test/v1/models", "https://up.test/v1/models"},
      {"https://up.test/v1/models/", "https://up.test/v1/models"},
      {"https://up.test/chat/completions/v1", "https://up.test/chat/completions/v1/models"},
  };
  for (const auto& [upstream, expected] : cases) EXPECT_EQ(models_url(upstream), expected) << upstream;
}

TEST(OpenCodeModels, ModelMapsAndReplies) {
  EXPECT_EQ(pretty(default_model_map()),
            "{\n"
            "  \"claude-sonnet-4-6\": {\n"
            "    \"limit\": {\n"
            "      \"context\": 200000,\n"
            "      \"output\": 16384\n"
            "    },\n"
            "    \"name\": \"Claude Sonnet 4.6\"\n"
            "  },\n"
            "  \"deepseek-v4-flash\": {\n"
            "    \"limit\": {\n"
            "      \"context\": 128000,\n"
            "      \"output\": 16384\n"
            "    },\n"
            "    \"name\": \"DeepSeek v4 Flash\"\n"
            "  },\n"
            "  \"gpt-4o\": {\n"
            "    \"limit\": {\n"
            "      \"context\": 128000,\n"
            "      \"output\": 16384\n"
            "    },\n"
            "    \"name\": \"GPT-4o\"\n"
            "  },\n"
            "  \"llama-3.3-70b-versatile\": {\n"
            "    \"limit\": {\n"
            "      \"context\": 128000,\n"
            "      \"output\": 8192\n"
            "    },\n"
            "    \"name\": \"Llama 3.3 70B\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::to_compact(inline_model_map()),
            "{\"claude-opus-4-6\":{\"limit\":{\"context\":200000,\"output\":16384},\"name\":\"Claude Opus 4.6\"},"
            "\"claude-sonnet-4-6\":{\"limit\":{\"context\":200000,\"output\":16384},\"name\":\"Claude Sonnet 4.6\"},"
            "\"gpt-4o\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"GPT-4o\"}}");

  auto fetched = model_map_from_reply(R"({"data":[{"id":"m1"},{"id":5},"m2",{"id":"m1","x":1},{"name":"n"}]})");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(json::to_compact(*fetched), "{\"m1\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"m1\"}}");
  for (const char* body : {R"({"data":[]})", R"({"error":"bad key"})", R"({"data":{"id":"m"}})", "not json",
                           R"([{"id":"m"}])", R"({"data":[{"id":7}]})", ""}) {
    EXPECT_FALSE(model_map_from_reply(body)) << body;
  }
}

TEST_F(ModelListTest, FetchAsksTheModelsAddressWithTheKey) {
  MockProvider upstream(200, R"({"object":"list","data":[{"id":"up-b"},{"id":"up-a"}]})");
  auto models = fetch_model_map(upstream.base_url() + "/v1/chat/completions/", std::string("sk-test"));
  EXPECT_EQ(json::to_compact(models),
            "{\"up-a\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"up-a\"},"
            "\"up-b\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"up-b\"}}");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sk-test");

  fetch_model_map(upstream.base_url() + "/v1", std::nullopt);
  requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/models");
  EXPECT_EQ(requests[1].header("authorization").value_or(""), "");
}

TEST_F(ModelListTest, BadRepliesGiveTheDefaultMap) {
  std::string defaults = json::to_compact(default_model_map());
  EXPECT_EQ(json::to_compact(fetch_model_map(std::nullopt, std::string("sk"))), defaults);
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {200, "<html>not json</html>"}, {401, R"({"error":{"message":"bad key"}})"}, {200, R"({"data":[]})"}}) {
    MockProvider upstream(status, body);
    EXPECT_EQ(json::to_compact(fetch_model_map(upstream.base_url() + "/v1", std::string("sk"))), defaults) << body;
    EXPECT_EQ(upstream.requests().size(), 1u);
  }
  // The body counts whatever the status.
  MockProvider failing(500, R"({"data":[{"id":"still-listed"}]})");
  EXPECT_TRUE(fetch_model_map(failing.base_url(), std::nullopt).contains("still-listed"));
  // Nobody listening.
  EXPECT_EQ(json::to_compact(fetch_model_map("http://127.0.0.1:" + std::to_string(testing::free_port()), std::nullopt)),
            defaults);
  // A key that would break the header line is not sent at all.
  MockProvider unused(200, R"({"data":[{"id":"m"}]})");
  EXPECT_EQ(json::to_compact(fetch_model_map(unused.base_url(), std::string("sk\r\nX-Evil: 1"))), defaults);
  EXPECT_TRUE(unused.requests().empty());
}

TEST(OpenCodeEntry, ProviderEntryAndInlineConfiguration) {
  boost::json::object models{{"m", boost::json::object{{"name", "m"}}}};
  EXPECT_EQ(pretty(opencode_provider_entry(9000, models)),
            "{\n"
            "  \"models\": {\n"
            "    \"m\": {\n"
            "      \"name\": \"m\"\n"
            "    }\n"
            "  },\n"
            "  \"name\": \"Tolvark Proxy\",\n"
            "  \"npm\": \"@ai-sdk/openai-compatible\",\n"
            "  \"options\": {\n"
            "    \"baseURL\": \"http://127.0.0.1:9000/v1\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(opencode_inline_config(9000),
            "{\"provider\":{\"anthropic\":{\"options\":{\"baseURL\":\"http://127.0.0.1:9000/v1\"}},"
            "\"openai\":{\"options\":{\"baseURL\":\"http://127.0.0.1:9000/v1\"}},"
            "\"tolvark\":{\"models\":" +
                json::to_compact(inline_model_map()) +
                ",\"name\":\"Tolvark Proxy\",\"npm\":\"@ai-sdk/openai-compatible\","
                "\"options\":{\"baseURL\":\"http://127.0.0.1:9000/v1\"}}}}");
}

TEST(OpenCodeEntry, MergeIntoTheUserFile) {
  boost::json::object entry{{"name", "Tolvark Proxy"}};
  struct Case {
    std::optional<std::string> existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})"},
      {R"({"theme":"dark","provider":{"other":{"a":1},"tolvark":{"old":true}}})",
       R"({"provider":{"other":{"a":1},"tolvark":{"name":"Tolvark Proxy"}},"theme":"dark"})"},
      {R"({"provider":"text","z":1})", R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}},"z":1})"},
      {R"({"a":1} trailing)", R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})"},
      {R"([1,2])", R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})"},
      {"// comment\n{}", R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})"},
  };
  for (const auto& c : cases) {
    std::string written = opencode_config_with_provider(c.existing, entry);
    auto reparsed = json::parse_json(written).value();
    EXPECT_EQ(json::to_compact(reparsed), c.expected) << c.existing.value_or("<none>");
    EXPECT_EQ(written, json::to_pretty(reparsed));
  }
}

TEST(OpenCodeEntry, TextLeftByAnUndoWithoutBackup) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"provider":{"tolvark":{"name":"Tolvark Proxy"},"other":{"a":1}},"theme":"dark"})",
       "{\n  \"provider\": {\n    \"other\": {\n      \"a\": 1\n    }\n  },\n  \"theme\": \"dark\"\n}"},
      {R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})", ""},
      {R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}},"k":1})", "{\n  \"k\": 1\n}"},
      {R"({"note":"tolvark wrap opencode"})", "{\n  \"note\": \"tolvark wrap opencode\"\n}"},
      {R"(["Tolvark Proxy"])", "[\n  \"Tolvark Proxy\"\n]"},
      {R"({"provider":{"tolvark":{}}})", std::nullopt},  // no marker
      {"{\"name\": \"Tolvark Proxy\",} // mine", "{\n  \"name\": \"Tolvark Proxy\"\n}"},
      {"{\"name\": \"Tolvark Proxy\" \"k\": 1}", std::nullopt},  // not JSON, even with comments
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_config_without_provider(c.text), c.expected) << c.text;
}

// OPENCODE_HOME pointed at a fresh folder for one test.
class OpenCodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OPENCODE_HOME", home_.c_str(), 1); }
  void TearDown() override { unsetenv("OPENCODE_HOME"); }

  TempDir dir_;
  std::string home_ = dir_ / "oc";
  std::string config_ = home_ + "/opencode.json";
  std::string backup_ = home_ + "/opencode.json.tolvark-backup";
};

TEST_F(OpenCodeFilesTest, WriteThenUndo) {
  EXPECT_EQ(opencode_config_paths().config, config_);
  EXPECT_EQ(opencode_config_paths().backup, backup_);
  std::filesystem::create_directories(home_);
  const std::string original = "{\r\n  \"theme\": \"dark\" }\r\n";
  write_file(config_, original);
  auto entry = opencode_provider_entry(8080, default_model_map());
  auto written = write_opencode_provider(entry);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(backup_), original);
  EXPECT_EQ(read_file(config_), opencode_config_with_provider(original, entry));
  auto undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(config_), original);
  EXPECT_FALSE(exists(backup_));

  // Without a backup the provider is removed, and the file with it when nothing else remains.
  std::filesystem::remove(config_);
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  EXPECT_FALSE(exists(backup_));
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Removed);
  EXPECT_FALSE(exists(config_));
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Noop);

  write_file(config_, R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}},"k":1})");
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_EQ(read_file(config_), "{\n  \"k\": 1\n}");
}

TEST_F(OpenCodeFilesTest, ReadErrorsEndTheWrite) {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(backup_);  // an odd backup is never replaced
  std::filesystem::create_directories(config_);
  auto written = write_opencode_provider(opencode_provider_entry(8080, default_model_map()));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Failed to read OpenCode config");
  EXPECT_EQ(written.failure().causes, std::vector<std::string>{"Is a directory (os error 21)"});
}

// OpenCode accepts comments and trailing commas in its file: a wrap keeps
// everything of such a file, and refuses, untouched, one that still does not
// parse or does not hold an object.
TEST_F(OpenCodeFilesTest, CommentedFilesKeepTheirProvidersAndBrokenOnesAreRefused) {
  std::filesystem::create_directories(home_);
  const std::string commented =
      "{\n  // my providers\n  \"provider\": {\"mine\": {\"npm\": \"x\",},},\n  /* look */ \"theme\": \"dark\",\n}\n";
  write_file(config_, commented, 0640);
  auto entry = opencode_provider_entry(8080, default_model_map());
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  auto written = json::parse_json(read_file(config_)).value().as_object();
  EXPECT_EQ(json::to_compact(written.at("provider").at("mine")), R"({"npm":"x"})");
  EXPECT_EQ(written.at("provider").at("tolvark"), entry);
  EXPECT_EQ(written.at("theme"), "dark");
  auto undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(config_), commented);

  struct Case {
    std::string text;
    std::string error;
    std::vector<std::string> causes;
  };
  const std::string not_json = " is not valid JSON, even with comments and trailing commas; left it unchanged";
  const std::vector<Case> cases = {
      {"{\n  \"theme\": \"dark\"\n  \"provider\": {}\n}", config_ + not_json, {"syntax error at line 3, column 3"}},
      {"{\"a\": 1} trailing", config_ + not_json, {"extra data at line 1, column 10"}},
      {"{\"a\": ", config_ + not_json, {"incomplete JSON at line 1, column 7"}},
      {"[1, 2]", config_ + " holds an array, not a JSON object; left it unchanged", {}},
      {"\"Tolvark Proxy\"", config_ + " holds a string, not a JSON object; left it unchanged", {}},
  };
  for (const auto& c : cases) {
    write_file(config_, c.text, 0640);
    auto refused = write_opencode_provider(entry);
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.error(), c.error) << c.text;
    EXPECT_EQ(refused.failure().causes, c.causes) << c.text;
    EXPECT_EQ(read_file(config_), c.text);
    EXPECT_FALSE(exists(backup_)) << c.text;
  }

  // A blank file counts as an empty object, and comes back as it was.
  write_file(config_, "\n", 0640);
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(config_), "\n");
}

// The file changed while the wrap ran: only the Tolvark provider goes, and
// the backup is put back only when nothing else has changed.
TEST_F(OpenCodeFilesTest, UndoKeepsWhatChangedDuringTheWrap) {
  std::filesystem::create_directories(home_);
  const std::string before = "{\"provider\": {\"mine\": {\"npm\": \"x\"}}, \"theme\": \"dark\"}\n";
  auto entry = opencode_provider_entry(8080, default_model_map());
  struct Case {
    std::string label;
    std::function<std::string(boost::json::object)> change;  // of the wrapped file's value
    UnwrapStatus status;
    std::string after;  // compact JSON, or the exact text when restored
  };
  auto as_text = [](const boost::json::object& value) { return json::to_compact(value); };
  const std::vector<Case> cases = {
      {"untouched", as_text, UnwrapStatus::Restored, before},
      {"laid out anew", [](boost::json::object value) { return json::to_compact(value) + "\n// by OpenCode\n"; },
       UnwrapStatus::Restored, before},
      {"the theme changed",
       [](boost::json::object value) {
         value["theme"] = "light";
         return json::to_pretty(value);
       },
       UnwrapStatus::Cleaned, R"({"provider":{"mine":{"npm":"x"}},"theme":"light"})"},
      {"a provider added",
       [](boost::json::object value) {
         value["provider"].as_object()["added"] = boost::json::object{{"npm", "y"}};
         return json::to_pretty(value);
       },
       UnwrapStatus::Cleaned, R"({"provider":{"added":{"npm":"y"},"mine":{"npm":"x"}},"theme":"dark"})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    write_file(config_, before, 0640);
    ASSERT_TRUE(write_opencode_provider(entry).ok()) << c.label;
    write_file(config_, c.change(json::parse_json(read_file(config_)).value().as_object()), 0640);
    auto undone = unwrap_opencode();
    ASSERT_TRUE(undone.ok()) << c.label << ": " << undone.error();
    EXPECT_EQ(undone->status, c.status) << c.label;
    if (c.status == UnwrapStatus::Restored) {
      EXPECT_EQ(read_file(config_), c.after) << c.label;
      EXPECT_FALSE(exists(backup_)) << c.label;
      EXPECT_EQ(undone->kept_backup, "") << c.label;
    } else {
      EXPECT_EQ(json::to_compact(json::parse_json(read_file(config_)).value()), c.after) << c.label;
      EXPECT_EQ(read_file(backup_), before) << c.label;
      EXPECT_EQ(undone->kept_backup, "  Kept " + backup_ + ": " + config_ +
                                         " changed since the wrap began, so only what the wrap added was taken out.\n")
          << c.label;
    }
  }

  // A linked backup is neither followed nor put back.
  std::filesystem::remove_all(home_);
  std::filesystem::create_directories(home_);
  const std::string notes = dir_ / "notes.txt";
  write_file(notes, "my notes");
  std::filesystem::create_symlink(notes, backup_);
  write_file(config_, before);
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  auto undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_EQ(json::to_compact(json::parse_json(read_file(config_)).value()),
            R"({"provider":{"mine":{"npm":"x"}},"theme":"dark"})");
  EXPECT_EQ(read_file(notes), "my notes");
  EXPECT_TRUE(std::filesystem::is_symlink(backup_));
  EXPECT_EQ(undone->kept_backup, "  Left " + backup_ +
                                     " alone (it is a symbolic link); only what the wrap added was taken out of " +
                                     config_ + ".\n");
}

}  // namespace
}  // namespace tolvark::cli
