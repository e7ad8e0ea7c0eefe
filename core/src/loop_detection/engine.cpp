/*
 * Decides whether a tool call repeats too often and keeps the per-tool state that decision needs.
 * check_tool_call only reads: it turns JSON arguments into canonical text, lets the first
 * applicable rule block outright, then counts matching entries in the history window against a
 * limit scaled by strictness. The limit comes from the tool override, else an adaptive limit, else
 * the configured maximum. record_tool_call is the only writer: it appends the call to the history
 * and, with adaptive limits on, lowers a tool's limit for each error in a row and restores it on a
 * success. The pipeline checks a call before recording it, so a call's own entry is never counted
 * against it.
 */
#include "loop_detection/engine_impl.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "log_targets.h"
#include "loop_detection/canonical.h"

namespace tolvark::loop_detection {
namespace {

// Ceiling for saturating counters; a Lenient threshold is not raised past it, so limit + 1 cannot
// wrap to 0.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// History size is the configured window, else twice max_repeats, never below 1: max_repeats 3 with
// no window gives 6, and max_repeats 0 gives 1. The product is taken in 64 bits so a large
// max_repeats cannot overflow.
std::uint64_t window_of(const LoopDetectionConfig& config) {
  std::uint64_t window = config.history_window ? *config.history_window : std::uint64_t{config.max_repeats} * 2;
  return std::max<std::uint64_t>(window, 1);
}

}  // namespace

// Flooring error_reduction and min_repeats at 1 means each recorded error lowers an adaptive limit
// by at least one and an adaptive limit is never 0.
LoopEngine::Impl::Impl(const LoopDetectionConfig& config, Logging logging)
    : config(config),
      logging(logging),
      max_repeats(config.max_repeats),
      error_reduction(std::max<std::uint32_t>(config.adaptive.error_reduction, 1)),
      min_repeats(std::max<std::uint32_t>(config.adaptive.min_repeats, 1)),
      adaptive(config.adaptive.enabled),
      history(std::make_unique<HistoryTracker>(window_of(config))) {
  // Rules that fail to compile are dropped, silently when logging is off, so positions in rules
  // need not line up with config.rules.
  for (const RuleConfig& rule : config.rules) {
    auto compiled = CompiledRule::compile(rule);
    if (compiled.ok()) {
      rules.push_back(std::move(compiled).value());
    } else if (logging == Logging::On) {
      // Only Regex rules can fail to compile.
      log::warn(log_targets::kLoopEngine, "invalid regex rule '{}': {}", std::get<RegexMatcher>(rule.matcher).pattern,
                compiled.error());
    }
  }
  // insert_or_assign makes the last override listed for a name win.
  for (const ToolOverride& tool : config.tools) overrides.insert_or_assign(tool.name, tool);
}

const ToolOverride* LoopEngine::Impl::override_for(std::string_view tool) const {
  auto found = overrides.find(tool);
  return found == overrides.end() ? nullptr : &found->second;
}

const std::vector<std::string>& LoopEngine::Impl::volatile_fields(const ToolOverride* tool_override) const {
  // A shared empty list, so a reference can be returned for tools without an override.
  static const std::vector<std::string> kNone;
  return tool_override ? tool_override->volatile_fields : kNone;
}

Verdict LoopEngine::Impl::check_tool_call(std::string_view tool, std::string_view args) const {
  // A disabled engine allows every call without consulting rules or history.
  if (!config.enabled) return Verdict::Allow;
  const ToolOverride* tool_override = override_for(tool);

  // The canonical text; for JSON arguments it starts as the compact text that
  // the rules match against and loses the volatile fields afterwards.
  std::string canonical;
  std::string_view counted = args;
  // Arguments that are not JSON skip the rules entirely and are counted by their raw text.
  if (auto parsed = json::parse_json(args); parsed.ok()) {
    canonical = json::to_compact(*parsed);
    for (const CompiledRule& rule : rules) {
      if (!rule.applies_to(tool) || !rule.matches(*parsed, canonical)) continue;
      if (rule.on_match() == RuleAction::Block) {
        if (logging == Logging::On) log::info(log_targets::kLoopEngine, "rule blocked call: tool={}", tool);
        return Verdict::BlockHalt;
      }
      if (rule.on_match() == RuleAction::Warn && logging == Logging::On) {
        log::debug(log_targets::kLoopEngine, "rule warned call: tool={}", tool);
      }
      break;  // the first matching rule decides; a matched Allow still counts repeats
    }
    // Re-serialises only when a volatile field was actually removed; otherwise the compact text is
    // counted as it is.
    if (remove_volatile_fields(*parsed, volatile_fields(tool_override))) {
      canonical = write_canonical_json(*parsed);
    }
    counted = canonical;
  }

  // Precedence: an override's max_repeats, then an adaptive limit left by recent errors, then the
  // configured max_repeats. An override limit hides any adaptive one.
  std::uint32_t limit = max_repeats;
  if (tool_override != nullptr && tool_override->max_repeats) {
    limit = *tool_override->max_repeats;
  } else if (auto adjusted = adjusted_limits.find(tool); adjusted != adjusted_limits.end()) {
    limit = adjusted->second;
  }
  CountMode mode = tool_override != nullptr && tool_override->count_mode ? *tool_override->count_mode
                                                                          : config.count_mode;
  // With ErrorsOnly, only entries recorded as errors are counted, so successful repeats never
  // reach the threshold.
  std::uint32_t repeats = history->count_matching(tool, counted, mode == CountMode::ErrorsOnly);

  std::uint32_t threshold = limit;
  Verdict verdict = Verdict::BlockRetry;
  // Example with limit 4: Strict returns BlockHalt from 3 matching entries, Balanced returns
  // BlockRetry from 4, and Lenient returns Warn from 5. For limits 0, 1 and 2, Strict uses a
  // threshold of 1.
  switch (config.strictness) {
    case Strictness::Strict:
      threshold = limit > 2 ? limit - 1 : 1;
      verdict = Verdict::BlockHalt;
      break;
    case Strictness::Balanced:
      break;
    case Strictness::Lenient:
      threshold = limit == kMaxCount ? limit : limit + 1;
      verdict = Verdict::Warn;
      break;
  }
  if (repeats < threshold) return Verdict::Allow;
  if (logging == Logging::On) {
    log::info(log_targets::kLoopEngine, "loop detected: tool={}, repeats={}, threshold={}, verdict={}", tool,
              repeats, threshold, format_verdict(verdict));
  }
  return verdict;
}

// The entry is keyed by text canonicalised with this tool's volatile fields, the same list
// check_tool_call strips before counting.
void LoopEngine::Impl::record_tool_call(std::string_view tool, std::string_view args, bool was_error) {
  history->record(tool, canonicalize_args(args, volatile_fields(override_for(tool))), was_error);
  // Without adaptive limits, error_counts and adjusted_limits stay empty.
  if (!adaptive) return;

  auto errors = error_counts.find(tool);
  if (!was_error) {
    // One success restores the tool's configured limit.
    if (errors != error_counts.end()) error_counts.erase(errors);
    if (auto adjusted = adjusted_limits.find(tool); adjusted != adjusted_limits.end()) {
      adjusted_limits.erase(adjusted);
    }
    return;
  }
  if (errors == error_counts.end()) errors = error_counts.emplace(std::string(tool), 0).first;
  // Saturates instead of wrapping, so a very long failure streak cannot reset the reduction.
  if (errors->second < kMaxCount) ++errors->second;
  std::uint64_t reduction = std::uint64_t{errors->second} * error_reduction;
  // Computed in 64 bits and floored at 0 before min_repeats applies. For example, with max_repeats
  // 5 and error_reduction 2, one error gives 3, two give 1, and three give 0, which min_repeats
  // then raises.
  std::uint32_t limit = reduction > max_repeats ? 0 : max_repeats - static_cast<std::uint32_t>(reduction);
  limit = std::max(limit, min_repeats);
  if (auto adjusted = adjusted_limits.find(tool); adjusted != adjusted_limits.end()) {
    adjusted->second = limit;
  } else {
    adjusted_limits.emplace(std::string(tool), limit);
  }
}

// error_rate keeps its default on an empty window, which avoids dividing by zero.
// current_max_repeats reports the configured limit, not an override or adaptive one.
LoopSnapshot LoopEngine::Impl::loop_state_snapshot() const {
  LoopSnapshot snapshot;
  snapshot.tool_counts = history->tool_counts();
  snapshot.total_calls = history->len();
  if (snapshot.total_calls > 0) {
    snapshot.error_rate = static_cast<double>(history->error_count()) / static_cast<double>(snapshot.total_calls);
  }
  snapshot.current_max_repeats = max_repeats;
  return snapshot;
}

LoopEngine::LoopEngine(const LoopDetectionConfig& config, Logging logging)
    : impl_(std::make_unique<Impl>(config, logging)) {}

LoopEngine::~LoopEngine() = default;
// A move transfers the Impl pointer; the moved-from LoopEngine holds a null impl_, and every
// member function dereferences it.
LoopEngine::LoopEngine(LoopEngine&&) noexcept = default;
LoopEngine& LoopEngine::operator=(LoopEngine&&) noexcept = default;

Verdict LoopEngine::check_tool_call(std::string_view tool, std::string_view args) const {
  return impl_->check_tool_call(tool, args);
}

void LoopEngine::record_tool_call(std::string_view tool, std::string_view args, bool was_error) {
  impl_->record_tool_call(tool, args, was_error);
}

LoopSnapshot LoopEngine::loop_state_snapshot() const { return impl_->loop_state_snapshot(); }

const LoopDetectionConfig& LoopEngine::config() const { return impl_->config; }

// Present only while adaptive limits are on and the tool's most recently recorded call was an
// error; an override's max_repeats still takes precedence in checks.
std::optional<std::uint32_t> LoopEngine::adjusted_limit(std::string_view tool) const {
  auto found = impl_->adjusted_limits.find(tool);
  if (found == impl_->adjusted_limits.end()) return std::nullopt;
  return found->second;
}

}  // namespace tolvark::loop_detection
