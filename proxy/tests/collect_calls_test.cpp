#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect_calls.h"
#include "json/reader.h"

namespace tolvark::proxy {
namespace {

// A collected call as "name|arguments|id|result|error" for compact checks;
// absent parts are written as "-".
std::string describe(const CollectedToolCall& call) {
  return call.name + "|" + call.arguments + "|" + call.id.value_or("-") + "|" + call.result.value_or("-") + "|" +
         (call.is_error ? "error" : "ok");
}

std::vector<std::string> describe_all(const std::vector<CollectedToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(describe(call));
  return out;
}

boost::json::value parse(const std::string& text) {
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : boost::json::value();
}

struct Case {
  const char* name;
  const char* body;
  std::vector<std::string> calls;
};

class OpenAiCollection : public ::testing::TestWithParam<Case> {};

TEST_P(OpenAiCollection, Collects) {
  EXPECT_EQ(describe_all(collect_openai_tool_calls(parse(GetParam().body))), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenAiCollection,
                         ::testing::Values(Case{"OutputsPairByIdInAnyOrder",
                                                R"({"messages":[{"role":"user","content":"go"},
                 {"role":"assistant","tool_calls":[
                   {"id":"a","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
                   {"id":"b","type":"function","function":{"name":"grep","arguments":"{\"q\":2}"}}]},
                 {"role":"tool","tool_call_id":"b","content":"B out"},
                 {"role":"tool","tool_call_id":"a","content":"A out","is_error":true}]})",
                                                {"read|{\"p\":1}|a|A out|error", "grep|{\"q\":2}|b|B out|ok"}},
                                           Case{"UnknownOrMissingIdGoesToTheFirstOpenCallAndExtraOutputsAreDropped",
                                                R"({"messages":[{"role":"assistant","tool_calls":[
                   {"id":"a","function":{"name":"one","arguments":"x"}},
                   {"id":"b","function":{"name":"two","arguments":"y"}}]},
                 {"role":"tool","tool_call_id":"zzz","content":"first"},
                 {"role":"tool","content":"second"},
                 {"role":"tool","tool_call_id":"a","content":"dropped"}]})",
                                                {"one|x|a|first|ok", "two|y|b|second|ok"}},
                                           Case{"ArgumentsNotTextAndMissingNames",
                                                R"({"messages":[{"role":"assistant","tool_calls":[
                   {"id":"a","function":{"name":"f","arguments":{"k":1}}},
                   {"function":{"arguments":"{}"}},
                   {"id":7,"function":"not an object"},
                   "not a call"]}]})",
                                                {"f|{}|a|-|ok", "unknown|{}|-|-|ok", "unknown|{}|-|-|ok",
                                                 "unknown|{}|-|-|ok"}},
                                           Case{"ToolMessageReachesOnlyEarlierCallsAndArrayContentIsEmpty",
                                                R"({"messages":[{"role":"tool","tool_call_id":"a","content":"early"},
                 {"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"1"}}]},
                 {"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"t"}],"is_error":"yes"}]})",
                                                {"f|1|a||ok"}},
                                           Case{"BodiesWithoutMessages", R"([{"messages":[]}])", {}},
                                           Case{"MessagesNotAnArray", R"({"messages":{"role":"tool"}})", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

class AnthropicCollection : public ::testing::TestWithParam<Case> {};

TEST_P(AnthropicCollection, Collects) {
  EXPECT_EQ(describe_all(collect_anthropic_tool_calls(parse(GetParam().body))), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicCollection,
    ::testing::Values(Case{"ResultsPairByIdInAnyOrder",
                           R"({"messages":[{"role":"assistant","content":[
                   {"type":"text","text":"let me look"},
                   {"type":"tool_use","id":"a","name":"read","input":{"z":1,"a":[true,null]}},
                   {"type":"tool_use","id":"b","name":"grep","input":{}}]},
                 {"role":"user","content":[
                   {"type":"tool_result","tool_use_id":"b","content":"B out"},
                   {"type":"tool_result","tool_use_id":"a","content":"A out","is_error":true}]}]})",
                           {"read|{\"a\":[true,null],\"z\":1}|a|A out|error", "grep|{}|b|B out|ok"}},
                      Case{"UnmatchedResultsGoToTheMostRecentOpenCall",
                           R"({"messages":[{"role":"assistant","content":[
                   {"type":"tool_use","id":"a","name":"one"},
                   {"type":"tool_use","id":"b","name":"two","input":{"k":"v"}},
                   {"type":"tool_use","id":"c","name":"three","input":{}}]},
                 {"role":"user","content":[
                   {"type":"tool_result","content":"to c"},
                   {"type":"tool_result","tool_use_id":"c","content":"c is taken, so to b"},
                   {"type":"tool_result","tool_use_id":"a","content":"to a"},
                   {"type":"tool_result","content":"dropped"}]}]})",
                           {"one|{}|a|to a|ok", "two|{\"k\":\"v\"}|b|c is taken, so to b|ok", "three|{}|c|to c|ok"}},
                      Case{"ResultContentArrayIsItsCompactJsonAndMissingContentIsEmpty",
                           R"({"messages":[{"role":"assistant","content":[
                   {"type":"tool_use","id":"a","name":"f","input":{}},
                   {"type":"tool_use","id":"b","name":"g","input":null}]},
                 {"role":"user","content":[
                   {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"hi"}]},
                   {"type":"tool_result","tool_use_id":"b"}]}]})",
                           {"f|{}|a|[{\"text\":\"hi\",\"type\":\"text\"}]|ok", "g|null|b||ok"}},
                      Case{"OtherBlocksStringContentAndOddShapesAreIgnored",
                           R"({"messages":[{"role":"user","content":"just text"},
                 {"role":"assistant","content":[{"type":7},"block",{"type":"tool_use","name":5,"id":"x"}]},
                 "not a message"]})",
                           {"unknown|{}|x|-|ok"}},
                      Case{"BodyThatIsAString", R"("hello")", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvark::proxy
