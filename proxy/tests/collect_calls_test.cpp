/*
 * Checks how tool calls and their outputs are collected from chat request bodies in two dialects,
 * OpenAI-style "tool_calls" with "tool" messages and Anthropic-style "tool_use" and "tool_result"
 * blocks. Each parameterized case parses a JSON body, runs the collector and compares every
 * collected call, rendered by describe, with the expected strings. The same cases also require
 * that the counting function returns the number of collected calls. A randomized test renders
 * generated scripts of calls and outputs in both dialects and compares the pairing with
 * pair_by_scan, a plain reference scan.
 */
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "chat/collect_calls.h"

namespace tolvark::proxy {
namespace {

// A collected call as "name|arguments|id|result|error" for compact checks;
// absent parts are written as "-".
std::string describe(const CollectedToolCall& call) {
  // A result that is present but has empty text leaves an empty field, not "-", as in "f|1|a||ok".
  return call.name + "|" + call.arguments + "|" + call.id.value_or("-") + "|" +
         (call.result ? std::string(call.result->text()) : "-") + "|" + (call.is_error ? "error" : "ok");
}

std::vector<std::string> describe_all(const std::vector<CollectedToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(describe(call));
  return out;
}

// On a parse failure this records a non-fatal failure showing the text and returns a null value,
// so the collector still runs and the later checks report too.
boost::json::value parse(const std::string& text) {
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : boost::json::value();
}

// The name becomes the test's suffix through the lambda given at instantiation. The size of calls
// doubles as the expected count.
struct Case {
  const char* name;
  const char* body;
  std::vector<std::string> calls;
};

class OpenAiCollection : public ::testing::TestWithParam<Case> {};

TEST_P(OpenAiCollection, Collects) {
  EXPECT_EQ(describe_all(collect_openai_tool_calls(parse(GetParam().body))), GetParam().calls);
}

TEST_P(OpenAiCollection, CountsWithoutCollecting) {
  // Unanswered calls count as well, so the count is the number of calls and not the number of
  // outputs.
  EXPECT_EQ(count_openai_tool_calls(parse(GetParam().body)), GetParam().calls.size());
}

// These cases expect the following: an output whose id is unknown or missing goes to the first
// open call, and outputs left over once every call is answered are dropped. Non-text arguments
// become "{}", a missing name becomes "unknown", and entries that are not objects still count as
// calls. A tool message placed before any call is lost, array content gives empty text, and an
// is_error of "yes" is not treated as an error.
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

TEST_P(AnthropicCollection, CountsWithoutCollecting) {
  EXPECT_EQ(count_anthropic_tool_calls(parse(GetParam().body)), GetParam().calls.size());
}

// These cases expect the following: input is rendered as compact JSON with its keys sorted ("a"
// before "z"), missing input becomes "{}" and null input becomes "null". A result whose id is
// missing or already answered goes to the most recent open call, so "c is taken" falls back to b.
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

// Pairing by a plain scan of every call, as the rules read: the first open
// call of the output's identifier, else the first (OpenAI) or last
// (Anthropic) open call. Outputs here are "o<n>"; gives, per call, its output.
std::vector<std::string> pair_by_scan(const std::vector<std::string>& script, bool first_open) {
  // An output of "-" marks a call that is still open.
  struct Call {
    std::string id;
    std::string output = "-";
  };
  std::vector<Call> calls;
  for (const std::string& step : script) {
    if (step[0] == 'c') {
      // A bare "c" gives an empty id, meaning a call that has no identifier.
      calls.push_back({step.substr(1)});
      continue;
    }
    // find(' ') - 1 is the id's length: "ob out3" gives id "b" and output "out3", while "o out3"
    // gives id "" because the blank sits at index 1.
    std::string id = step.substr(1, step.find(' ') - 1);
    std::string output = step.substr(step.find(' ') + 1);
    Call* target = nullptr;
    for (auto& call : calls) {
      // An empty id never matches, not even a call whose own id is empty.
      if (call.output == "-" && !id.empty() && call.id == id) {
        target = &call;
        break;
      }
    }
    // The fallback direction depends on first_open. With open calls a and b and the output "oz x",
    // true picks a and false picks b.
    for (std::size_t i = 0; target == nullptr && i < calls.size(); ++i) {
      Call& call = calls[first_open ? i : calls.size() - 1 - i];
      if (call.output == "-") target = &call;
    }
    // With no open call left, the output is dropped.
    if (target != nullptr) target->output = output;
  }
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.output);
  return out;
}

TEST(CollectionPairing, MatchesAPlainScanOnGeneratedConversations) {
  // Scripts of calls ("c<id>", empty id: none) and outputs ("o<id> <text>")
  // over a small pool of identifiers, so that ids repeat, go unanswered,
  // arrive early or name nothing.
  std::mt19937 random(7);
  // The fixed seed makes all 400 rounds the same on every run.
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> script;
    // Each script has between 1 and 60 steps.
    int steps = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < steps; ++i) {
      // About one step in five has an empty id, and the rest draw from the six letters a to f, so
      // ids collide often.
      std::string id = random() % 5 == 0 ? "" : std::string(1, static_cast<char>('a' + random() % 6));
      // The text "out<i>" is unique per step, so any wrong pairing shows up as a different output
      // in the comparison.
      script.push_back(random() % 2 ? "c" + id : "o" + id + " out" + std::to_string(i));
    }
    // The same script in both dialects, each call in a message of its own.
    std::string openai = R"({"messages":[)";
    std::string anthropic = R"({"messages":[)";
    for (std::size_t i = 0; i < script.size(); ++i) {
      const std::string& step = script[i];
      std::string sep = i == 0 ? "" : ",";
      if (step[0] == 'c') {
        // An empty id leaves out the "id" key entirely, rather than writing an empty string.
        std::string id = step.size() > 1 ? R"("id":")" + step.substr(1) + R"(",)" : "";
        // Calls carry no arguments, because only outputs are compared here.
        openai += sep + R"({"role":"assistant","tool_calls":[{)" + id + R"("function":{"name":"f"}}]})";
        anthropic += sep + R"({"role":"assistant","content":[{)" + id + R"("type":"tool_use","name":"f"}]})";
      } else {
        std::string id_value = step.substr(1, step.find(' ') - 1);
        std::string text = step.substr(step.find(' ') + 1);
        // As in pair_by_scan, an empty id leaves out the identifier key, so the collector must
        // fall back to picking an open call.
        openai += sep + R"({"role":"tool",)" + (id_value.empty() ? "" : R"("tool_call_id":")" + id_value + R"(",)") +
                  R"("content":")" + text + R"("})";
        anthropic += sep + R"({"role":"user","content":[{"type":"tool_result",)" +
                     (id_value.empty() ? "" : R"("tool_use_id":")" + id_value + R"(",)") + R"("content":")" + text +
                     R"("}]})";
      }
    }
    openai += "]}";
    anthropic += "]}";
    // This mirrors pair_by_scan by writing "-" for an unanswered call, so the two vectors line up
    // call by call.
    auto outputs_of = [](const std::vector<CollectedToolCall>& calls) {
      std::vector<std::string> out;
      for (const auto& call : calls) out.push_back(call.result ? std::string(call.result->text()) : "-");
      return out;
    };
    // OpenAI pairing falls back to the first open call and Anthropic pairing to the last. On a
    // failure, the generated body is printed for replay.
    EXPECT_EQ(outputs_of(collect_openai_tool_calls(parse(openai))), pair_by_scan(script, true)) << openai;
    EXPECT_EQ(outputs_of(collect_anthropic_tool_calls(parse(anthropic))), pair_by_scan(script, false)) << anthropic;
  }
}

}  // namespace
}  // namespace tolvark::proxy
