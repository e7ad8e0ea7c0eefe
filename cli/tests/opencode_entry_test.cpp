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

// Prints an object through json::to_pretty so tests can compare whole layouts; the expected texts
// below show keys in alphabetical order with two-space indents.
std::string pretty(const boost::json::object& object) { return json::to_pretty(object); }

// The model-list client honours the proxy variables; the mock upstream is
// reached directly whatever this machine sets.
class ModelListTest : public ::testing::Test {
 protected:
  // Setting no_proxy for the loopback host keeps any proxy variable of the machine from routing
  // the fetch away from the local server; TearDown removes it again.
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }
  void TearDown() override { unsetenv("no_proxy"); }
};

// Worked examples: trailing slashes are dropped, ".../v1/chat/completions/" and ".../v1///" both
// give ".../v1/models", a path already ending in models keeps it once, and
// ".../chat/completions/v1" simply gains /models.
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
  // The built-in map lists four models, each with a display name and context and output limits.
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
  // The inline map is a different three-model list, the one opencode_inline_config carries below.
  EXPECT_EQ(json::to_compact(inline_model_map()),
            "{\"claude-opus-4-6\":{\"limit\":{\"context\":200000,\"output\":16384},\"name\":\"Claude Opus 4.6\"},"
            "\"claude-sonnet-4-6\":{\"limit\":{\"context\":200000,\"output\":16384},\"name\":\"Claude Sonnet 4.6\"},"
            "\"gpt-4o\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"GPT-4o\"}}");

  // Only objects of data with a string id count: id 5, the bare string "m2" and the object without
  // id are skipped, and the second "m1" adds nothing, leaving one model named after its id with
  // limits 128000 and 16384.
  auto fetched = model_map_from_reply(R"({"data":[{"id":"m1"},{"id":5},"m2",{"id":"m1","x":1},{"name":"n"}]})");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(json::to_compact(*fetched), "{\"m1\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"m1\"}}");
  // Each of these yields no map: an empty or missing data array, data that is an object, a body
  // that is not JSON or is a top-level array, ids that are not strings, and an empty body.
  for (const char* body : {R"({"data":[]})", R"({"error":"bad key"})", R"({"data":{"id":"m"}})", "not json",
                           R"([{"id":"m"}])", R"({"data":[{"id":7}]})", ""}) {
    EXPECT_FALSE(model_map_from_reply(body)) << body;
  }
}

TEST_F(ModelListTest, FetchAsksTheModelsAddressWithTheKey) {
  MockProvider upstream(200, R"({"object":"list","data":[{"id":"up-b"},{"id":"up-a"}]})");
  // The address ends in /v1/chat/completions/, yet the request goes to /v1/models and carries the
  // key as a Bearer token; the reply lists up-b first, but the map comes out as up-a then up-b.
  auto models = fetch_model_map(upstream.base_url() + "/v1/chat/completions/", std::string("sk-test"));
  EXPECT_EQ(json::to_compact(models),
            "{\"up-a\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"up-a\"},"
            "\"up-b\":{\"limit\":{\"context\":128000,\"output\":16384},\"name\":\"up-b\"}}");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sk-test");

  // With no key given, the second request has no Authorization value at all.
  fetch_model_map(upstream.base_url() + "/v1", std::nullopt);
  requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/models");
  EXPECT_EQ(requests[1].header("authorization").value_or(""), "");
}

TEST_F(ModelListTest, BadRepliesGiveTheDefaultMap) {
  std::string defaults = json::to_compact(default_model_map());
  // Without an upstream address the default map comes back.
  EXPECT_EQ(json::to_compact(fetch_model_map(std::nullopt, std::string("sk"))), defaults);
  // HTML, a 401 error and an empty list all fall back to the defaults after exactly one request
  // each, so a bad reply is not retried.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {200, "<html>not json</html>"}, {401, R"({"error":{"message":"bad key"}})"}, {200, R"({"data":[]})"}}) {
    MockProvider upstream(status, body);
    EXPECT_EQ(json::to_compact(fetch_model_map(upstream.base_url() + "/v1", std::string("sk"))), defaults) << body;
    EXPECT_EQ(upstream.requests().size(), 1u);
  }
  // The body counts whatever the status.
  MockProvider failing(500, R"({"data":[{"id":"still-listed"}]})");
  // A 500 status still yields the listed model, since the body alone decides.
  EXPECT_TRUE(fetch_model_map(failing.base_url(), std::nullopt).contains("still-listed"));
  // Nobody listening.
  EXPECT_EQ(json::to_compact(fetch_model_map("http://127.0.0.1:" + std::to_string(testing::free_port()), std::nullopt)),
            defaults);
  // A key that would break the header line is not sent at all.
  MockProvider unused(200, R"({"data":[{"id":"m"}]})");
  // The key holds CR LF, so the fetch returns the default map and the upstream records no request.
  EXPECT_EQ(json::to_compact(fetch_model_map(unused.base_url(), std::string("sk\r\nX-Evil: 1"))), defaults);
  EXPECT_TRUE(unused.requests().empty());
}

// The entry points the openai-compatible package at the proxy's /v1 address on the given port; the
// inline configuration also points the anthropic and openai providers there and carries the inline
// model map.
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

// The value of a JSON text with comments and trailing commas.
boost::json::value jsonc(const std::string& text) { return opencode_config_value(text).value(); }

// `value` without provider.tolvark, and without `provider` when that is left
// empty, as compact JSON with sorted keys.
std::string compact_without_entry(boost::json::value value) {
  // Values that are not objects, and objects without an object under provider, are compacted
  // unchanged.
  if (auto* root = value.if_object()) {
    if (auto* provider = root->if_contains("provider"); provider && provider->is_object()) {
      provider->as_object().erase("tolvark");
      // Applied to both sides of a comparison, this lets a file with no provider, or an empty one,
      // compare equal to its wrapped form once the entry is taken out.
      if (provider->as_object().empty()) root->erase("provider");
    }
  }
  return json::to_compact(value);
}

// The wrap edits the user's text: the entry goes in as one span that the
// parser finds under provider.tolvark, every other value and every byte of
// the user's text stay, and taking the addition out gives the text back.
TEST(OpenCodeEntry, TheEntryGoesInAsASpanOfText) {
  const boost::json::object entry = opencode_provider_entry(8080, default_model_map());
  const std::vector<std::string> texts = {
      "",
      "\n",
      "{}",
      "{\"theme\":\"dark\",\"provider\":{\"other\":{\"a\":1}}}",
      "// comment\n{}",
      "{\"provider\": {},}",
      "{\"provider\": { /* none yet */ }}",
      "{\r\n  \"a\": 1,\r\n  \"provider\": {\r\n    \"x\": {}\r\n  }\r\n}\r\n",
      "{\n  // big numbers stay as written\n  \"n\": 123456789012345678901234567890,\n  \"z\": 1, \"a\": 2,\n"
      "  \"provider\": { // mine\n    \"mine\": {\"npm\": \"x\",},\n  },\n}\n",
      "{ \"s\": \"{\\\"provider\\\": {} // not a comment\", \"provider\" : {\"k\" : [1, {\"}\": \"]\"}]}}",
      "\t{\"provi\\u0064er\": {\"a\": null}}  // unicode escape in the key\n",
  };
  for (const std::string& text : texts) {
    auto written = opencode_config_with_provider(text, entry, "oc.json");
    ASSERT_TRUE(written.ok()) << text << ": " << written.error();
    // The wrapped text must parse as JSONC and hold the entry exactly under provider.tolvark,
    // while every other value equals that of the user's text.
    boost::json::value value = jsonc(*written);
    EXPECT_EQ(value.at("provider").at("tolvark"), entry) << text;
    EXPECT_EQ(compact_without_entry(value), compact_without_entry(jsonc(text))) << text;
    // Taking the span out gives back every byte of the user's text, comments and whitespace
    // included.
    EXPECT_EQ(opencode_config_for_comparing(*written), text) << text;
    // The undo without a backup gives "" when the user's text held nothing but whitespace or an
    // empty object, so "\n" cleans to "" while "{\"provider\": {},}" keeps its own bytes.
    std::optional<std::string> cleaned = opencode_config_without_provider(*written);
    std::string solid;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') solid += c;
    }
    bool nothing_else = solid.empty() || solid == "{}";  // else the user's bytes stay, comments included
    EXPECT_EQ(cleaned, nothing_else ? std::string() : text) << text;
    // An earlier wrap's span is replaced, not repeated.
    auto again = opencode_config_with_provider(*written, opencode_provider_entry(9090, default_model_map()), "oc.json");
    ASSERT_TRUE(again.ok()) << text;
    // The second wrap still compares equal to the user's text, and its entry carries the new port
    // 9090.
    EXPECT_EQ(opencode_config_for_comparing(*again), text) << text;
    EXPECT_EQ(jsonc(*again).at("provider").at("tolvark").at("options").at("baseURL"), "http://127.0.0.1:9090/v1");
  }
  // The number keeps its digits; the span takes the file's line ends.
  std::string big = *opencode_config_with_provider(texts[8], entry, "oc.json");
  EXPECT_NE(big.find("123456789012345678901234567890"), std::string::npos);
  std::string crlf = *opencode_config_with_provider(texts[7], entry, "oc.json");
  // In the CRLF text the first newline follows a carriage return; the loop then checks that every
  // LF of the wrapped text has a CR before it, so the inserted span uses CRLF too.
  EXPECT_EQ(crlf.find("\n"), crlf.find("\r\n") + 1);
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 1))
    EXPECT_EQ(crlf[at - 1], '\r') << at;
}

// Each refusal starts with the file name given, oc.json here, and ends by saying the file was left
// unchanged.
TEST(OpenCodeEntry, FilesTheWrapLeavesAlone) {
  const boost::json::object entry = opencode_provider_entry(8080, default_model_map());
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string left = "; left it unchanged";
  const std::vector<Case> cases = {
      {R"({"provider":"text","z":1})", "oc.json sets `provider` to a string, where the wrap adds a provider" + left},
      {R"({"provider":null})", "oc.json sets `provider` to null, where the wrap adds a provider" + left},
      {R"({"theme":"dark","provider":{"tolvark":{"npm":"my-own"}}})",
       "oc.json already has a provider named \"tolvark\" (rename it, or run `tolvark unwrap opencode` when an "
       "earlier wrap left it)" +
           left},
      {R"({"a":1} trailing)",
       "oc.json is not valid JSON, even with comments and trailing commas; left it unchanged"},
      {R"([1,2])", "oc.json holds an array, not a JSON object; left it unchanged"},
  };
  for (const auto& c : cases) {
    auto refused = opencode_config_with_provider(c.text, entry, "oc.json");
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.error(), c.error) << c.text;
  }
}

// In these cases an entry is taken out only when provider.tolvark has the name "Tolvark Proxy"; an
// empty tolvark object, one with another name, or that name found elsewhere leave the text alone
// (nullopt).
TEST(OpenCodeEntry, TextLeftByAnUndoWithoutBackup) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // An entry whose comments are gone (a file laid out anew) still goes, with its comma.
      {R"({"provider":{"tolvark":{"name":"Tolvark Proxy"},"other":{"a":1}},"theme":"dark"})",
       R"({"provider":{"other":{"a":1}},"theme":"dark"})"},
      {R"({"a": 1, "provider": {"other": {}, "tolvark": {"name": "Tolvark Proxy"}} })",
       R"({"a": 1, "provider": {"other": {}} })"},
      {R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})", ""},
      {R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}},"k":1})", R"({"k":1})"},
      {"{\n  // keep me\n  \"provider\": {\n    \"tolvark\": {\"name\": \"Tolvark Proxy\"}, // ours\n    \"x\": 1,\n  },\n}",
       "{\n  // keep me\n  \"provider\": {\n     // ours\n    \"x\": 1,\n  },\n}"},
      // Nothing of a wrap: left alone.
      {R"({"note":"tolvark wrap opencode"})", std::nullopt},
      {R"(["Tolvark Proxy"])", std::nullopt},
      {R"({"provider":{"tolvark":{}}})", std::nullopt},  // no marker
      {R"({"provider":{"tolvark":{"name":"mine"}},"x":"Tolvark Proxy"})", std::nullopt},
      {"{\"name\": \"Tolvark Proxy\" \"k\": 1}", std::nullopt},  // not JSON, even with comments
  };
  // When the entry was the whole file the result is ""; otherwise the entry and its comma go and
  // the rest keeps its bytes, so "// ours" stays on its line after the space that followed the
  // comma.
  for (const auto& c : cases) EXPECT_EQ(opencode_config_without_provider(c.text), c.expected) << c.text;
}

// OPENCODE_HOME pointed at a fresh folder for one test.
class OpenCodeFilesTest : public ::testing::Test {
 protected:
  // Setting OPENCODE_HOME makes opencode_config_paths point at opencode.json and
  // opencode.json.tolvark-backup inside home_, as the first checks of WriteThenUndo show.
  void SetUp() override { setenv("OPENCODE_HOME", home_.c_str(), 1); }
  void TearDown() override { unsetenv("OPENCODE_HOME"); }

  // Members are initialised in declaration order, so dir_ exists before home_ is built from it,
  // and config_ and backup_ after home_; reordering these members would build the paths from
  // strings not yet initialised.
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
  // The wrap copies the file as it was into the backup, byte for byte, CRLF included, and writes
  // the same text that opencode_config_with_provider gives for it.
  EXPECT_EQ(read_file(backup_), original);
  EXPECT_EQ(read_file(config_), opencode_config_with_provider(original, entry, config_).value());
  auto undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  // With the file unchanged since the wrap, the undo puts the backup back (Restored) and deletes
  // it.
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(config_), original);
  EXPECT_FALSE(exists(backup_));

  // Without a backup the provider is removed, and the file with it when nothing else remains.
  std::filesystem::remove(config_);
  // With no file to begin with, the wrap writes one and makes no backup; the undo then finds only
  // the entry and deletes the file (Removed), and a second undo has nothing to do (Noop).
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  EXPECT_FALSE(exists(backup_));
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Removed);
  EXPECT_FALSE(exists(config_));
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Noop);

  // A marked entry with no backup is cut out of the text (Cleaned), leaving the other key.
  write_file(config_, R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}},"k":1})");
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_EQ(read_file(config_), R"({"k":1})");
}

// The config path is a directory, so reading it fails and the write stops with the OS message for
// EISDIR as its single cause.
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
  // The user's own provider keeps its npm value after the wrap, trailing commas and all, and the
  // parsed theme is unchanged.
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  auto written = jsonc(read_file(config_)).as_object();
  EXPECT_EQ(json::to_compact(written.at("provider").at("mine")), R"({"npm":"x"})");
  EXPECT_EQ(written.at("provider").at("tolvark"), entry);
  EXPECT_EQ(written.at("theme"), "dark");
  auto undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  // Restored gives back the commented file byte for byte.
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
    // A refused file keeps its bytes and gets no backup.
    EXPECT_EQ(read_file(config_), c.text);
    EXPECT_FALSE(exists(backup_)) << c.text;
  }

  // A blank file counts as an empty object, and comes back as it was.
  write_file(config_, "\n", 0640);
  // The blank file is wrapped and then restored from its backup to the single newline.
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Restored);
  EXPECT_EQ(read_file(config_), "\n");
}

// The file changed while the wrap ran: only the Tolvark provider goes, every
// other byte as the user or the agent left it, and the backup is put back
// only when nothing else has changed.
TEST_F(OpenCodeFilesTest, UndoKeepsWhatChangedDuringTheWrap) {
  std::filesystem::create_directories(home_);
  const std::string before =
      "{\n  // my settings\n  \"theme\": \"dark\", /* dark */\n  \"big\": 123456789012345678901234567890,\n"
      "  \"provider\": {\n    \"mine\": {\"npm\": \"x\",},\n  },\n}\n";
  auto entry = opencode_provider_entry(8080, default_model_map());
  // A change made to the user's own bytes; applied to `before` it gives what
  // the undo must leave.
  auto replace = [](std::string from, std::string to) {
    // Returns a change that replaces the first occurrence of from; when from is missing it records
    // a failure and returns the text untouched.
    return [from, to](std::string text) {
      std::size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  };
  struct Case {
    std::string label;
    std::function<std::string(std::string)> change;
    UnwrapStatus status;
  };
  // Only the untouched case may restore the backup; any edit, even to a comment or to a digit of
  // the long number, makes the undo cut out the entry instead (Cleaned).
  const std::vector<Case> cases = {
      {"untouched", [](std::string text) { return text; }, UnwrapStatus::Restored},
      {"a comment edited", replace("// my settings", "// my settings, edited during the wrap"), UnwrapStatus::Cleaned},
      {"a comment added", [](std::string text) { return "// added\n" + text; }, UnwrapStatus::Cleaned},
      {"the theme changed", replace("\"dark\",", "\"light\","), UnwrapStatus::Cleaned},
      {"the number changed", replace("123456789012345678901234567890", "123456789012345678901234567891"),
       UnwrapStatus::Cleaned},
      {"a provider added", replace("\"mine\": {", "\"added\": {\"npm\": \"y\"},\n    \"mine\": {"),
       UnwrapStatus::Cleaned},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    write_file(config_, before, 0640);
    ASSERT_TRUE(write_opencode_provider(entry).ok()) << c.label;
    // The change is made to the wrapped file, as if the user or OpenCode edited it after the wrap;
    // the undo must then leave the same change applied to before.
    write_file(config_, c.change(read_file(config_)), 0640);
    auto undone = unwrap_opencode();
    ASSERT_TRUE(undone.ok()) << c.label << ": " << undone.error();
    EXPECT_EQ(undone->status, c.status) << c.label;
    EXPECT_EQ(read_file(config_), c.change(before)) << c.label;
    if (c.status == UnwrapStatus::Restored) {
      EXPECT_FALSE(exists(backup_)) << c.label;
      EXPECT_EQ(undone->kept_backup, "") << c.label;
    } else {
      // When cleaned, the backup stays with the original bytes and the undo reports why it was
      // kept.
      EXPECT_EQ(read_file(backup_), before) << c.label;
      EXPECT_EQ(undone->kept_backup, "  Kept " + backup_ + ": " + config_ +
                                         " changed since the wrap began, so only what the wrap added was taken out.\n")
          << c.label;
    }
  }

  // Another program lays the file out anew, without the wrap's comments: the
  // entry still goes and the new layout stays.
  std::filesystem::remove_all(home_);
  std::filesystem::create_directories(home_);
  write_file(config_, before, 0640);
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  boost::json::value laid_out = jsonc(read_file(config_));
  // The compact text keeps only the values, none of the wrap's layout, so the undo must find the
  // entry by its marker.
  write_file(config_, json::to_compact(laid_out) + "\n// by OpenCode\n", 0640);
  auto undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  // The result is the compact text without provider.tolvark, since to_compact writes both sides
  // the same way, and the appended comment survives.
  EXPECT_EQ(read_file(config_), compact_without_entry(laid_out) + "\n// by OpenCode\n");
  EXPECT_EQ(read_file(backup_), before);

  // A linked backup is neither followed nor put back.
  std::filesystem::remove_all(home_);
  std::filesystem::create_directories(home_);
  const std::string notes = dir_ / "notes.txt";
  write_file(notes, "my notes");
  // The backup path is a link to a user file before the wrap runs; the wrap leaves the link in
  // place, and the undo cleans the config instead of restoring, so notes.txt keeps its text.
  std::filesystem::create_symlink(notes, backup_);
  write_file(config_, before);
  ASSERT_TRUE(write_opencode_provider(entry).ok());
  undone = unwrap_opencode();
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->status, UnwrapStatus::Cleaned);
  EXPECT_EQ(read_file(config_), before);
  EXPECT_EQ(read_file(notes), "my notes");
  EXPECT_TRUE(std::filesystem::is_symlink(backup_));
  EXPECT_EQ(undone->kept_backup, "  Left " + backup_ +
                                     " alone (it is a symbolic link); only what the wrap added was taken out of " +
                                     config_ + ".\n");
}

}  // namespace
}  // namespace tolvark::cli
