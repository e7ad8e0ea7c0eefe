// The scanner of JSON texts with comments and trailing commas, and the
// OpenCode undo on texts of every shape, whole or cut short.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/editor_settings.h"
#include "agents/jsonc_text.h"
#include "agents/opencode_entry.h"

namespace tolvark::cli {
namespace {

std::string at(std::string_view text, TextSpan span) {
  return std::string(text.substr(span.begin, span.end - span.begin));
}

TEST(JsoncText, MembersAndTheirSpans) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // decoded key, value as written
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" { /* c } */ } ", {}},
      {R"({"a": 1, "b" : "x\"}" ,})", {{"a", "1"}, {"b", R"("x\"}")"}}},
      {"{\"k\\u0065y\": [1, {\"]\": \"}\"}, [] ] // x\n}", {{"key", R"([1, {"]": "}"}, [] ])"}}},
      {"{\"a\"/*1*/:/*2*/{\"b\": {} }/*3*/,\n\"c\": true}", {{"a", R"({"b": {} })"}, {"c", "true"}}},
      {"{\"n\": -1.5e+300, \"m\": null, \"u\": \"// not a comment\"}",
       {{"n", "-1.5e+300"}, {"m", "null"}, {"u", "\"// not a comment\""}}},
  };
  for (const auto& c : cases) {
    std::size_t open = jsonc_next_token(c.text, 0);
    auto object = jsonc_object_at(c.text, open);
    ASSERT_TRUE(object) << c.text;
    EXPECT_EQ(c.text[object->close], '}') << c.text;
    ASSERT_EQ(object->members.size(), c.members.size()) << c.text;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(object->members[i].key, c.members[i].first) << c.text;
      EXPECT_EQ(at(c.text, object->members[i].value), c.members[i].second) << c.text;
      EXPECT_EQ(c.text[object->members[i].key_span.begin], '"') << c.text;
    }
  }
}

TEST(JsoncText, CommentsOutsideStringsOnly) {
  const std::string text = "// one\n{\"a\": \"/* no */ // no\", /* two */ \"b\": 1} /* open";
  std::vector<std::string> found;
  for (const TextSpan& span : jsonc_comments(text)) found.push_back(at(text, span));
  EXPECT_EQ(found, (std::vector<std::string>{"// one", "/* two */", "/* open"}));
}

TEST(JsoncText, WhatIsNotAnObjectIsNotRead) {
  for (const std::string text : {"", "[1]", "{", "{\"a\"}", "{\"a\": }", "{\"a\": 1 \"b\": 2}", "{1: 2}",
                                 "{\"a\": [1, 2}", "{\"a\": \"open}", "{\"a\": 1,,}", "{\"a\": {]}"}) {
    EXPECT_FALSE(jsonc_object_at(text, jsonc_next_token(text, 0))) << text;
  }
}

// Whatever is left of a wrapped file, cut at any byte, the undo reads it
// without reading past it or failing (the sanitizer run checks the reads).
TEST(JsoncText, UndoOnEveryPrefixOfAWrappedFile) {
  const std::string user =
      "{\n  // mine\n  \"a\": [1, {\"b\": \"}\"}],\n  \"provider\": {\"mine\": {\"npm\": \"x\",},},\n}\n";
  auto wrapped = opencode_config_with_provider(user, opencode_provider_entry(8080, default_model_map()), "oc.json");
  ASSERT_TRUE(wrapped.ok()) << wrapped.error();
  for (const std::string& text : {*wrapped, std::string(R"({"provider":{"tolvark":{"name":"Tolvark Proxy"}}})")}) {
    for (std::size_t size = 0; size <= text.size(); ++size) {
      std::string prefix = text.substr(0, size);
      auto cleaned = opencode_config_without_provider(prefix);
      std::string compared = opencode_config_for_comparing(prefix);
      if (cleaned) {
        EXPECT_LE(cleaned->size(), prefix.size()) << size;
      }
      EXPECT_LE(compared.size(), prefix.size()) << size;
    }
  }
  EXPECT_EQ(opencode_config_for_comparing(*wrapped), user);
}

// The same for the editor settings: the undo of every prefix of a wrapped
// file never grows it, and a wrap of any prefix either refuses or gives a
// text whose undo is that prefix again.
TEST(JsoncText, EditorSettingsOnEveryPrefixOfAWrappedFile) {
  const std::string user =
      "{\n  // mine\n  \"cursor.general.overrideOpenAIBaseURL\": \"https://mine/v1\",\n  \"a\": [1, {\"b\": "
      "\"}\"}],\n}\n";
  auto wrapped = settings_with_keys(user, cursor_settings_keys(8080));
  ASSERT_TRUE(wrapped.ok());
  for (std::size_t size = 0; size <= wrapped->size(); ++size) {
    std::string prefix = wrapped->substr(0, size);
    if (auto without = settings_without_keys(prefix)) {
      EXPECT_LE(without->rest.size(), prefix.size()) << size;
    }
    std::string cut = user.substr(0, std::min(size, user.size()));
    if (auto again = settings_with_keys(cut, cursor_settings_keys(8080))) {
      auto undone = settings_without_keys(*again);
      ASSERT_TRUE(undone) << size;
      EXPECT_EQ(undone->rest, cut) << size;
    }
  }
}

}  // namespace
}  // namespace tolvark::cli
