#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "healing/injection_hint.h"

namespace tolvark::healing {
namespace {

const std::string kHash = std::string(64, 'a');
const std::string kOtherHash = std::string(64, 'b');
const std::string kStuck =
    "Take a step back. You are repeatedly trying failing actions. Review the documentation or try a completely "
    "different approach.";
const std::string kSearch =
    "You seem to be stuck. Consider searching the codebase for examples of how to do this correctly.";
const std::string kRephrase =
    "The current approach to `fetch` keeps failing. Pause and review the documentation or error output. Try a "
    "fundamentally different approach — don't repeat the same failing pattern.";
const std::string kListFiles =
    "Use `find` with specific path+pattern instead of `list_files`. This may break the loop pattern.";

// `n` records of one strategy for `tool`, the first `successes` of them
// successful.
std::vector<HealingAttempt> records(const std::string& tool, const std::string& strategy, int n, int successes,
                                    std::optional<std::string> hash = std::nullopt,
                                    std::optional<std::string> error = std::nullopt) {
  std::vector<HealingAttempt> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({tool, strategy, hash, error, std::chrono::steady_clock::now(), i < successes});
  }
  return out;
}

SelfHealingConfig healing(HealingMode mode, std::vector<InstinctRuleDef> rules = {}) {
  SelfHealingConfig config;
  config.mode = mode;
  config.instincts.rules = std::move(rules);
  return config;
}

struct Case {
  const char* name;
  SelfHealingConfig config;
  std::vector<HealingAttempt> memory;
  BlockedCall call;
  std::optional<std::string> hint;
  std::optional<std::string> pending;  // the strategy left for the call's tool
};

using loop_detection::LoopState;

BlockedCall call(const char* tool, double error_rate = 0.0, std::uint32_t repeats = 1, bool is_error = false,
                 const char* args = "{}", LoopState state = LoopState::Detected,
                 std::optional<std::string_view> result = std::nullopt) {
  return {tool, args, kHash, result, is_error, error_rate, repeats, state};
}

// The coupling of a configuration without the section: no template while a
// loop is detected, the looping template in an error loop.
const LoopCompressionCoupling kDefaultCoupling = default_loop_compression_coupling();

SelfHealingConfig disabled() {
  SelfHealingConfig config = healing(HealingMode::Balanced, {{"*", AlwaysCondition{}, "never", 0.9}});
  config.enabled = false;
  return config;
}

SelfHealingConfig instincts_off() {
  SelfHealingConfig config = healing(HealingMode::Balanced, {{"*", AlwaysCondition{}, "never", 0.9}});
  config.instincts.enabled = false;
  return config;
}

TEST(InjectionHint, SourcesInPriorityOrder) {
  const auto two_rules = [](double second) {
    return healing(HealingMode::Balanced, {{"*", AlwaysCondition{}, "Use rg.", 0.8},
                                           {"*", AlwaysCondition{}, "Use fd.", second}});
  };
  auto mixed_records = records("fetch", "rephrase", 5, 3, kHash);
  const Case cases[] = {
      // Instinct rules come first and their hint stands alone.
      {"instinct tie keeps the first", two_rules(0.8), {}, call("list_files", 0.9, 3, true, "{}", LoopState::ErrorLoop),
       "[Instinct] Use rg. (confidence: 80%)", "instinct"},
      {"higher instinct wins", two_rules(0.9), {}, call("grep"), "[Instinct] Use fd. (confidence: 90%)", "instinct"},
      {"instinct for another tool", healing(HealingMode::Balanced, {{"ls", AlwaysCondition{}, "x", 1.0}}), {},
       call("list_files"), "Adapting strategy — " + kListFiles, "tool_substitution"},
      {"instincts switched off", instincts_off(), {}, call("list_files"), "Adapting strategy — " + kListFiles,
       "tool_substitution"},
      // Memory pass 1: records of this very call.
      {"remembered at exactly 0.6", healing(HealingMode::Balanced), mixed_records, call("fetch"),
       "Adapting strategy —  [learned from past sessions] rephrase", "rephrase"},
      {"remembered in conservative mode", healing(HealingMode::Conservative), mixed_records, call("fetch"),
       "Consider:  [learned from past sessions] rephrase", "rephrase"},
      {"remembered in aggressive mode", healing(HealingMode::Aggressive), mixed_records, call("fetch"),
       " [learned from past sessions] rephrase", "rephrase"},
      {"29 of 50 falls short of 0.6", healing(HealingMode::Balanced), records("fetch", "rephrase", 50, 29, kHash),
       call("fetch"), "Adapting strategy — A rephrase strategy worked before for `fetch`. Try a different approach.",
       "remembered"},
      {"same error text weighs 0.8", healing(HealingMode::Balanced),
       records("fetch", "decomposition", 4, 3, kOtherHash, "boom"), call("fetch", 0.0, 1, true, "{}", LoopState::Detected, "boom"),
       "Adapting strategy —  [learned from past sessions] decomposition", "decomposition"},
      {"error text counts only for a failed call", healing(HealingMode::Balanced),
       records("fetch", "decomposition", 4, 3, kOtherHash, "boom"), call("fetch", 0.0, 1, false, "{}", LoopState::Detected, "boom"),
       "Adapting strategy — A decomposition strategy worked before for `fetch`. Try a different approach.",
       "remembered"},
      // Memory pass 2 and the proposals.
      {"proxy records only steer the proposals", healing(HealingMode::Balanced),
       records("bulk_update", "parameter_tweak", 10, 10),
       call("bulk_update", 0.65, 2, false, R"({"limit":50})"),
       "Adapting strategy — The `limit` parameter is set to 50. Try reducing it to 25 to narrow the scope and avoid "
       "repeated failures.",
       "parameter_tweak"},
      {"a rate of 0.7 does not steer", healing(HealingMode::Balanced), records("bulk_update", "parameter_tweak", 10, 7),
       call("bulk_update", 0.65, 2, false, R"({"limit":50})"),
       "Adapting strategy — Instead of `bulk_update` in one batch, try processing one item at a time. Pick the first "
       "item, handle it, then proceed step by step.",
       "decomposition"},
      {"only failures still give the remembered hint", healing(HealingMode::Conservative),
       records("fetch", "tool_substitution", 3, 0), call("fetch"),
       "Consider an alternative approach: A tool_substitution strategy worked before for `fetch`. Try a different "
       "approach.",
       "remembered"},
      {"substitution in balanced mode", healing(HealingMode::Balanced), {}, call("list_files"),
       "Adapting strategy — " + kListFiles, "tool_substitution"},
      {"second proposal of a strategy is dropped", healing(HealingMode::Aggressive), {},
       call("fetch", 0.8, 2, true, "{}", LoopState::ErrorLoop), kRephrase, "rephrase"},
      // Nothing from self-healing: coupling template and advice.
      {"no self-healing source", healing(HealingMode::Balanced), {},
       call("fetch", 0.0, 1, false, "{}", LoopState::ErrorLoop), "You are looping on 'fetch'. Try a completely different approach.", std::nullopt},
      {"healing disabled", disabled(), records("list_files", "rephrase", 5, 5, kHash),
       call("list_files", 0.81, 3, true, "{}", LoopState::ErrorLoop),
       "You are looping on 'list_files'. Try a completely different approach.\n\n" + kStuck, std::nullopt},
      {"healing disabled without coupling", disabled(), {}, call("list_files", 0.3), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealingMemory memory;
    for (const auto& record : c.memory) memory.record_attempt(record);
    EXPECT_EQ(build_injection_hint(c.call, c.config, kDefaultCoupling, memory), c.hint);
    const auto pending = memory.drain_pending_suggestions();
    if (c.pending) {
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].tool, c.call.tool);
      EXPECT_EQ(pending[0].strategy, *c.pending);
    } else {
      EXPECT_TRUE(pending.empty());
    }
  }
}

TEST(InjectionHint, CouplingTemplateAndAdviceByErrorShare) {
  const LoopCouplingAction plain{CompressionBudget::Normal, true, "Stop."};
  const LoopCouplingAction twice{CompressionBudget::Normal, true, "{tool} again? {tool}!"};
  const LoopCouplingAction no_template{CompressionBudget::Normal, true, std::nullopt};
  const LoopCouplingAction off{CompressionBudget::Normal, false, "never shown"};
  // `enabled` governs only the compression budget, never the hint.
  const auto coupling = [](LoopCouplingAction detected, LoopCouplingAction error_loop) {
    return LoopCompressionCoupling{false, std::move(detected), std::move(error_loop)};
  };
  struct Case {
    const char* name;
    LoopCompressionCoupling coupling;
    LoopState state;
    double error_rate;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"default, detected, high error share", kDefaultCoupling, LoopState::Detected, 0.9, kStuck},
      {"error share 0.8 gives the second text", kDefaultCoupling, LoopState::Detected, 0.8, kSearch},
      {"just above 0.5", kDefaultCoupling, LoopState::Detected, 0.51, kSearch},
      {"exactly 0.5 gives none", kDefaultCoupling, LoopState::Detected, 0.5, std::nullopt},
      {"default error loop with advice", kDefaultCoupling, LoopState::ErrorLoop, 0.6,
       "You are looping on 'fetch'. Try a completely different approach.\n\n" + kSearch},
      {"template without placeholder", coupling(plain, off), LoopState::Detected, 0.0, "Stop."},
      {"template and advice", coupling(off, plain), LoopState::ErrorLoop, 0.6, "Stop.\n\n" + kSearch},
      {"placeholder twice", coupling(twice, off), LoopState::Detected, 0.0, "fetch again? fetch!"},
      {"inject_hint off", coupling(off, plain), LoopState::Detected, 0.0, std::nullopt},
      {"inject_hint on without template", coupling(no_template, plain), LoopState::Detected, 0.0, std::nullopt},
      {"no template, advice alone", coupling(no_template, plain), LoopState::Detected, 0.85, kStuck},
      {"state None has no action", coupling(plain, plain), LoopState::None, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealingMemory memory;
    const BlockedCall blocked = call("fetch", c.error_rate, 1, false, "{}", c.state);
    // A disabled self-healing section leaves only this source.
    EXPECT_EQ(build_injection_hint(blocked, disabled(), c.coupling, memory), c.hint);
    // With self-healing on and nothing proposed, the same hint results.
    if (c.error_rate <= 0.7) {
      EXPECT_EQ(build_injection_hint(blocked, healing(HealingMode::Balanced), c.coupling, memory), c.hint);
    }
    EXPECT_TRUE(memory.drain_pending_suggestions().empty());
  }
}

}  // namespace
}  // namespace tolvark::healing
