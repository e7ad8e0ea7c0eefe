/*
 * Checks the healing proposals built for a failing tool call from its tool name, argument text,
 * error rate, repeat count and error flag. Each proposal carries a strategy name, a hint and a
 * score. The table fixes which proposals appear, in what order, and their exact texts and scores.
 * Rows probe the bounds of each rule: the error rates that switch proposals on, which argument
 * values can be reduced, case handling in name matching and the repeats needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "healing/proposals.h"

namespace tolvark::healing {
namespace {

// The rephrase text names the tool, `fetch`, which every row expecting it passes.
const std::string kRephrase =
    "The current approach to `fetch` keeps failing. Pause and review the documentation or error output. Try a "
    "fundamentally different approach — don't repeat the same failing pattern.";
const std::string kErrorLoop =
    "You seem stuck in an error loop. Take a step back, review what changed in the environment, and try a "
    "completely different strategy.";
const std::string kLargeResult =
    "The result set may be too large. Try a more specific query or use filtering to narrow results before "
    "processing.";

// One expected proposal, compared field by field, with a tolerance on the score.
struct Want {
  std::string strategy;
  std::string hint;
  double score;
};

struct Case {
  const char* name;
  std::string tool;
  std::string args;
  double error_rate;
  std::uint32_t repeat_count;
  bool is_error;
  std::vector<Want> want;
};

TEST(StrategyProposals, Table) {
  // Error rate 0.3 yields a parameter tweak and 0.29 none. Values above 100 drop to a tenth by
  // integer division and score 0.6, as 500 to 50 and the largest 64-bit unsigned value to its
  // tenth. Values up to 100 are halved and score 0.4, as 7 to 3. A value of 1 is passed over, as
  // are fractions, strings, negatives, exponent forms and values beyond 64-bit unsigned range, and
  // the next listed name is tried.
  const Case cases[] = {
      {"large limit tweaked by a tenth", "fetch", R"({"limit":500})", 0.3, 1, false,
       {{"parameter_tweak",
         "The `limit` parameter is set to 500. Try reducing it to 50 to narrow the scope and avoid repeated failures.",
         0.6}}},
      {"limit of 100 halved", "fetch", R"({"limit":100})", 0.3, 1, false,
       {{"parameter_tweak",
         "The `limit` parameter is set to 100. Try reducing it to 50 to narrow the scope and avoid repeated failures.",
         0.4}}},
      {"limit of 1 passed over for the next name", "fetch", R"({"count":7,"limit":1})", 0.3, 1, false,
       {{"parameter_tweak",
         "The `count` parameter is set to 7. Try reducing it to 3 to narrow the scope and avoid repeated failures.",
         0.4}}},
      {"fraction, text and negative values passed over", "fetch",
       R"({"limit":50.0,"count":"9","max_results":-4,"size":1e2,"n":3})", 0.3, 1, false,
       {{"parameter_tweak",
         "The `n` parameter is set to 3. Try reducing it to 1 to narrow the scope and avoid repeated failures.",
         0.4}}},
      {"largest unsigned value", "fetch", R"({"depth":18446744073709551615})", 0.3, 1, false,
       {{"parameter_tweak",
         "The `depth` parameter is set to 18446744073709551615. Try reducing it to 1844674407370955161 to narrow the "
         "scope and avoid repeated failures.",
         0.6}}},
      {"beyond unsigned range passed over", "fetch", R"({"depth":18446744073709551616})", 0.3, 1, false, {}},
      {"error rate 0.29 makes no tweak", "fetch", R"({"limit":500})", 0.29, 1, false, {}},
      {"arguments not JSON", "fetch", "limit=500", 0.9, 1, false, {{"rephrase", kErrorLoop, 0.35}}},
      {"substitution", "search", "{}", 0.0, 0, false,
       {{"tool_substitution",
         "Use `grep` locally instead of `search` to avoid hitting external APIs. This may break the loop pattern.",
         0.45}}},
      {"substitution is case-sensitive", "Search", "{}", 0.0, 0, false, {}},
      {"batch word once is not enough", "BatchEdit", "{}", 0.0, 1, false, {}},
      {"batch word in any case", "BatchEdit", "{}", 0.0, 2, false,
       {{"decomposition",
         "Instead of `BatchEdit` in one batch, try processing one item at a time. Pick the first item, handle it, then "
         "proceed step by step.",
         0.425}}},
      {"bulk update in order", "bulk_update", R"({"limit":50})", 0.65, 2, false,
       {{"decomposition",
         "Instead of `bulk_update` in one batch, try processing one item at a time. Pick the first item, handle it, "
         "then proceed step by step.",
         0.425},
        {"parameter_tweak",
         "The `limit` parameter is set to 50. Try reducing it to 25 to narrow the scope and avoid repeated failures.",
         0.4},
        {"decomposition", kLargeResult, 0.4}}},
      {"limit that is text hides max_results", "fetch", R"({"limit":"50","max_results":50})", 0.65, 1, false,
       {{"parameter_tweak",
         "The `max_results` parameter is set to 50. Try reducing it to 25 to narrow the scope and avoid repeated "
         "failures.",
         0.4}}},
      {"max_results without limit", "fetch", R"({"max_results":11})", 0.61, 1, false,
       {{"parameter_tweak",
         "The `max_results` parameter is set to 11. Try reducing it to 5 to narrow the scope and avoid repeated "
         "failures.",
         0.4},
        {"decomposition", kLargeResult, 0.4}}},
      {"limit of 10 is not too large", "fetch", R"({"limit":10})", 0.61, 1, false,
       {{"parameter_tweak",
         "The `limit` parameter is set to 10. Try reducing it to 5 to narrow the scope and avoid repeated failures.",
         0.4}}},
      {"failed repeat gets both rephrase texts", "fetch", "{}", 0.8, 2, true,
       {{"rephrase", kRephrase, 0.375}, {"rephrase", kErrorLoop, 0.35}}},
      {"failed single call gets the error-loop text", "fetch", "{}", 0.8, 1, true, {{"rephrase", kErrorLoop, 0.35}}},
      {"error rate 0.7 makes no error-loop text", "fetch", "{}", 0.7, 1, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Substitution matches tool names exactly, with case. Batch-word decomposition ignores case
    // but needs two repeats, and non-JSON arguments give no tweak. At error rates 0.61 and 0.65, a
    // numeric limit above 10, or max_results above 10 with no limit key, adds the large-result
    // decomposition; a limit held as text blocks it. The error-loop text comes at rates 0.8 and
    // 0.9 but not 0.7. The rephrase text needs the error flag and a repeat count of 2. Expected
    // scores never rise down a list.
    const auto got = propose_healing_strategies({c.tool, c.args, c.error_rate, c.repeat_count, c.is_error});
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].strategy, c.want[i].strategy) << i;
      EXPECT_EQ(got[i].hint, c.want[i].hint) << i;
      // Scores come from floating-point arithmetic, so they are compared within 1e-12.
      EXPECT_NEAR(got[i].score(), c.want[i].score, 1e-12) << i;
    }
  }
}

TEST(StrategyProposals, EverySubstitutionRow) {
  const std::pair<const char*, const char*> rows[] = {
      {"list_files", "Use `find` with specific path+pattern instead of `list_files`"},
      {"web_search", "Try `browse_page` on the most relevant result URL instead of searching again"},
      {"read_file", "Use `grep` with `head` to read only matching lines instead of the whole file"},
      {"write_file", "Use `edit_file` to make targeted edits instead of overwriting the entire file"},
      {"search", "Use `grep` locally instead of `search` to avoid hitting external APIs"},
      {"execute_command", "Put the command in a script file and run that instead"},
  };
  for (const auto& [tool, hint] : rows) {
    // Empty arguments, zero error rate and no repeats keep every other proposal out, leaving the
    // substitution alone.
    const auto got = propose_healing_strategies({tool, "", 0.0, 0, false});
    ASSERT_EQ(got.size(), 1u) << tool;
    EXPECT_EQ(got[0].hint, std::string(hint) + ". This may break the loop pattern.");
    // The confidence and weight are the same fixed values in every substitution row.
    EXPECT_EQ(got[0].confidence, 0.6);
    EXPECT_EQ(got[0].weight, 0.3);
  }
}

TEST(StrategyProposals, EveryBatchWord) {
  // Each name places a batch word at a different position, and each must get exactly one
  // decomposition proposal at two repeats.
  for (const char* tool : {"xbatch", "bulkx", "process_all_x", "process_many", "foreach_file", "sitemap",
                           "update_all", "delete_all"}) {
    const auto got = propose_healing_strategies({tool, "", 0.0, 2, false});
    ASSERT_EQ(got.size(), 1u) << tool;
    EXPECT_EQ(got[0].strategy, "decomposition") << tool;
  }
}

}  // namespace
}  // namespace tolvark::healing
