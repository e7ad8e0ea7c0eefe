// TolvarkConfig: the whole configuration of one engine, a tree of plain value
// records with five sections. Every field has a default; copying a
// configuration (clone_config, or plain C++ copy) is a deep copy that shares
// nothing. Values are not range-checked beyond their types: what 0 or a
// negative confidence means is up to the code that reads the field.
//
// The records hold no locks; a configuration is read by one engine at a time
// or copied between holders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvark {

// Enumerations without fields. The value is the position; the name is the
// YAML word and the word used in messages.

enum class Strictness : std::uint8_t { Lenient, Balanced, Strict };
enum class CountMode : std::uint8_t { All, ErrorsOnly };
enum class RuleAction : std::uint8_t { Allow, Warn, Block };
enum class HealingMode : std::uint8_t { Conservative, Balanced, Aggressive };
// Target compression ratios 0.3, 0.2, 0.1 and 0.05, in this order.
enum class CompressionBudget : std::uint8_t { Normal, Moderate, Aggressive, Maximum };

std::string_view name(Strictness value);
std::string_view name(CountMode value);
std::string_view name(RuleAction value);
std::string_view name(HealingMode value);
std::string_view name(CompressionBudget value);

std::string default_backend();  // "memory"

struct AdaptiveConfig {
  bool enabled = true;
  std::uint32_t error_reduction = 1;
  std::uint32_t min_repeats = 2;
};

// Per-tool overrides of the loop detection (`tools` list); `name` is required.
struct ToolOverride {
  std::string name;
  std::optional<std::uint32_t> max_repeats;
  std::optional<CountMode> count_mode;
  std::vector<std::string> volatile_fields;
};

// The matcher of a rule; its YAML keys sit in the rule's own mapping, with
// `type` naming the variant.
struct RegexMatcher {
  std::string pattern;  // searched in the call's arguments
};
struct ExactMatcher {
  std::string value;  // compared with the call's arguments
};
struct RequiredFieldsMatcher {
  std::vector<std::string> fields;  // argument names a call must carry
};
using RuleMatcher = std::variant<RegexMatcher, ExactMatcher, RequiredFieldsMatcher>;
// "Regex", "Exact" or "RequiredFields".
std::string_view name(const RuleMatcher& matcher);

struct RuleConfig {
  std::string tool;  // "*" is every tool; a trailing "*" makes a prefix
  RuleAction on_match = RuleAction::Allow;
  RuleMatcher matcher;
};

struct LoopDetectionConfig {
  bool enabled = true;
  std::uint32_t max_repeats = 3;
  std::optional<std::uint32_t> history_window;
  Strictness strictness = Strictness::Balanced;
  CountMode count_mode = CountMode::All;
  AdaptiveConfig adaptive;
  std::vector<ToolOverride> tools;
  std::vector<RuleConfig> rules;
  std::string history_backend = default_backend();  // kept, not used: history is in memory
  std::optional<std::string> history_path;           // kept, not used
};

struct ContentRouterConfig {  // kept, not used by the router
  std::uint64_t max_input_tokens = 100000;
  bool append_only = true;
};

struct CompressorsConfig {
  bool smart_crusher = true;  // kept, not used: JSON arrays are always crushed
  bool code_compressor = true;
  bool log_compressor = true;
  bool text_compressor = false;
};

// The compressed-content store; only ttl_seconds takes effect.
struct CcrConfig {
  std::string backend = default_backend();
  std::uint64_t ttl_seconds = 1800;
  std::optional<std::string> path;
};

struct CompressionConfig {
  bool enabled = true;  // kept, not used
  ContentRouterConfig content_router;
  CompressorsConfig compressors;
  CcrConfig ccr;
};

struct LoopCouplingAction {
  CompressionBudget compression_budget = CompressionBudget::Normal;  // required in YAML
  bool inject_hint = false;                                          // required in YAML
  std::optional<std::string> hint_template;  // "{tool}" stands for the tool name
};

// Defaults here are those of keys absent inside a present section; an absent
// section is default_loop_compression_coupling(), which differs.
struct LoopCompressionCoupling {
  bool enabled = true;
  LoopCouplingAction on_detected;
  LoopCouplingAction on_error_loop;
};

struct SecurityConfig {
  bool redaction_enabled = true;
  bool context_detection = true;
  bool audit_log = true;
  std::vector<std::string> custom_patterns;  // regular expressions
};

// The condition of an instinct rule: a variant that may carry fields.
struct AlwaysCondition {};
struct OnErrorCondition {};
struct ParamExceedsCondition {
  std::string param;
  double threshold = 0;
};
struct OnRepeatCondition {
  std::uint32_t min_repeats = 0;
};
using InstinctCondition = std::variant<AlwaysCondition, OnErrorCondition, ParamExceedsCondition, OnRepeatCondition>;
// "Always", "OnError", "ParamExceeds" or "OnRepeat".
std::string_view name(const InstinctCondition& condition);

struct InstinctRuleDef {
  std::string tool;  // required; "*" is every tool
  InstinctCondition condition;  // required
  std::string action;           // required: the advice text
  double confidence = 0.8;
};

struct InstinctsConfig {
  bool enabled = true;
  std::vector<InstinctRuleDef> rules;
};

struct SelfHealingConfig {
  bool enabled = true;
  HealingMode mode = HealingMode::Balanced;
  InstinctsConfig instincts;
};

// Section defaults used when a whole section is absent.
LoopDetectionConfig default_loop_detection();
CcrConfig default_ccr();
CompressionConfig default_compression();
// Aggressive budget when a loop is detected; Maximum budget with the template
// hint "You are looping on '{tool}'. Try a completely different approach."
// on an error loop.
LoopCompressionCoupling default_loop_compression_coupling();

struct TolvarkConfig {
  LoopDetectionConfig loop_detection = default_loop_detection();
  CompressionConfig compression = default_compression();
  LoopCompressionCoupling loop_compression_coupling = default_loop_compression_coupling();
  SecurityConfig security;
  SelfHealingConfig self_healing;
};

// An independent deep copy (the records own all their texts and lists, so
// this is a plain copy; the name marks the places where engines take theirs).
inline TolvarkConfig clone_config(const TolvarkConfig& config) { return config; }

}  // namespace tolvark
