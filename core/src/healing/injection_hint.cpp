/*
 * Builds the hint for a blocked tool call by trying sources in a fixed order. First comes a
 * winning instinct rule, then a strategy remembered in the healing memory with a high enough
 * score, then a deduplicated strategy proposal that past success rates may steer. Last comes the
 * loop-coupling template with advice chosen by error rate. Each self-healing source that answers
 * records its strategy as the tool's pending suggestion before returning. The memory is read
 * through visit_attempts and written through set_pending at separate moments, so at most one of
 * its locks is held at once.
 */
#include "healing/injection_hint.h"

#include <utility>
#include <vector>

#include <fmt/core.h>

#include "healing/instincts.h"
#include "healing/proposals.h"
#include "healing/strategy_tally.h"

namespace tolvark::healing {
namespace {

// Remembered-strategy scores at or above this give the hint on their own.
constexpr double kRememberedScoreFloor = 0.6;
// A remembered success rate above this steers the choice among proposals.
constexpr double kPreferredRateFloor = 0.7;

constexpr std::string_view kLearnedMarker = " [learned from past sessions] ";
constexpr std::string_view kStuckAdvice =
    "Take a step back. You are repeatedly trying failing actions. Review the documentation or try a completely "
    "different approach.";
constexpr std::string_view kSearchAdvice =
    "You seem to be stuck. Consider searching the codebase for examples of how to do this correctly.";

// The prefixes of a remembered-strategy hint and of a proposal hint.
struct ModePrefixes {
  std::string_view remembered;
  std::string_view proposal;
};

// Conservative and Balanced add a lead-in text. Aggressive adds none, so its hint starts directly
// with the learned marker or the proposal text.
ModePrefixes mode_prefixes(HealingMode mode) {
  switch (mode) {
    case HealingMode::Conservative: return {"Consider: ", "Consider an alternative approach: "};
    case HealingMode::Balanced: return {"Adapting strategy — ", "Adapting strategy — "};
    case HealingMode::Aggressive: return {"", ""};
  }
  return {"", ""};
}

// Memory pass 1: the strategy whose records weigh most toward success for
// this very call, with its score; nullopt when no score is above 0.
std::optional<std::pair<std::string, double>> remembered_strategy(const BlockedCall& call,
                                                                   const HealingMemory& memory) {
  // The error text counts only when the call failed, so a successful call's result never matches
  // an attempt's error.
  const std::optional<std::string_view> error_text = call.is_error ? call.result : std::nullopt;
  // An attempt with the same argument hash weighs 1.0, one that failed with the same error text
  // weighs 0.8, and any other weighs 0.3.
  auto weight = [&](const HealingAttempt& attempt) {
    if (attempt.args_hash && *attempt.args_hash == call.args_hash) return 1.0;
    if (error_text && attempt.error && *attempt.error == *error_text) return 0.8;
    return 0.3;
  };
  std::optional<std::pair<std::string, double>> best;
  memory.visit_attempts(call.tool, [&](const HealingMemory::Attempts& attempts) {
    for (const StrategyTally& tally : tally_by_strategy(attempts, weight)) {
      // For example, a tally with highest weight 0.8 and 3 successes in 4 records scores 0.8 ×
      // 0.75 = 0.6, just reaching the floor. The strict comparison keeps the first of equal
      // scores.
      const double score =
          tally.highest_weight * static_cast<double>(tally.successes) / static_cast<double>(tally.records);
      if (score > 0.0 && (!best || score > best->second)) best = std::make_pair(tally.strategy, score);
    }
  });
  return best;
}

// Memory pass 2 and the proposals: the proposal to show, or nullopt.
std::optional<StrategyProposal> chosen_proposal(const BlockedCall& call, const HealingMemory& memory) {
  std::vector<StrategyProposal> proposals;
  for (StrategyProposal& proposal : propose_healing_strategies(
           {call.tool, call.args, call.error_rate, call.repeat_count, call.is_error})) {
    // Proposals are deduplicated by strategy, keeping the first of each in its order.
    bool seen = false;
    for (const StrategyProposal& kept : proposals) seen = seen || kept.strategy == proposal.strategy;
    if (!seen) proposals.push_back(std::move(proposal));
  }

  std::optional<std::pair<std::string, double>> best_rated;
  memory.visit_attempts(call.tool, [&](const HealingMemory::Attempts& attempts) {
    best_rated = best_rated_strategy(tally_by_strategy(attempts));
  });

  if (!proposals.empty()) {
    // A past success rate above 0.7 moves the choice to the proposal with that strategy, if one is
    // offered. Otherwise the front proposal is shown.
    if (best_rated && best_rated->second > kPreferredRateFloor && best_rated->first != proposals.front().strategy) {
      for (StrategyProposal& proposal : proposals) {
        if (proposal.strategy == best_rated->first) return std::move(proposal);
      }
    }
    return std::move(proposals.front());
  }
  // With no proposal left, a remembered strategy at any rate still yields a fixed hint naming it.
  if (best_rated) {
    return StrategyProposal{fmt::format("A {} strategy worked before for `{}`. Try a different approach.",
                                        best_rated->first, call.tool),
                            "remembered", 0.5, 0.2};
  }
  return std::nullopt;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // Searching resumes after each replaced occurrence, so text inserted from `to` is never scanned
  // again. For example, "retry {tool} later" with tool "grep" becomes "retry grep later".
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The coupling action of a loop state; null for LoopState::None.
const LoopCouplingAction* coupling_action(const LoopCompressionCoupling& coupling, loop_detection::LoopState state) {
  switch (state) {
    case loop_detection::LoopState::None: return nullptr;
    case loop_detection::LoopState::Detected: return &coupling.on_detected;
    case loop_detection::LoopState::ErrorLoop: return &coupling.on_error_loop;
  }
  return nullptr;
}

// The coupling template for the loop state and the advice by error rate,
// joined by a blank line.
std::optional<std::string> coupling_hint(const BlockedCall& call, const LoopCompressionCoupling& coupling) {
  std::optional<std::string> hint;
  const LoopCouplingAction* action = coupling_action(coupling, call.loop_state);
  if (action && action->inject_hint && action->hint_template) {
    hint = replace_all(*action->hint_template, "{tool}", call.tool);
  }
  std::string_view advice;
  // A rate above 0.8 gives the stuck advice and one above 0.5 gives the search advice. Exactly 0.5
  // gives neither, and exactly 0.8 gives the search advice.
  if (call.error_rate > 0.8) {
    advice = kStuckAdvice;
  } else if (call.error_rate > 0.5) {
    advice = kSearchAdvice;
  }
  if (advice.empty()) return hint;
  if (!hint) return std::string(advice);
  return *hint + "\n\n" + std::string(advice);
}

}  // namespace

std::optional<std::string> build_injection_hint(const BlockedCall& call, const SelfHealingConfig& self_healing,
                                                const LoopCompressionCoupling& coupling, HealingMemory& memory) {
  // With self-healing off, only the coupling hint is tried and the memory is neither read nor
  // written.
  if (!self_healing.enabled) return coupling_hint(call, coupling);

  if (self_healing.instincts.enabled) {
    const InstinctInput input{call.tool, call.args, call.is_error, call.repeat_count};
    if (const InstinctRuleDef* rule = winning_instinct(self_healing.instincts.rules, input)) {
      memory.set_pending(call.tool, "instinct");
      return instinct_hint(*rule);
    }
  }

  // The 0.6 floor is inclusive. A lower score falls through to the proposals, which read the
  // memory again under a fresh lock.
  if (auto remembered = remembered_strategy(call, memory); remembered && remembered->second >= kRememberedScoreFloor) {
    memory.set_pending(call.tool, remembered->first);
    return std::string(mode_prefixes(self_healing.mode).remembered) + std::string(kLearnedMarker) + remembered->first;
  }

  if (auto proposal = chosen_proposal(call, memory)) {
    memory.set_pending(call.tool, proposal->strategy);
    return std::string(mode_prefixes(self_healing.mode).proposal) + proposal->hint;
  }
  return coupling_hint(call, coupling);
}

}  // namespace tolvark::healing
