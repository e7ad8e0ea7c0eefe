/*
 * Turns the circumstances of one blocked call into ranked advice. propose_healing_strategies
 * parses the argument text once, then runs six rules in a fixed order; each helper returns one
 * StrategyProposal or nullopt, and the add lambda keeps only real proposals. Rules that read
 * argument values run only when the text parses to a JSON object. The result is stable-sorted by
 * score, confidence minus half the weight.
 */
#include "healing/proposals.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "base/json/reader.h"
#include "base/text/unicode.h"

namespace tolvark::healing {
namespace {

// Size parameters a parameter tweak looks for, in search order.
constexpr std::array<std::string_view, 11> kSizeParameters = {
    "limit", "count", "max_results", "batch_size", "size", "depth", "offset", "page_size", "n", "num", "max_items"};

// One row of the substitution table: a tool name matched exactly, case included, and the advice
// shown for it.
struct Substitution {
  std::string_view tool;
  std::string_view hint;
};
constexpr std::array<Substitution, 6> kSubstitutions = {{
    {"list_files", "Use `find` with specific path+pattern instead of `list_files`"},
    {"web_search", "Try `browse_page` on the most relevant result URL instead of searching again"},
    {"read_file", "Use `grep` with `head` to read only matching lines instead of the whole file"},
    {"write_file", "Use `edit_file` to make targeted edits instead of overwriting the entire file"},
    {"search", "Use `grep` locally instead of `search` to avoid hitting external APIs"},
    {"execute_command", "Put the command in a script file and run that instead"},
}};

// Words in a tool name that mark a batch operation, in search order.
constexpr std::array<std::string_view, 10> kBatchWords = {
    "batch", "bulk", "bulk_", "batch_", "process_all", "process_many", "foreach", "map", "update_all", "delete_all"};

constexpr std::string_view kLargeResultHint =
    "The result set may be too large. Try a more specific query or use filtering to narrow results before "
    "processing.";
constexpr std::string_view kErrorLoopHint =
    "You seem stuck in an error loop. Take a step back, review what changed in the environment, and try a "
    "completely different strategy.";

// The value of a JSON integer written without sign, fraction or exponent
// that fits in 64 unsigned bits; nullopt for anything else.
std::optional<std::uint64_t> plain_count(const boost::json::value& value) {
  // The reader yields int64 for integers that fit it and uint64 only above that, so both kinds are
  // checked; a double such as 50.0 or a negative number gives nullopt.
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Proposes for the first name, in kSizeParameters order, holding a count above 1; a name that is
// absent or holds 0, 1 or a non-integer does not stop the search.
std::optional<StrategyProposal> parameter_tweak(const boost::json::object& args) {
  for (std::string_view name : kSizeParameters) {
    const auto* member = args.if_contains(name);
    if (!member) continue;
    const auto count = plain_count(*member);
    if (!count || *count <= 1) continue;
    // Counts up to 100 are halved, larger ones cut to a tenth: limit 50 gives 25 with confidence
    // 0.5 (score 0.4), limit 500 gives 50 with confidence 0.7 (score 0.6).
    const bool small = *count <= 100;
    const std::uint64_t reduced = small ? *count / 2 : *count / 10;
    return StrategyProposal{
        fmt::format("The `{}` parameter is set to {}. Try reducing it to {} to narrow the scope and avoid repeated "
                    "failures.",
                    name, *count, reduced),
        "parameter_tweak", small ? 0.5 : 0.7, 0.2};
  }
  return std::nullopt;
}

std::optional<StrategyProposal> tool_substitution(std::string_view tool) {
  for (const Substitution& row : kSubstitutions) {
    if (row.tool == tool) {
      return StrategyProposal{std::string(row.hint) + ". This may break the loop pattern.", "tool_substitution", 0.6,
                              0.3};
    }
  }
  return std::nullopt;
}

// Words match as substrings of the lowercased tool name, so `Bulk_Update` matches "bulk"; the
// proposal scores 0.425.
std::optional<StrategyProposal> batch_decomposition(std::string_view tool, std::uint32_t repeat_count) {
  const std::string lowered = text::to_lower(tool);
  for (std::string_view word : kBatchWords) {
    if (lowered.find(word) == std::string::npos) continue;
    // The first matching word decides: with fewer than two calls of the tool, no later word is
    // tried and nothing is proposed.
    if (repeat_count < 2) return std::nullopt;
    return StrategyProposal{fmt::format("Instead of `{}` in one batch, try processing one item at a time. Pick the "
                                        "first item, handle it, then proceed step by step.",
                                        tool),
                            "decomposition", 0.55, 0.25};
  }
  return std::nullopt;
}

std::optional<StrategyProposal> large_result_decomposition(const boost::json::object& args) {
  const auto* member = args.if_contains("limit");
  // `limit` takes precedence: when it is present but not a plain integer, `max_results` is not
  // consulted.
  if (!member) member = args.if_contains("max_results");
  if (!member) return std::nullopt;
  const auto count = plain_count(*member);
  // A count of 11 or more proposes narrowing; 10 does not.
  if (!count || *count <= 10) return std::nullopt;
  return StrategyProposal{std::string(kLargeResultHint), "decomposition", 0.5, 0.2};
}

}  // namespace

std::vector<StrategyProposal> propose_healing_strategies(const HealingContext& context) {
  std::vector<StrategyProposal> proposals;
  auto add = [&proposals](std::optional<StrategyProposal> proposal) {
    if (proposal) proposals.push_back(std::move(*proposal));
  };

  const auto parsed = json::parse_json(context.args);
  // Unparsable text or a non-object value leaves args null, which switches off the two rules that
  // read argument values.
  const boost::json::object* args = parsed.ok() ? parsed.value().if_object() : nullptr;

  // An error rate of exactly 0.3 enables the parameter tweak, while the large-result rule needs
  // above 0.6 and the error-loop hint above 0.7.
  if (context.error_rate >= 0.3 && args) add(parameter_tweak(*args));
  add(tool_substitution(context.tool));
  add(batch_decomposition(context.tool, context.repeat_count));
  if (context.error_rate > 0.6 && args) add(large_result_decomposition(*args));
  // The two rephrase hints score 0.375 and 0.35, below every other rule's proposal.
  if (context.is_error && context.repeat_count > 1) {
    add(StrategyProposal{fmt::format("The current approach to `{}` keeps failing. Pause and review the "
                                     "documentation or error output. Try a fundamentally different approach — "
                                     "don't repeat the same failing pattern.",
                                     context.tool),
                         "rephrase", 0.45, 0.15});
  }
  if (context.error_rate > 0.7) add(StrategyProposal{std::string(kErrorLoopHint), "rephrase", 0.4, 0.1});

  // Equal scores keep rule order: a small-count parameter tweak and the large-result hint both
  // score 0.4 and stay in that order.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const StrategyProposal& a, const StrategyProposal& b) { return a.score() > b.score(); });
  return proposals;
}

}  // namespace tolvark::healing
