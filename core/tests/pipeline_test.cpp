#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/log/log.h"
#include "loop_detection/engine_impl.h"
#include "pipeline/pipeline_impl.h"
#include "tolvark/args_hash.h"
#include "tolvark/config_reader.h"
#include "tolvark/pipeline.h"
#include "wide_tree_inputs.h"

namespace tolvark::pipeline {
namespace {

using loop_detection::compute_args_hash;

TolvarkConfig config_from(std::string_view yaml) {
  auto parsed = parse_config_yaml(yaml);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? std::move(parsed).value() : TolvarkConfig{};
}

ToolCallInput call(std::string_view tool, std::string_view args, std::optional<std::string_view> result,
                   bool is_error = false) {
  return ToolCallInput{tool, args, result, is_error};
}

// Every log line written while it lives, as "target: message".
class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.filter = *log::Filter::parse("trace");
    options.capture = [this](log::Level, std::string_view target, std::string_view message) {
      lines.push_back(std::string(target) + ": " + std::string(message));
    };
    log::install(options);
  }
  ~LogCapture() { log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;
};

// The number of items in a compact JSON array text.
std::size_t item_count(const std::string& text) {
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok() && parsed->is_array()) << text;
  return parsed.ok() && parsed->is_array() ? parsed->get_array().size() : 0;
}

// A JSON array of `n` objects that share no feature but their keys.
std::string distinct_items(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "{\"id\": " + std::to_string(i) + ", \"name\": \"item" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

const std::string kStuckAdvice =
    "Take a step back. You are repeatedly trying failing actions. Review the documentation or try a completely "
    "different approach.";

TEST(Pipeline, NewEngineIsEmptyAndAllowsTheFirstCall) {
  Pipeline engine = new_pipeline(TolvarkConfig{});
  EXPECT_EQ(engine.loop_state(), LoopState::None);
  EXPECT_EQ(engine.loop_state_snapshot().total_calls, 0u);
  EXPECT_TRUE(engine.loop_state_snapshot().tool_counts.empty());
  const telemetry::SavingsTotals totals = engine.savings_totals();
  EXPECT_EQ(totals.total_original_tokens + totals.total_compressed_tokens + totals.total_calls_blocked +
                totals.total_loop_savings,
            0u);
  EXPECT_EQ(engine.impl().result_cache.size(), 0u);

  ToolCallOutcome outcome = engine.process_tool_call(call("anything", "{}", std::nullopt));
  EXPECT_EQ(outcome.verdict, Verdict::Allow);
  EXPECT_EQ(engine.loop_state(), LoopState::None);
}

TEST(Pipeline, TwoEnginesKeepSeparateHistories) {
  const TolvarkConfig config = config_from("loop_detection: {max_repeats: 1}");
  Pipeline first(config);
  Pipeline second(config);
  EXPECT_EQ(first.process_tool_call(call("t", "{}", "x")).verdict, Verdict::Allow);
  EXPECT_EQ(first.process_tool_call(call("t", "{}", "x")).verdict, Verdict::BlockRetry);
  EXPECT_EQ(second.process_tool_call(call("t", "{}", "x")).verdict, Verdict::Allow);
  EXPECT_EQ(second.loop_state_snapshot().total_calls, 1u);
  EXPECT_EQ(second.savings_totals().total_calls_blocked, 0u);
}

TEST(Pipeline, InvalidRegexRuleIsLeftOutAndTheValidOneApplies) {
  Pipeline engine(config_from(R"(
loop_detection:
  rules:
    - {tool: "*", on_match: Block, type: Regex, pattern: "(unclosed"}
    - {tool: "*", on_match: Block, type: Regex, pattern: "rm -rf"}
)"),
                  Logging::Off);
  EXPECT_EQ(engine.loop_engine().impl().rules.size(), 1u);
  EXPECT_EQ(engine.process_tool_call(call("shell", R"({"cmd":"ls (unclosed"})", "x")).verdict, Verdict::Allow);
  EXPECT_EQ(engine.process_tool_call(call("shell", R"({"cmd":"rm -rf /"})", "x")).verdict, Verdict::BlockHalt);
  EXPECT_EQ(engine.loop_state(), LoopState::ErrorLoop);
}

// The defaults: three identical calls pass, the fourth is blocked with the
// substitution hint, and its loop savings come from the result as received
// (the secret in it would make the redacted text shorter).
TEST(Pipeline, FourthIdenticalCallIsBlockedWithHintAndRawLoopSavings) {
  Pipeline engine(TolvarkConfig{}, Logging::Off);
  const std::string result = "key AKIAABCDEFGHIJKLMNOP here";  // 29 bytes raw, 19 redacted
  const ToolCallInput input = call("read_file", R"({"path":"a.txt"})", result);

  const std::vector<LoopState> states = {LoopState::None, LoopState::None, LoopState::Detected};
  for (LoopState state : states) {
    ToolCallOutcome outcome = engine.process_tool_call(input);
    EXPECT_EQ(outcome.verdict, Verdict::Allow);
    EXPECT_EQ(engine.loop_state(), state);
    ASSERT_EQ(outcome.outputs.size(), 1u);
    EXPECT_EQ(outcome.outputs[0].compressed_content, "key [REDACTED] here");
    EXPECT_EQ(outcome.outputs[0].original_tokens, 5u);
    EXPECT_FALSE(outcome.injection_hint);
  }

  ToolCallOutcome blocked = engine.process_tool_call(input);
  EXPECT_EQ(blocked.verdict, Verdict::BlockRetry);
  EXPECT_EQ(engine.loop_state(), LoopState::Detected);
  EXPECT_TRUE(blocked.outputs.empty());
  EXPECT_EQ(blocked.injection_hint,
            "Adapting strategy — Use `grep` with `head` to read only matching lines instead of the whole file. "
            "This may break the loop pattern.");

  const telemetry::SavingsTotals totals = engine.savings_totals();
  EXPECT_EQ(totals.total_calls_blocked, 1u);
  EXPECT_EQ(totals.total_loop_savings, 8u);  // ceil(29 / 4)
  EXPECT_EQ(totals.total_original_tokens, 15u);
  EXPECT_EQ(totals.total_compressed_tokens, 15u);
  EXPECT_EQ(engine.loop_state_snapshot().tool_counts.at("read_file"), 4u);

  const telemetry::SavingsSummary summary = engine.savings_summary();
  ASSERT_EQ(summary.per_tool.size(), 1u);
  EXPECT_EQ(summary.per_tool[0].call_count, 4u);
  EXPECT_EQ(summary.per_tool[0].blocked_count, 1u);
  EXPECT_EQ(summary.per_tool[0].tokens_saved, 8u);

  const auto pending = engine.healing_memory().drain_pending_suggestions();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].tool, "read_file");
  EXPECT_EQ(pending[0].strategy, "tool_substitution");
}

// Without self-healing, an error loop gets the coupling template and the
// advice for a history of failures; nothing becomes pending.
TEST(Pipeline, ErrorLoopGetsCouplingHintAndAdvice) {
  Pipeline engine(config_from("self_healing: {enabled: false}"), Logging::Off);
  const ToolCallInput failing = call("run_tests", R"({"suite":"all"})", "1 failed", /*is_error=*/true);

  // Each failure lowers the tool's limit to 2, so the third call is blocked.
  EXPECT_EQ(engine.process_tool_call(failing).verdict, Verdict::Allow);
  EXPECT_EQ(engine.loop_state(), LoopState::None);
  EXPECT_EQ(engine.process_tool_call(failing).verdict, Verdict::Allow);
  EXPECT_EQ(engine.loop_state(), LoopState::None);

  ToolCallOutcome blocked = engine.process_tool_call(failing);
  EXPECT_EQ(blocked.verdict, Verdict::BlockRetry);
  EXPECT_EQ(engine.loop_state(), LoopState::ErrorLoop);
  EXPECT_EQ(blocked.injection_hint,
            "You are looping on 'run_tests'. Try a completely different approach.\n\n" + kStuckAdvice);
  EXPECT_TRUE(engine.healing_memory().drain_pending_suggestions().empty());
  EXPECT_EQ(engine.savings_totals().total_loop_savings, 2u);
}

TEST(Pipeline, HaltedCallWithoutAnyHintSource) {
  Pipeline engine(config_from(R"(
self_healing: {enabled: false}
loop_compression_coupling: {enabled: true}
loop_detection:
  rules: [{tool: deploy, on_match: Block, type: RequiredFields, fields: [target]}]
)"),
                  Logging::Off);
  ToolCallOutcome outcome = engine.process_tool_call(call("deploy", "{}", std::nullopt));
  EXPECT_EQ(outcome.verdict, Verdict::BlockHalt);
  EXPECT_EQ(engine.loop_state(), LoopState::ErrorLoop);
  EXPECT_FALSE(outcome.injection_hint);
  EXPECT_EQ(engine.savings_totals().total_calls_blocked, 1u);
  EXPECT_EQ(engine.savings_totals().total_loop_savings, 0u);
}

// The target ratio follows the loop state that this very call produced.
TEST(Pipeline, BudgetTightensWhileALoopIsSuspected) {
  const std::string items = distinct_items(40);
  struct Step {
    std::string args;
    bool is_error;
    Verdict verdict;
    LoopState state;
    std::size_t kept;
  };
  // max_repeats 1 and Lenient: the threshold is 2, so the third identical
  // call is warned; any earlier call of the tool already suggests a loop.
  Pipeline engine(config_from("loop_detection: {max_repeats: 1, strictness: Lenient, adaptive: {enabled: false}}"),
                  Logging::Off);
  const std::vector<Step> steps = {
      {"{}", false, Verdict::Allow, LoopState::None, 12},      // 0.3
      {"{}", false, Verdict::Allow, LoopState::Detected, 4},   // Aggressive, 0.1
      {"{}", true, Verdict::Warn, LoopState::ErrorLoop, 2},    // Maximum, 0.05
      {"{}", false, Verdict::Warn, LoopState::Detected, 4},
  };
  for (const Step& step : steps) {
    ToolCallOutcome outcome = engine.process_tool_call(call("search", step.args, items, step.is_error));
    EXPECT_EQ(outcome.verdict, step.verdict);
    EXPECT_EQ(engine.loop_state(), step.state);
    EXPECT_FALSE(outcome.injection_hint);
    ASSERT_EQ(outcome.outputs.size(), 1u);
    EXPECT_EQ(outcome.outputs[0].content_type, ContentKind::JsonArray);
    EXPECT_EQ(item_count(outcome.outputs[0].compressed_content), step.kept);
  }

  Pipeline uncoupled(config_from("loop_detection: {max_repeats: 1, strictness: Lenient, adaptive: {enabled: false}}\n"
                                 "loop_compression_coupling: {enabled: false}"),
                     Logging::Off);
  for (int i = 0; i < 3; ++i) {
    ToolCallOutcome outcome = uncoupled.process_tool_call(call("search", "{}", items, true));
    ASSERT_EQ(outcome.outputs.size(), 1u);
    EXPECT_EQ(item_count(outcome.outputs[0].compressed_content), 12u);
  }
  EXPECT_EQ(uncoupled.loop_state(), LoopState::ErrorLoop);
}

TEST(Pipeline, LoopStateOfAllowedCallsByRepeatLimit) {
  struct Case {
    std::uint32_t max_repeats;
    std::vector<LoopState> states;  // of calls with different arguments
  };
  const std::vector<Case> cases = {
      {3, {LoopState::None, LoopState::None, LoopState::Detected, LoopState::Detected}},
      {1, {LoopState::None, LoopState::Detected, LoopState::Detected}},
      {2, {LoopState::None, LoopState::Detected}},
  };
  for (const Case& c : cases) {
    TolvarkConfig config;
    config.loop_detection.max_repeats = c.max_repeats;
    config.loop_detection.history_window = 10;
    Pipeline engine(config, Logging::Off);
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      const std::string args = "{\"n\":" + std::to_string(i) + "}";
      EXPECT_EQ(engine.process_tool_call(call("grep", args, "x")).verdict, Verdict::Allow);
      EXPECT_EQ(engine.loop_state(), c.states[i]) << "max_repeats " << c.max_repeats << ", call " << i;
    }
  }

  // With a limit of 0 every call is blocked (threshold 0) and no allowed call
  // ever marks a loop; disabling detection shows the allowed side.
  TolvarkConfig config;
  config.loop_detection.max_repeats = 0;
  config.loop_detection.enabled = false;
  Pipeline engine(config, Logging::Off);
  for (int i = 0; i < 3; ++i) {
    engine.process_tool_call(call("grep", "{}", "x"));
    EXPECT_EQ(engine.loop_state(), LoopState::None);
  }
}

TEST(Pipeline, BlockedLoopSavingsCountBytesOfTheRawResult) {
  struct Case {
    std::optional<std::string> result;
    std::uint64_t tokens;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"", 0},
      {std::string(10, 'a'), 3},
      {std::string(12, 'a'), 3},
      {std::string(13, 'a'), 4},
      {"\u20ac\u20ac\u20ac\u20ac", 3},  // four characters of three bytes
  };
  for (const Case& c : cases) {
    Pipeline engine(config_from("loop_detection: {max_repeats: 0}"), Logging::Off);
    std::optional<std::string_view> result;
    if (c.result) result = *c.result;
    ToolCallOutcome outcome = engine.process_tool_call(call("t", "{}", result));
    EXPECT_EQ(outcome.verdict, Verdict::BlockRetry);
    EXPECT_TRUE(outcome.outputs.empty());
    EXPECT_EQ(engine.savings_totals().total_calls_blocked, 1u);
    EXPECT_EQ(engine.savings_totals().total_loop_savings, c.tokens);
    EXPECT_EQ(engine.savings_totals().total_original_tokens, 0u);
    EXPECT_FALSE(engine.impl().store->store_get(compute_args_hash("t", "{}")));
  }
}

// Each kind of result through the whole routine with the default switches:
// exact compressed text, kind and token counts.
TEST(Pipeline, ResultsOfEachKind) {
  struct Case {
    std::string name;
    std::string result;
    ContentKind kind;
    std::string compressed;
  };
  const std::vector<Case> cases = {
      {"object, re-written compactly by redaction", "{ \"b\": 1,\n  \"a\": \"x\" }", ContentKind::JsonObject,
       R"({"a":"x","b":1})"},
      {"bare JSON string", R"("just a string")", ContentKind::JsonObject, R"("just a string")"},
      {"array of two, written compactly", "[ 1, 2 ]", ContentKind::JsonArray, "[1,2]"},
      {"array of ten at ratio 0.3", distinct_items(10), ContentKind::JsonArray,
       R"([{"id":0,"name":"item0"},{"id":1,"name":"item1"},{"id":2,"name":"item2"}])"},
      {"python code",
       "import os\n\ndef add(a, b):\n    total = a + b\n    return total\n\nclass Box:\n    def size(self):\n"
       "        return 0\n",
       ContentKind::Code, "import os\n\ndef add(a, b):\n    /* ... */\n\nclass Box:\n    /* ... */\n"},
      {"log with repeats",
       "INFO: start\nINFO: start\nERROR: boom\nERROR: boom\nINFO: start\n", ContentKind::Log,
       "INFO: start\nERROR: boom\nERROR: boom\n[... 2 duplicate lines suppressed ...]"},
      {"plain text, compressor off by default", "some words\n\n\n\nmore words  \n***\nend", ContentKind::Text,
       "some words\n\n\n\nmore words  \n***\nend"},
      {"one line", "hello world", ContentKind::Text, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline engine(TolvarkConfig{}, Logging::Off);
    ToolCallOutcome outcome = engine.process_tool_call(call("tool", "{}", c.result));
    EXPECT_EQ(outcome.verdict, Verdict::Allow);
    ASSERT_EQ(outcome.outputs.size(), 1u);
    const CompressedOutput& output = outcome.outputs[0];
    EXPECT_EQ(output.content_type, c.kind);
    EXPECT_EQ(output.compressed_content, c.compressed);
    EXPECT_EQ(output.compressed_tokens, (c.compressed.size() + 3) / 4);
    // Redaction re-writes JSON compactly; the original tokens are counted on
    // the text the store keeps.
    auto stored = engine.impl().store->store_get(compute_args_hash("tool", "{}"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(output.original_tokens, (stored->original.size() + 3) / 4);
    EXPECT_EQ(engine.savings_totals().total_original_tokens, output.original_tokens);
    EXPECT_EQ(engine.savings_totals().total_compressed_tokens, output.compressed_tokens);
  }
}

TEST(Pipeline, CompressorSwitches) {
  const std::string text = "some words\n\n\n\nmore words  \n***\nend";
  const std::string log = "a: x-1\na: x-1\na: x-1\n";
  const std::string code = "fn main() {\n    let x = 1;\n    println!(\"{}\", x);\n}\n\nfn other() {}\n";
  struct Case {
    std::string yaml;
    std::string result;
    std::string compressed;
  };
  const std::vector<Case> cases = {
      {"compression: {compressors: {text_compressor: true}}", text, "some words\n\nmore words\nend"},
      {"compression: {compressors: {log_compressor: false}}", log, log},
      {"", log, "a: x-1\n[... 2 duplicate lines suppressed ...]"},
      {"compression: {compressors: {code_compressor: false}}", code, code},
      {"", code, "fn main() {/* ... */}\n\nfn other() {}\n"},
      // Switches that choose nothing: JSON arrays are always crushed.
      {"compression: {enabled: false, compressors: {smart_crusher: false}}", distinct_items(10),
       R"([{"id":0,"name":"item0"},{"id":1,"name":"item1"},{"id":2,"name":"item2"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml + " / " + c.result);
    Pipeline engine(config_from(c.yaml), Logging::Off);
    ToolCallOutcome outcome = engine.process_tool_call(call("tool", "{}", c.result));
    ASSERT_EQ(outcome.outputs.size(), 1u);
    EXPECT_EQ(outcome.outputs[0].compressed_content, c.compressed);
  }
}

// Each parse gets all the time it needs, so that its tree is built and freed.
TEST(Pipeline, CodeWithAVeryWideSyntaxTree) {
  for (const auto& input : tolvark::testing::wide_tree_inputs()) {
    SCOPED_TRACE(input.language);
    Pipeline engine(TolvarkConfig{}, Logging::Off, ResultCacheLimits::off(), std::chrono::minutes(5));
    ToolCallOutcome outcome = engine.process_tool_call(call("read_file", "{}", input.text));
    ASSERT_EQ(outcome.outputs.size(), 1u);
    EXPECT_EQ(outcome.outputs[0].content_type, ContentKind::Code);
    EXPECT_EQ(outcome.outputs[0].compressed_content, input.compressed);
  }
}

// The Rust grammar parses lines like these in time that grows with the square
// of their number: seconds for these 48 KiB. The engine's parse time limit
// cuts the parse off and the result stays as it is.
TEST(Pipeline, CodeWhoseParseRunsPastTheLimitStaysUncompressed) {
  const std::string head = "use x;\nfn f() {\n    g();\n}\n";
  std::string labels;
  for (int i = 0; i < 16384; ++i) labels += "a:\n";
  // The labels take seconds to parse; the short text below takes well under
  // a millisecond, so the limit leaves room for a loaded machine.
  Pipeline engine(TolvarkConfig{}, Logging::Off, ResultCacheLimits::off(), std::chrono::milliseconds(300));
  ToolCallOutcome outcome = engine.process_tool_call(call("read_file", "{}", head + labels));
  ASSERT_EQ(outcome.outputs.size(), 1u);
  EXPECT_EQ(outcome.outputs[0].content_type, ContentKind::Code);
  EXPECT_EQ(outcome.outputs[0].compressed_content, head + labels);
  // A short text parses within the same limit.
  const std::string few_labels = labels.substr(0, 30);
  outcome = engine.process_tool_call(call("read_file", "{\"n\":2}", head + few_labels));
  ASSERT_EQ(outcome.outputs.size(), 1u);
  EXPECT_EQ(outcome.outputs[0].compressed_content, "use x;\nfn f() {/* ... */}\n" + few_labels);
}

TEST(Pipeline, EmptyOrAbsentResultIsRecordedButNotCompressed) {
  for (std::optional<std::string_view> result : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    Pipeline engine(TolvarkConfig{}, Logging::Off);
    ToolCallOutcome outcome = engine.process_tool_call(call("ls", "{}", result, true));
    EXPECT_EQ(outcome.verdict, Verdict::Allow);
    EXPECT_TRUE(outcome.outputs.empty());
    EXPECT_FALSE(outcome.injection_hint);
    EXPECT_FALSE(engine.impl().store->store_get(compute_args_hash("ls", "{}")));
    EXPECT_EQ(engine.loop_state_snapshot().total_calls, 1u);
    const telemetry::SavingsSummary summary = engine.savings_summary();
    ASSERT_EQ(summary.per_tool.size(), 1u);
    EXPECT_EQ(summary.per_tool[0].call_count, 1u);
    EXPECT_EQ(summary.per_tool[0].error_count, 1u);
    EXPECT_EQ(summary.per_tool[0].tokens_processed, 0u);
    EXPECT_EQ(engine.savings_totals().total_original_tokens, 0u);
  }
}

// Routing sees the redacted text: "[REDACTED]" holds an upper-case T, which
// makes two plain lines a log.
TEST(Pipeline, RedactionRunsBeforeRouting) {
  const std::string raw = "key is sk-aaaaaaaaaaaaaaaaaaaaaaaa1\nsecond line";
  Pipeline engine(TolvarkConfig{}, Logging::Off);
  ToolCallOutcome outcome = engine.process_tool_call(call("env", "{}", raw));
  ASSERT_EQ(outcome.outputs.size(), 1u);
  EXPECT_EQ(outcome.outputs[0].content_type, ContentKind::Log);
  EXPECT_EQ(outcome.outputs[0].compressed_content, "key is [REDACTED]\nsecond line");

  Pipeline unredacted(config_from("security: {redaction_enabled: false}"), Logging::Off);
  outcome = unredacted.process_tool_call(call("env", "{}", raw));
  ASSERT_EQ(outcome.outputs.size(), 1u);
  EXPECT_EQ(outcome.outputs[0].content_type, ContentKind::Text);
  EXPECT_EQ(outcome.outputs[0].compressed_content, raw);
}

TEST(Pipeline, RedactionLogLine) {
  const std::string result = R"({"password": "hunter2", "note": "AKIAABCDEFGHIJKLMNOP"})";
  {
    LogCapture capture;
    Pipeline engine(TolvarkConfig{});
    ToolCallOutcome outcome = engine.process_tool_call(call("read_config", "{}", result));
    ASSERT_EQ(outcome.outputs.size(), 1u);
    EXPECT_EQ(outcome.outputs[0].compressed_content, R"({"note":"[REDACTED]","password":"[REDACTED]"})");
    EXPECT_EQ(capture.lines, std::vector<std::string>{
                                 "tolvark_core::pipeline: Redacted 2 sensitive item(s) from read_config tool result"});
    // A result without findings writes nothing.
    engine.process_tool_call(call("read_config", "{}", "nothing here"));
    EXPECT_EQ(capture.lines.size(), 1u);
  }
  for (std::string_view yaml : {"security: {audit_log: false}", ""}) {
    LogCapture capture;
    Pipeline engine(config_from(yaml), yaml.empty() ? Logging::Off : Logging::On);
    engine.process_tool_call(call("read_config", "{}", result));
    EXPECT_TRUE(capture.lines.empty()) << yaml;
  }
}

// A silent engine writes nothing, whatever happens in it.
TEST(Pipeline, SilentEngineWritesNoLogLines) {
  const std::string yaml = R"(
loop_detection:
  max_repeats: 1
  rules: [{tool: "*", on_match: Block, type: Regex, pattern: "(bad"}]
security: {custom_patterns: ["[unclosed"]}
)";
  auto run = [&](bool silent) {
    LogCapture capture;
    Pipeline engine(config_from(yaml), silent ? Logging::Off : Logging::On);
    for (int i = 0; i < 3; ++i) engine.process_tool_call(call("t", "{}", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789"));
    return capture.lines;
  };
  EXPECT_TRUE(run(true).empty());
  // The same engine with logging on writes the rule and pattern warnings,
  // the loop lines and the redaction lines.
  EXPECT_GE(run(false).size(), 4u);
}

TEST(Pipeline, StoreKeepsRedactedTextUnderTheArgumentHash) {
  Pipeline engine(TolvarkConfig{}, Logging::Off);
  const auto before = ccr::Clock::now();
  engine.process_tool_call(call("read", R"({"a": 1})", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789", true));
  const auto after = ccr::Clock::now();

  auto entry = engine.impl().store->store_get(compute_args_hash("read", R"({"a": 1})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original, "token [REDACTED]");
  EXPECT_TRUE(entry->was_error);
  EXPECT_GE(entry->expires_at, before + std::chrono::seconds(1800));
  EXPECT_LE(entry->expires_at, after + std::chrono::seconds(1800));

  // The key is the argument text as received: other white space is another
  // entry, the same text overwrites.
  EXPECT_FALSE(engine.impl().store->store_get(compute_args_hash("read", R"({"a":1})")));
  engine.process_tool_call(call("read", R"({"a":1})", "second"));
  engine.process_tool_call(call("read", R"({"a": 1})", "third"));
  EXPECT_EQ(engine.impl().store->store_get(compute_args_hash("read", R"({"a":1})"))->original, "second");
  entry = engine.impl().store->store_get(compute_args_hash("read", R"({"a": 1})"));
  EXPECT_EQ(entry->original, "third");
  EXPECT_FALSE(entry->was_error);
}

TEST(Pipeline, ZeroTimeToLiveStoresEntriesAlreadyExpired) {
  Pipeline engine(config_from("compression: {ccr: {ttl_seconds: 0}}"), Logging::Off);
  ToolCallOutcome outcome = engine.process_tool_call(call("read", "{}", "content"));
  EXPECT_EQ(outcome.outputs.size(), 1u);
  EXPECT_FALSE(engine.impl().store->store_get(compute_args_hash("read", "{}")));
}

TEST(Pipeline, HugeTimeToLiveStillStores) {
  Pipeline engine(config_from("compression: {ccr: {ttl_seconds: 18446744073709551615}}"),
                  Logging::Off);
  engine.process_tool_call(call("read", "{}", "content"));
  auto entry = engine.impl().store->store_get(compute_args_hash("read", "{}"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->expires_at, ccr::Clock::time_point::max());
}

// Everything observable about an engine after running `calls` through it,
// as lines of text: each outcome and loop state, the counters, the ledger,
// the stored originals, the pending suggestions and the log lines.
std::vector<std::string> observe(Pipeline& engine, const std::vector<ToolCallInput>& calls) {
  std::vector<std::string> seen;
  LogCapture capture;
  for (const ToolCallInput& input : calls) {
    ToolCallOutcome outcome = engine.process_tool_call(input);
    std::string line = std::string(loop_detection::format_verdict(outcome.verdict)) + " " +
                       std::string(loop_detection::format_loop_state(engine.loop_state())) + " hint=" +
                       outcome.injection_hint.value_or("-");
    for (const CompressedOutput& output : outcome.outputs) {
      line += " [" + std::string(compression::name(output.content_type)) + " " +
              std::to_string(output.original_tokens) + "/" + std::to_string(output.compressed_tokens) + " " +
              output.compressed_content + "]";
    }
    seen.push_back(line);
  }
  const telemetry::SavingsTotals totals = engine.savings_totals();
  seen.push_back("totals " + std::to_string(totals.total_original_tokens) + " " +
                 std::to_string(totals.total_compressed_tokens) + " " + std::to_string(totals.total_calls_blocked) +
                 " " + std::to_string(totals.total_loop_savings));
  const telemetry::SavingsSummary summary = engine.savings_summary();
  seen.push_back("summary " + std::to_string(summary.total_calls) + " " +
                 std::to_string(summary.total_tokens_saved) + " " + std::to_string(summary.compression_ratio) + " " +
                 std::to_string(summary.waste.uncompressible_waste_tokens));
  std::vector<std::string> rows;
  for (const telemetry::ToolSavings& row : summary.per_tool) {
    rows.push_back(row.tool + " " + std::to_string(row.call_count) + " " + std::to_string(row.tokens_saved) + " " +
                   std::to_string(row.tokens_processed) + " " + std::to_string(row.error_count));
  }
  std::sort(rows.begin(), rows.end());
  seen.insert(seen.end(), rows.begin(), rows.end());
  for (const ToolCallInput& input : calls) {
    auto entry = engine.impl().store->store_get(compute_args_hash(input.tool, input.args));
    seen.push_back(entry ? "stored " + entry->original + (entry->was_error ? " error" : "") : "not stored");
  }
  std::vector<std::string> pending;
  for (const auto& suggestion : engine.healing_memory().drain_pending_suggestions()) {
    pending.push_back(suggestion.tool + " " + suggestion.strategy);
  }
  std::sort(pending.begin(), pending.end());
  seen.insert(seen.end(), pending.begin(), pending.end());
  seen.insert(seen.end(), capture.lines.begin(), capture.lines.end());
  return seen;
}

// Results seen again come from the cache; nothing observable may differ from
// an engine that processes every result afresh.
TEST(Pipeline, ResultCacheIsInvisible) {
  const std::string items = distinct_items(40);
  const std::string code =
      "import os\n\ndef add(a, b):\n    total = a + b\n    return total\n\nclass Box:\n    pass\n";
  const std::string log = "INFO: start\nERROR: boom\nERROR: boom\nINFO: start\nINFO: start\n";
  const std::string secret = "key is sk-aaaaaaaaaaaaaaaaaaaaaaaa1\nsecond line";
  const std::string fields = R"({"password": "p", "items": [1, 2, 3]})";
  const std::vector<ToolCallInput> turn = {
      call("read_file", R"({"path":"a"})", items),
      call("read_file", R"({"path":"b"})", code),
      call("run_tests", "{}", log, true),
      call("env", "{}", secret),
      call("grep", R"({"q":"x"})", std::nullopt),
      call("grep", R"({"q":"y"})", ""),
      call("read_file", R"({"path":"c"})", items),
      call("fetch", R"({"limit": 500})", fields, true),
      call("list_files", "{}", items),
  };
  // An agent re-sends its conversation: every request repeats the calls of
  // the earlier ones and adds one more.
  std::vector<ToolCallInput> calls;
  for (std::size_t round = 1; round <= turn.size(); ++round) calls.insert(calls.end(), turn.begin(), turn.begin() + round);

  const TolvarkConfig config = config_from("compression: {compressors: {text_compressor: true}}");
  Pipeline uncached(config, Logging::On, ResultCacheLimits::off());
  Pipeline cached(config);
  Pipeline tiny(config, Logging::On, ResultCacheLimits{2, std::size_t{1} << 20});

  const std::vector<std::string> expected = observe(uncached, calls);
  EXPECT_EQ(observe(cached, calls), expected);
  EXPECT_EQ(observe(tiny, calls), expected);
  EXPECT_GT(cached.impl().result_cache.hits(), 10u);
  EXPECT_GT(tiny.impl().result_cache.hits(), 0u);
  EXPECT_EQ(uncached.impl().result_cache.hits(), 0u);
}

TEST(TargetRatio, BudgetsAndCoupling) {
  EXPECT_EQ(target_ratio(CompressionBudget::Normal), 0.3);
  EXPECT_EQ(target_ratio(CompressionBudget::Moderate), 0.2);
  EXPECT_EQ(target_ratio(CompressionBudget::Aggressive), 0.1);
  EXPECT_EQ(target_ratio(CompressionBudget::Maximum), 0.05);
  LoopCompressionCoupling coupling = default_loop_compression_coupling();
  EXPECT_EQ(target_ratio(coupling, LoopState::None), 0.3);
  EXPECT_EQ(target_ratio(coupling, LoopState::Detected), 0.1);
  EXPECT_EQ(target_ratio(coupling, LoopState::ErrorLoop), 0.05);
  coupling.enabled = false;
  EXPECT_EQ(target_ratio(coupling, LoopState::ErrorLoop), 0.3);
}

}  // namespace
}  // namespace tolvark::pipeline
