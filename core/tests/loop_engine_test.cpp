/*
 * Unit tests for LoopEngine cover verdict and state names, window size and thresholds, argument
 * canonicalization, tool overrides, count modes, the adaptive limit, rules with their tool
 * patterns and matchers, logging, and the engine's copy of its config. Most tests go through run,
 * which checks and then records each call, so a verdict sees only earlier calls. A few tests call
 * check_tool_call or record_tool_call alone to watch one side. impl() exposes the history and
 * compiled rules for direct assertions.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "log_targets.h"
#include "loop_detection/engine_impl.h"
#include "tolvark/config.h"
#include "tolvark/loop_engine.h"

namespace tolvark::loop_detection {
namespace {

// was_error defaults to false, so most call lists give only tool and args.
struct Call {
  std::string tool;
  std::string args;
  bool was_error = false;
};

// Judges and then records each call, as the per-call routine does, and
// returns the verdicts.
std::vector<Verdict> run(LoopEngine& engine, const std::vector<Call>& calls) {
  // A call is judged before it is recorded, so its own entry never counts toward its verdict.
  std::vector<Verdict> verdicts;
  for (const auto& call : calls) {
    verdicts.push_back(engine.check_tool_call(call.tool, call.args));
    engine.record_tool_call(call.tool, call.args, call.was_error);
  }
  return verdicts;
}

std::vector<Call> repeat(const Call& call, int times) { return std::vector<Call>(times, call); }

// Verdicts turned into names make a failing EXPECT_EQ print readable values.
std::vector<std::string> names(const std::vector<Verdict>& verdicts) {
  std::vector<std::string> out;
  for (Verdict v : verdicts) out.emplace_back(format_verdict(v));
  return out;
}

using Names = std::vector<std::string>;

// Captures the engine's log lines, every level, while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    // The "trace" filter lets every level through, so no line can be missed.
    options.filter = *log::Filter::parse("trace");
    options.capture = [this](log::Level level, std::string_view target, std::string_view message) {
      // Every captured line must come from the loop engine's log target; levels other than debug,
      // info and warn are marked "other: ".
      EXPECT_EQ(target, log_targets::kLoopEngine);
      lines.push_back(std::string(level == log::Level::Debug  ? "debug: "
                                  : level == log::Level::Info ? "info: "
                                  : level == log::Level::Warn ? "warn: "
                                                              : "other: ") +
                      std::string(message));
    };
    log::install(options);
  }
  // Removes the capture so later tests log normally again.
  ~LogCapture() { log::uninstall(); }
  std::vector<std::string> lines;
};

RuleConfig rule(std::string tool, RuleAction action, RuleMatcher matcher) {
  RuleConfig r;
  r.tool = std::move(tool);
  r.on_match = action;
  r.matcher = std::move(matcher);
  return r;
}

TEST(Names, VerdictsAndLoopStates) {
  EXPECT_EQ(format_verdict(Verdict::Allow), "Allow");
  EXPECT_EQ(format_verdict(Verdict::Warn), "Warn");
  EXPECT_EQ(format_verdict(Verdict::BlockRetry), "BlockRetry");
  EXPECT_EQ(format_verdict(Verdict::BlockHalt), "BlockHalt");
  EXPECT_EQ(format_loop_state(LoopState::None), "None");
  EXPECT_EQ(format_loop_state(LoopState::Detected), "Detected");
  EXPECT_EQ(format_loop_state(LoopState::ErrorLoop), "ErrorLoop");
  EXPECT_FALSE(is_blocked(Verdict::Allow));
  EXPECT_FALSE(is_blocked(Verdict::Warn));
  EXPECT_TRUE(is_blocked(Verdict::BlockRetry));
  EXPECT_TRUE(is_blocked(Verdict::BlockHalt));
  // These asserts pin the enumerators' integer values as well as their names; is_blocked holds
  // only for the two Block verdicts.
  EXPECT_EQ(static_cast<int>(Verdict::BlockHalt), 3);
  EXPECT_EQ(static_cast<int>(LoopState::ErrorLoop), 2);
}

// The defaults give max_repeats 3 and a six-call window. Blocked calls are still recorded, which
// is how the fifth x fills the window.
TEST(LoopEngine, DefaultsBlockTheFourthRepeatWhileThreeRemainInTheWindow) {
  LoopEngine engine(LoopDetectionConfig{});
  const Call x{"read", R"({"p":1})"};
  std::vector<Call> calls = repeat(x, 4);
  calls.push_back(x);                                // window then holds x five times
  calls.push_back({"other", "a"});                   // [x x x x x other]
  calls.push_back(x);                                // still five x: blocked
  calls.push_back({"other", "b"});
  calls.push_back({"other", "c"});
  calls.push_back({"other", "d"});                   // [x x other b c d]
  calls.push_back(x);                                // two x left: allowed
  EXPECT_EQ(names(run(engine, calls)), (Names{"Allow", "Allow", "Allow", "BlockRetry", "BlockRetry", "Allow",
                                              "BlockRetry", "Allow", "Allow", "Allow", "Allow"}));
  // The window is twice the default limit of 3.
  EXPECT_EQ(engine.impl().history->window(), 6u);
}

TEST(LoopEngine, StrictnessSetsThresholdAndVerdict) {
  struct Case {
    Strictness strictness;
    std::uint32_t max_repeats;
    Names verdicts;
  };
  // With max_repeats 3, Balanced blocks when 3 earlier copies exist, Strict halts from 2 and
  // Lenient warns from 4. With 0, Balanced blocks even the first call, while Strict and Lenient
  // use a threshold of 1. Strict with 1 and with 2 both halt from one earlier copy. A window of 10
  // keeps every call in view.
  const Case cases[] = {
      {Strictness::Balanced, 3, {"Allow", "Allow", "Allow", "BlockRetry", "BlockRetry"}},
      {Strictness::Strict, 3, {"Allow", "Allow", "BlockHalt", "BlockHalt", "BlockHalt"}},
      {Strictness::Lenient, 3, {"Allow", "Allow", "Allow", "Allow", "Warn"}},
      {Strictness::Balanced, 0, {"BlockRetry", "BlockRetry", "BlockRetry"}},
      {Strictness::Strict, 0, {"Allow", "BlockHalt", "BlockHalt"}},
      {Strictness::Lenient, 0, {"Allow", "Warn", "Warn"}},
      {Strictness::Strict, 1, {"Allow", "BlockHalt"}},
      {Strictness::Strict, 2, {"Allow", "BlockHalt"}},
      {Strictness::Lenient, 1, {"Allow", "Allow", "Warn"}},
  };
  for (const auto& c : cases) {
    LoopDetectionConfig config;
    config.strictness = c.strictness;
    config.max_repeats = c.max_repeats;
    config.history_window = 10;
    LoopEngine engine(config);
    auto verdicts = run(engine, repeat({"t", "{}"}, static_cast<int>(c.verdicts.size())));
    EXPECT_EQ(names(verdicts), c.verdicts) << name(c.strictness) << " " << c.max_repeats;
  }
}

TEST(LoopEngine, WindowSize) {
  struct Case {
    std::uint32_t max_repeats;
    std::optional<std::uint32_t> history_window;
    std::uint64_t window;
  };
  // Unset windows are twice the limit, e.g. 3 gives 6. A zero limit or an explicit zero window
  // gives 1, and an explicit window is used as given. Doubling the largest 32-bit limit gives
  // 8589934590, which needs 64 bits.
  const Case cases[] = {
      {3, std::nullopt, 6},
      {0, std::nullopt, 1},
      {3, 0, 1},
      {3, 2, 2},
      {std::numeric_limits<std::uint32_t>::max(), std::nullopt, 8589934590ULL},
      {1, std::numeric_limits<std::uint32_t>::max(), 4294967295ULL},
  };
  for (const auto& c : cases) {
    LoopDetectionConfig config;
    config.max_repeats = c.max_repeats;
    config.history_window = c.history_window;
    LoopEngine engine(config);
    EXPECT_EQ(engine.impl().history->window(), c.window) << c.max_repeats;
  }
}

TEST(LoopEngine, WindowOfOneRemembersOnlyTheLastCall) {
  LoopDetectionConfig config;
  config.max_repeats = 1;
  config.history_window = 0;
  LoopEngine engine(config);
  // Each check sees only the call before it: b breaks the run of a, so the next a is allowed and
  // the one after is blocked.
  EXPECT_EQ(names(run(engine, {{"a", "1"}, {"a", "1"}, {"b", "1"}, {"a", "1"}, {"a", "1"}})),
            (Names{"Allow", "BlockRetry", "Allow", "Allow", "BlockRetry"}));
  EXPECT_EQ(engine.impl().history->len(), 1u);
}

TEST(LoopEngine, HugeWindowBuildsAndCountsWithoutLimitsOverflowing) {
  LoopDetectionConfig config;
  config.max_repeats = std::numeric_limits<std::uint32_t>::max();
  config.strictness = Strictness::Lenient;
  LoopEngine engine(config);
  // Lenient with the largest limit caps the threshold at that limit; the huge window is only a
  // bound, since the history holds just the three recorded calls.
  EXPECT_EQ(names(run(engine, repeat({"t", "{}"}, 3))), (Names{"Allow", "Allow", "Allow"}));
  EXPECT_EQ(engine.impl().history->len(), 3u);
}

TEST(LoopEngine, CallsThatDifferOnlyInLayoutOrVolatileFieldsAreTheSameCall) {
  LoopDetectionConfig config;
  config.max_repeats = 1;
  ToolOverride search;
  search.name = "search";
  search.volatile_fields = {"ts"};
  config.tools.push_back(search);
  LoopEngine engine(config);
  // Key order and whitespace do not matter: max 1 blocks the reordered copy.
  EXPECT_EQ(names(run(engine, {{"read", R"({"a":1,"b":2})"}, {"read", R"( { "b": 2, "a": 1 } )"}})),
            (Names{"Allow", "BlockRetry"}));
  EXPECT_EQ(names(run(engine, {{"search", R"({"q":"x","ts":1})"}, {"search", R"({"q":"x","ts":2})"}})),
            (Names{"Allow", "BlockRetry"}));
  // Volatile fields belong to their own tool only, and 1e2 is not 100.
  EXPECT_EQ(names(run(engine, {{"read", R"({"q":"x","ts":1})"}, {"read", R"({"q":"x","ts":2})"}})),
            (Names{"Allow", "Allow"}));
  // 1e2 and 100 differ, while 100.0 matches an earlier call; the history keeps 100.0 in the
  // canonical form shown.
  EXPECT_EQ(names(run(engine, {{"calc", R"({"n":1e2})"}, {"calc", R"({"n":100})"}, {"calc", R"({"n":100.0})"}})),
            (Names{"Allow", "Allow", "BlockRetry"}));
  EXPECT_EQ(engine.impl().history->entries().back().canonical_args, R"({"n":100.0})");
}

TEST(LoopEngine, TextThatIsNotJsonIsCountedByItsRawText) {
  LoopDetectionConfig config;
  config.max_repeats = 1;
  LoopEngine engine(config);
  // Text that is not JSON compares byte for byte: the doubled space makes a new call, while the
  // third call matches the first, still in the two-call window.
  EXPECT_EQ(names(run(engine, {{"sh", "ls -la"}, {"sh", "ls  -la"}, {"sh", "ls -la"}})),
            (Names{"Allow", "Allow", "BlockRetry"}));
}

TEST(LoopEngine, ToolOverridesSetLimitAndCountMode) {
  LoopDetectionConfig config;
  config.max_repeats = 3;
  ToolOverride strict_tool;
  strict_tool.name = "write";
  strict_tool.max_repeats = 5;  // replaced by the later entry of the same name
  ToolOverride later = strict_tool;
  later.max_repeats = 1;
  ToolOverride errors_only;
  errors_only.name = "fetch";
  errors_only.count_mode = CountMode::ErrorsOnly;
  config.tools = {strict_tool, later, errors_only};
  LoopEngine engine(config);
  // The later override sets write's limit to 1.
  EXPECT_EQ(names(run(engine, repeat({"write", "{}"}, 2))), (Names{"Allow", "BlockRetry"}));
  // In ErrorsOnly, successful fetch calls never count, so five pass although the global limit is
  // 3.
  EXPECT_EQ(names(run(engine, repeat({"fetch", "{}"}, 5))), (Names(5, "Allow")));
}

TEST(LoopEngine, ErrorsOnlyCountsFailedCalls) {
  LoopDetectionConfig config;
  config.count_mode = CountMode::ErrorsOnly;
  config.adaptive.enabled = false;
  config.history_window = 20;
  LoopEngine engine(config);
  // Adaptive is off so failures do not lower the limit; the window of 20 keeps every call. Five
  // successes count as none, and the fourth failure meets three counted ones.
  EXPECT_EQ(names(run(engine, repeat({"t", "{}", false}, 5))), (Names(5, "Allow")));
  EXPECT_EQ(names(run(engine, repeat({"t", "{}", true}, 5))),
            (Names{"Allow", "Allow", "Allow", "BlockRetry", "BlockRetry"}));
}

TEST(LoopEngine, AdaptiveLimitFallsWithFailuresAndReturnsOnSuccess) {
  LoopDetectionConfig config;  // max_repeats 3, error reduction 1, minimum 2
  config.history_window = 50;
  LoopEngine engine(config);
  engine.record_tool_call("t", "a", true);
  // One failure gives 3 - 1 = 2; the second gives 1, raised to the minimum 2.
  EXPECT_EQ(engine.adjusted_limit("t"), 2u);
  engine.record_tool_call("t", "b", true);
  EXPECT_EQ(engine.adjusted_limit("t"), 2u);
  // With limit 2, two earlier identical calls block the next one.
  engine.record_tool_call("t", "c", true);
  // The history now holds a, b and c: one earlier c is below the limit of 2.
  EXPECT_EQ(engine.check_tool_call("t", "c"), Verdict::Allow);
  engine.record_tool_call("t", "c", true);
  EXPECT_EQ(engine.check_tool_call("t", "c"), Verdict::BlockRetry);
  // A tool with no failures has no adjusted limit at all, rather than the configured one.
  EXPECT_EQ(engine.adjusted_limit("other"), std::nullopt);

  // One success clears the adapted limit; the next check uses 3 again, so two earlier c calls
  // pass.
  engine.record_tool_call("t", "d", false);
  EXPECT_EQ(engine.adjusted_limit("t"), std::nullopt);
  EXPECT_EQ(engine.check_tool_call("t", "c"), Verdict::Allow);
  engine.record_tool_call("t", "c", true);
  EXPECT_EQ(engine.adjusted_limit("t"), 2u);  // the failure count started again
  // The snapshot reports the configured limit while an adapted one is in force.
  EXPECT_EQ(engine.loop_state_snapshot().current_max_repeats, 3u);
}

TEST(LoopEngine, AdaptiveArithmetic) {
  struct Case {
    std::uint32_t max_repeats, error_reduction, min_repeats, failures, limit;
  };
  // Each expected limit is max_repeats minus failures times the reduction, 0 if negative, then
  // raised to the minimum. For example, 5, 0, 0 with 7 failures gives 5 - 7, so 0, raised to 1. In
  // the last case the product goes far past 32 bits and still ends at the minimum 1.
  const Case cases[] = {
      {5, 1, 2, 1, 4}, {5, 1, 2, 2, 3}, {5, 1, 2, 3, 2}, {5, 1, 2, 9, 2},
      {5, 2, 1, 2, 1},  // 5 - 4
      {5, 3, 1, 2, 1},  // product above the limit: 0, raised to the minimum
      {5, 0, 0, 2, 3},  // 0 counts as 1 for both
      {5, 0, 0, 7, 1},
      {3, 1, 6, 1, 6},  // the minimum may lie above the configured limit
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 1, 3, 1},
  };
  for (const auto& c : cases) {
    LoopDetectionConfig config;
    config.max_repeats = c.max_repeats;
    config.adaptive.error_reduction = c.error_reduction;
    config.adaptive.min_repeats = c.min_repeats;
    LoopEngine engine(config);
    for (std::uint32_t i = 0; i < c.failures; ++i) engine.record_tool_call("t", "x", true);
    EXPECT_EQ(engine.adjusted_limit("t"), c.limit) << c.max_repeats << " " << c.error_reduction << " "
                                                   << c.min_repeats << " " << c.failures;
  }
}

TEST(LoopEngine, AdaptiveOffKeepsTheConfiguredLimit) {
  LoopDetectionConfig config;
  config.adaptive.enabled = false;
  LoopEngine engine(config);
  engine.record_tool_call("t", "x", true);
  // With adaptive off, failures leave no adjusted limit, and two failed x calls stay below the
  // default 3.
  EXPECT_EQ(engine.adjusted_limit("t"), std::nullopt);
  engine.record_tool_call("t", "x", true);
  EXPECT_EQ(engine.check_tool_call("t", "x"), Verdict::Allow);
}

TEST(LoopEngine, OverrideLimitWinsOverAdaptedLimit) {
  LoopDetectionConfig config;
  ToolOverride t;
  t.name = "t";
  t.max_repeats = 4;
  config.tools.push_back(t);
  config.history_window = 20;
  LoopEngine engine(config);
  for (int i = 0; i < 3; ++i) engine.record_tool_call("t", "x", true);
  // Three failures adapt the limit to 2, yet the check uses the override's 4, so three earlier
  // copies pass and the fourth call is blocked.
  EXPECT_EQ(engine.adjusted_limit("t"), 2u);
  EXPECT_EQ(engine.check_tool_call("t", "x"), Verdict::Allow);
  engine.record_tool_call("t", "x", true);
  EXPECT_EQ(engine.check_tool_call("t", "x"), Verdict::BlockRetry);
}

TEST(LoopEngine, AllToolsShareTheWindow) {
  LoopEngine engine(LoopDetectionConfig{});
  std::vector<Call> calls = repeat({"x", "{}"}, 3);
  for (const char* tool : {"a", "b", "c", "d", "e", "f"}) calls.push_back({tool, "{}"});
  run(engine, calls);
  // Six calls of other tools push all three x out of the default six-call window.
  EXPECT_EQ(engine.loop_state_snapshot().tool_counts.count("x"), 0u);
  EXPECT_EQ(engine.check_tool_call("x", "{}"), Verdict::Allow);
}

TEST(LoopEngine, DisabledAllowsEverything) {
  LoopDetectionConfig config;
  config.enabled = false;
  config.max_repeats = 0;
  config.history_window = 5;
  // This Block rule would match the call, since "{}" lacks "path", and the limit is 0, yet every
  // call is allowed; calls are still recorded.
  config.rules.push_back(rule("*", RuleAction::Block, RequiredFieldsMatcher{{"path"}}));
  LoopEngine engine(config);
  EXPECT_EQ(names(run(engine, repeat({"t", "{}"}, 3))), (Names(3, "Allow")));
  EXPECT_EQ(engine.impl().history->len(), 3u);
}

TEST(LoopEngine, SnapshotSummarisesTheWindow) {
  LoopDetectionConfig config;
  config.max_repeats = 7;
  config.history_window = 4;
  LoopEngine engine(config);
  // An empty engine reports no counts and a rate of 0, but still the configured limit.
  LoopSnapshot empty = engine.loop_state_snapshot();
  EXPECT_TRUE(empty.tool_counts.empty());
  EXPECT_EQ(empty.total_calls, 0u);
  EXPECT_EQ(empty.error_rate, 0.0);
  EXPECT_EQ(empty.current_max_repeats, 7u);

  run(engine, {{"a", "1", true}, {"a", "2"}, {"b", "1", true}, {"a", "1"}, {"c", "{}", true}});
  // With a four-call window the first call leaves: b and c remain as failures out of 4, hence 0.5.
  LoopSnapshot s = engine.loop_state_snapshot();  // the first call has left the window
  EXPECT_EQ(s.tool_counts, (ToolCounts{{"a", 2}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(s.total_calls, 4u);
  EXPECT_EQ(s.error_rate, 0.5);
  EXPECT_EQ(s.current_max_repeats, 7u);
}

TEST(LoopRules, ToolPatterns) {
  struct Case {
    const char* pattern;
    const char* tool;
    bool matches;
  };
  // A lone "*" matches any name, even "". A trailing "*" matches by prefix, as "read*" matches
  // "read" and "read_file". Any other "*" is literal: "r**" needs the prefix "r*", so "rx" fails,
  // and "*read" does not match "xread". Without a star the name must be equal.
  const Case cases[] = {
      {"*", "anything", true},   {"*", "", true},          {"read*", "read_file", true},
      {"read*", "read", true},   {"read*", "rea", false},  {"read", "read_file", false},
      {"read", "read", true},    {"r**", "r*x", true},     {"r**", "rx", false},
      {"", "", true},            {"", "x", false},         {"*read", "xread", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_pattern_matches(c.pattern, c.tool), c.matches) << c.pattern << " " << c.tool;
  }
}

TEST(LoopRules, Matchers) {
  struct Case {
    RuleMatcher matcher;
    const char* args;
    Verdict verdict;
  };
  // Each case gets a fresh engine, so only the rule can block, and a Block rule gives BlockHalt.
  // RequiredFields blocks when a listed key is missing from the top-level object; a null value
  // counts as present, and any JSON that is not an object blocks. Empty or non-JSON args skip all
  // rules. An exact pattern is compared as written with the compact, key-sorted args, so a pattern
  // with spaces never matches.
  const Case cases[] = {
      {RequiredFieldsMatcher{{"path"}}, R"({"x":1})", Verdict::BlockHalt},
      {RequiredFieldsMatcher{{"path"}}, R"({"path":null})", Verdict::Allow},
      {RequiredFieldsMatcher{{"path"}}, "[1]", Verdict::BlockHalt},
      {RequiredFieldsMatcher{{"path"}}, R"("path")", Verdict::BlockHalt},
      {RequiredFieldsMatcher{{"path"}}, "path=1", Verdict::Allow},  // not JSON: no rule applies
      {RequiredFieldsMatcher{{"path"}}, "", Verdict::Allow},
      {RequiredFieldsMatcher{{"path", "mode"}}, R"({"path":1})", Verdict::BlockHalt},
      {RequiredFieldsMatcher{{}}, "[]", Verdict::Allow},
      {RequiredFieldsMatcher{{"inner"}}, R"({"o":{"inner":1}})", Verdict::BlockHalt},
      {ExactMatcher{R"({"a":1})"}, R"( { "a" : 1 } )", Verdict::BlockHalt},
      {ExactMatcher{R"({ "a": 1 })"}, R"({ "a": 1 })", Verdict::Allow},
      {ExactMatcher{R"({"a":1,"b":2})"}, R"({"b":2,"a":1})", Verdict::BlockHalt},
      {ExactMatcher{"ls"}, "ls", Verdict::Allow},
      // Regex searches the compact text with sorted keys, anywhere in it.
      {RegexMatcher{R"("a":1,"b")"}, R"({"b": 2, "a": 1})", Verdict::BlockHalt},
      {RegexMatcher{"rm -rf"}, R"({"cmd": "sudo rm -rf /"})", Verdict::BlockHalt},
      {RegexMatcher{"^rm"}, R"({"cmd": "rm -rf /"})", Verdict::Allow},
      {RegexMatcher{"^rm"}, R"("rm -rf /")", Verdict::Allow},
      {RegexMatcher{"^\"rm"}, R"("rm -rf /")", Verdict::BlockHalt},
      {RegexMatcher{"rm"}, "rm -rf /", Verdict::Allow},  // not JSON
      {RegexMatcher{"\u00e9"}, R"({"s":"\u00e9"})", Verdict::BlockHalt},
  };
  for (const auto& c : cases) {
    LoopDetectionConfig config;
    config.rules.push_back(rule("*", RuleAction::Block, c.matcher));
    LoopEngine engine(config);
    EXPECT_EQ(format_verdict(engine.check_tool_call("t", c.args)), format_verdict(c.verdict))
        << name(c.matcher) << " " << c.args;
  }
}

// The regex is matched against args that still hold the volatile field, so "ts" is found.
TEST(LoopRules, RegexSeesVolatileFields) {
  LoopDetectionConfig config;
  ToolOverride t;
  t.name = "t";
  t.volatile_fields = {"ts"};
  config.tools.push_back(t);
  config.rules.push_back(rule("t", RuleAction::Block, RegexMatcher{"\"ts\""}));
  LoopEngine engine(config);
  EXPECT_EQ(engine.check_tool_call("t", R"({"ts":1})"), Verdict::BlockHalt);
  EXPECT_EQ(engine.check_tool_call("t", R"({"q":1})"), Verdict::Allow);
}

TEST(LoopRules, FirstMatchingRuleDecides) {
  LoopDetectionConfig config;
  config.max_repeats = 1;
  config.rules.push_back(rule("other", RuleAction::Allow, RequiredFieldsMatcher{{"path"}}));
  config.rules.push_back(rule("read*", RuleAction::Allow, RequiredFieldsMatcher{{"path"}}));
  config.rules.push_back(rule("read_file", RuleAction::Block, RequiredFieldsMatcher{{"path"}}));
  config.rules.push_back(rule("*", RuleAction::Block, ExactMatcher{R"({"path":"x"})"}));
  LoopEngine engine(config);
  // The Allow rule hides the Block rule behind it, but repeats still count.
  EXPECT_EQ(names(run(engine, repeat({"read_file", "{}"}, 2))), (Names{"Allow", "BlockRetry"}));
  EXPECT_EQ(engine.check_tool_call("write", "{}"), Verdict::Allow);
  // Only the "*" rule matches write, and it blocks just the exact object.
  EXPECT_EQ(engine.check_tool_call("write", R"({"path":"x"})"), Verdict::BlockHalt);
  // A matched Warn rule is no verdict by itself either.
  LoopDetectionConfig warn_config;
  warn_config.rules.push_back(rule("*", RuleAction::Warn, RequiredFieldsMatcher{{"path"}}));
  warn_config.rules.push_back(rule("*", RuleAction::Block, RequiredFieldsMatcher{{"path"}}));
  LoopEngine warned(warn_config);
  EXPECT_EQ(warned.check_tool_call("t", "{}"), Verdict::Allow);
}

TEST(LoopRules, InvalidRegexIsLeftOutWithAWarning) {
  LoopDetectionConfig config;
  config.rules.push_back(rule("*", RuleAction::Block, RegexMatcher{"(unclosed"}));
  config.rules.push_back(rule("*", RuleAction::Block, ExactMatcher{"[1]"}));
  {
    LogCapture capture;
    LoopEngine engine(config);
    // The invalid regex is dropped when the engine is built, leaving only the exact rule.
    ASSERT_EQ(engine.impl().rules.size(), 1u);
    EXPECT_EQ(engine.check_tool_call("t", "[1]"), Verdict::BlockHalt);
    // With the regex rule gone, a text holding its pattern passes; allowed calls add no log line.
    EXPECT_EQ(engine.check_tool_call("t", "[\"(unclosed\"]"), Verdict::Allow);
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_TRUE(capture.lines[0].starts_with("warn: invalid regex rule '(unclosed': ")) << capture.lines[0];
    // The warning goes on past the quoted pattern with further text.
    EXPECT_GT(capture.lines[0].size(), std::string("warn: invalid regex rule '(unclosed': ").size());
    EXPECT_EQ(capture.lines[1], "info: rule blocked call: tool=t");
  }
}

TEST(LoopEngineLog, WritesTheLinesAtTheirLevels) {
  LoopDetectionConfig config;
  config.max_repeats = 1;
  config.rules.push_back(rule("w", RuleAction::Warn, RequiredFieldsMatcher{{"path"}}));
  config.rules.push_back(rule("b", RuleAction::Block, RequiredFieldsMatcher{{"path"}}));
  LogCapture capture;
  LoopEngine engine(config);
  // With max 1 and a two-call window, the second t sees one earlier copy. Rule warnings log at
  // debug, rule blocks and detected loops at info, and allowed calls log nothing.
  run(engine, {{"w", "{}"}, {"b", "{}"}, {"t", "{}"}, {"t", "{}"}});
  EXPECT_EQ(capture.lines, (std::vector<std::string>{
                               "debug: rule warned call: tool=w",
                               "info: rule blocked call: tool=b",
                               "info: loop detected: tool=t, repeats=1, threshold=1, verdict=BlockRetry",
                           }));
}

TEST(LoopEngineLog, SilentEngineWritesNothing) {
  LoopDetectionConfig config;
  config.max_repeats = 0;
  config.rules.push_back(rule("*", RuleAction::Block, RegexMatcher{"("}));
  config.rules.push_back(rule("w", RuleAction::Warn, RequiredFieldsMatcher{{"path"}}));
  config.rules.push_back(rule("b", RuleAction::Block, RequiredFieldsMatcher{{"path"}}));
  LogCapture capture;
  LoopEngine engine = build_loop_engine(config, Logging::Off);
  // The Warn rule decides nothing, so w falls to the repeat check, where a limit of 0 blocks. b's
  // Block rule gives BlockHalt rather than the repeat verdict. The dropped regex warns nothing
  // either.
  EXPECT_EQ(names(run(engine, {{"w", "{}"}, {"b", "{}"}, {"t", "{}"}})),
            (Names{"BlockRetry", "BlockHalt", "BlockRetry"}));
  EXPECT_TRUE(capture.lines.empty());
}

TEST(LoopEngine, KeepsItsOwnCopyOfTheConfiguration) {
  LoopDetectionConfig config;
  config.max_repeats = 1;
  LoopEngine engine(config);
  // Changes made after construction must not reach the engine, which keeps its own copy.
  config.max_repeats = 9;
  config.enabled = false;
  run(engine, {{"t", "{}"}});
  EXPECT_EQ(engine.check_tool_call("t", "{}"), Verdict::BlockRetry);
  EXPECT_EQ(engine.config().max_repeats, 1u);
}

}  // namespace
}  // namespace tolvark::loop_detection
