/*
 * Gives each configuration enumeration value, and each matcher or condition alternative, its text
 * name, plus the defaults of a few sections. The YAML reader builds its variant lists from these
 * names, matches written words against them and turns the position found back into the value, so
 * each name's spelling and place must follow the declaration order.
 */
#include "tolvark/config.h"

namespace tolvark {

std::string_view name(Strictness value) {
  switch (value) {
    case Strictness::Lenient: return "Lenient";
    case Strictness::Balanced: return "Balanced";
    case Strictness::Strict: return "Strict";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

// Every value other than All is named ErrorsOnly.
std::string_view name(CountMode value) { return value == CountMode::All ? "All" : "ErrorsOnly"; }

std::string_view name(RuleAction value) {
  switch (value) {
    case RuleAction::Allow: return "Allow";
    case RuleAction::Warn: return "Warn";
    case RuleAction::Block: return "Block";
  }
  return "";
}

std::string_view name(HealingMode value) {
  switch (value) {
    case HealingMode::Conservative: return "Conservative";
    case HealingMode::Balanced: return "Balanced";
    case HealingMode::Aggressive: return "Aggressive";
  }
  return "";
}

std::string_view name(CompressionBudget value) {
  switch (value) {
    case CompressionBudget::Normal: return "Normal";
    case CompressionBudget::Moderate: return "Moderate";
    case CompressionBudget::Aggressive: return "Aggressive";
    case CompressionBudget::Maximum: return "Maximum";
  }
  return "";
}

std::string_view name(const RuleMatcher& matcher) {
  // Indexed by the alternative's position in the variant, so this list must keep the alternatives'
  // order.
  static constexpr std::string_view kNames[] = {"Regex", "Exact", "RequiredFields"};
  return kNames[matcher.index()];
}

std::string_view name(const InstinctCondition& condition) {
  static constexpr std::string_view kNames[] = {"Always", "OnError", "ParamExceeds", "OnRepeat"};
  return kNames[condition.index()];
}

std::string default_backend() { return "memory"; }

LoopDetectionConfig default_loop_detection() { return LoopDetectionConfig{}; }

CcrConfig default_ccr() { return CcrConfig{}; }

CompressionConfig default_compression() { return CompressionConfig{}; }

LoopCompressionCoupling default_loop_compression_coupling() {
  LoopCompressionCoupling coupling;
  // The fields are the budget, whether to inject a hint and the hint template; a detected loop
  // gets no hint.
  coupling.on_detected = {CompressionBudget::Aggressive, false, std::nullopt};
  coupling.on_error_loop = {CompressionBudget::Maximum, true,
                            "You are looping on '{tool}'. Try a completely different approach."};
  return coupling;
}

}  // namespace tolvark
