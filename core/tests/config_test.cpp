/*
 * Checks that a default-built TolvarkConfig holds the expected value in each of its sections, that
 * the coupling section set up by TolvarkConfig differs from a bare LoopCompressionCoupling, that
 * clone_config gives a copy sharing no storage with its source, and that name() turns enumerators
 * and variant alternatives into words.
 */
#include <gtest/gtest.h>

#include "tolvark/config.h"

namespace tolvark {
namespace {

TEST(ConfigDefaults, SectionsTakeTheirDefaults) {
  TolvarkConfig config;
  const auto& loop = config.loop_detection;
  EXPECT_TRUE(loop.enabled);
  EXPECT_EQ(loop.max_repeats, 3u);
  // EXPECT_FALSE means the default history_window converts to false.
  EXPECT_FALSE(loop.history_window);
  EXPECT_EQ(loop.strictness, Strictness::Balanced);
  EXPECT_EQ(loop.count_mode, CountMode::All);
  EXPECT_TRUE(loop.adaptive.enabled);
  EXPECT_EQ(loop.adaptive.error_reduction, 1u);
  EXPECT_EQ(loop.adaptive.min_repeats, 2u);
  EXPECT_EQ(loop.history_backend, "memory");

  const auto& compression = config.compression;
  EXPECT_EQ(compression.content_router.max_input_tokens, 100000u);
  EXPECT_TRUE(compression.compressors.smart_crusher);
  EXPECT_TRUE(compression.compressors.code_compressor);
  EXPECT_TRUE(compression.compressors.log_compressor);
  EXPECT_FALSE(compression.compressors.text_compressor);
  EXPECT_EQ(compression.ccr.backend, "memory");
  EXPECT_EQ(compression.ccr.ttl_seconds, 1800u);

  EXPECT_TRUE(config.security.redaction_enabled);
  EXPECT_TRUE(config.security.audit_log);
  EXPECT_EQ(config.self_healing.mode, HealingMode::Balanced);
  EXPECT_TRUE(config.self_healing.instincts.enabled);
  // InstinctRuleDef carries its own default confidence of 0.8, apart from any config section.
  EXPECT_EQ(InstinctRuleDef{}.confidence, 0.8);
}

TEST(ConfigDefaults, AbsentCouplingSectionDiffersFromAbsentKeys) {
  // Reached through TolvarkConfig, the section has Aggressive and Maximum budgets and an
  // error-loop hint. The default-constructed LoopCompressionCoupling below has Normal, no hint and
  // no template, so an absent section and a section with absent keys give different values.
  const auto section = TolvarkConfig{}.loop_compression_coupling;
  EXPECT_EQ(section.on_detected.compression_budget, CompressionBudget::Aggressive);
  EXPECT_FALSE(section.on_detected.inject_hint);
  EXPECT_EQ(section.on_error_loop.compression_budget, CompressionBudget::Maximum);
  EXPECT_TRUE(section.on_error_loop.inject_hint);
  ASSERT_TRUE(section.on_error_loop.hint_template);
  EXPECT_EQ(*section.on_error_loop.hint_template, "You are looping on '{tool}'. Try a completely different approach.");
  // The 65-byte length pins the template byte for byte; the '{tool}' placeholder is stored as
  // written, not filled in.
  EXPECT_EQ(section.on_error_loop.hint_template->size(), 65u);

  const LoopCompressionCoupling keys_absent;
  EXPECT_EQ(keys_absent.on_error_loop.compression_budget, CompressionBudget::Normal);
  EXPECT_FALSE(keys_absent.on_error_loop.inject_hint);
  EXPECT_FALSE(keys_absent.on_error_loop.hint_template);
}

TEST(ConfigDefaults, CloneSharesNothing) {
  TolvarkConfig original;
  // The entry is the tool name, 5, a count mode and a list holding one volatile field name.
  original.loop_detection.tools.push_back({"grep", 5, CountMode::ErrorsOnly, {"ts"}});
  TolvarkConfig copy = clone_config(original);
  // Changing the source after the clone must leave the copy alone: the copy keeps "ts" in the
  // nested vector and the default max_repeats of 3.
  original.loop_detection.tools[0].volatile_fields[0] = "id";
  original.loop_detection.max_repeats = 9;
  EXPECT_EQ(copy.loop_detection.tools[0].volatile_fields[0], "ts");
  EXPECT_EQ(copy.loop_detection.max_repeats, 3u);
}

TEST(ConfigNames, EnumerationWords) {
  EXPECT_EQ(name(Strictness::Strict), "Strict");
  EXPECT_EQ(name(CountMode::ErrorsOnly), "ErrorsOnly");
  EXPECT_EQ(name(RuleAction::Warn), "Warn");
  EXPECT_EQ(name(HealingMode::Conservative), "Conservative");
  EXPECT_EQ(name(CompressionBudget::Moderate), "Moderate");
  // For variant types, name() gives the held alternative's word without its Matcher or Condition
  // suffix.
  EXPECT_EQ(name(RuleMatcher{RequiredFieldsMatcher{}}), "RequiredFields");
  EXPECT_EQ(name(InstinctCondition{ParamExceedsCondition{"n", 1}}), "ParamExceeds");
}

}  // namespace
}  // namespace tolvark
