// The pieces of the status and report outputs: number forms, terminal-safe
// padding, reading admin replies whose keys may be missing or mistyped, and
// the rendering of the sections from figures.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_replies.h"
#include "base/json/reader.h"
#include "commands/report.h"
#include "commands/status.h"
#include "humanize.h"
#include "terminal_text.h"

namespace tolvark::cli {
namespace {

// Parses through json::parse_json, recording a parse failure as a test failure that names the
// text. It then returns a default null value so the calling test still runs and the readers are
// handed a mistyped reply.
boost::json::value parse(const char* text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : boost::json::value();
}

// The cases sit on each side of the minute, hour and day steps. Below 60 only seconds show; after
// that, two units appear, the larger and the next. For example, 3725 s is 1h 2m with the 5
// leftover seconds dropped, and 90061 is 1d 1h.
TEST(Humanize, UptimeAtItsBoundaries) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},        {59, "59s"},         {60, "1m 0s"},     {3'599, "59m 59s"}, {3'600, "1h 0m"},
      {3'725, "1h 2m"}, {86'399, "23h 59m"}, {86'400, "1d 0h"}, {90'061, "1d 1h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds), text) << seconds;
}

// Counts under 1000 print whole. From 1000 they are divided by 1000 with one decimal and K, so
// 999,999 rounds up to "1000.0K" rather than moving to M. M begins at 1,000,000 and is the largest
// unit, so UINT64_MAX still prints in millions.
TEST(Humanize, CountsAtTheirBoundaries) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1.0K"},
      {2'500, "2.5K"},
      {999'999, "1000.0K"},
      {1'000'000, "1.0M"},
      {2'500'000, "2.5M"},
      {UINT64_MAX, "18446744073709.6M"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(humanize_count(count), text) << count;
}

// Each control character, whether escape, NUL, CR, LF, tab or DEL, becomes the same three-byte
// replacement sequence, one per character. This keeps reply text from moving the cursor or
// clearing the terminal, while printable multi-byte UTF-8 passes unchanged.
TEST(TerminalText, ControlCharactersAreReplaced) {
  EXPECT_EQ(printable_text("Read"), "Read");
  EXPECT_EQ(printable_text("evil\x1b[2J"), "evil\xEF\xBF\xBD[2J");
  EXPECT_EQ(printable_text(std::string("a\0b\r\n\t\x7f", 7)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A valid two-byte UTF-8 control counts as one character and gets a single replacement. The lone
  // byte below is not valid UTF-8 and is replaced on its own.
  EXPECT_EQ(printable_text("csi\xC2\x9B"
                           "31m"),
            "csi\xEF\xBF\xBD"
            "31m");                                         // U+009B
  EXPECT_EQ(printable_text("raw\x9b"), "raw\xEF\xBF\xBD");  // not UTF-8
  EXPECT_EQ(printable_text("caf\xC3\xA9 \xE5\xB7\xA5"), "caf\xC3\xA9 \xE5\xB7\xA5");
}

// Widths count code points, not bytes or terminal columns. The two wide characters count as 2 and
// get 4 spaces of padding, and a text already at or past the width comes back whole.
TEST(TerminalText, PaddingCountsCodePoints) {
  EXPECT_EQ(pad_left("42", 6), "    42");
  EXPECT_EQ(pad_right("42", 6), "42    ");
  EXPECT_EQ(pad_right("\xE5\xB7\xA5\xE5\x85\xB7", 6), "\xE5\xB7\xA5\xE5\x85\xB7    ");  // two wide characters
  EXPECT_EQ(pad_left("\xE2\x80\x94", 7), "      \xE2\x80\x94");                         // em dash
  EXPECT_EQ(pad_right("a-long-tool-name-beyond", 20), "a-long-tool-name-beyond");       // never cut
  EXPECT_EQ(pad_left("1234567", 3), "1234567");
  EXPECT_EQ(code_point_count("caf\xC3\xA9"), 4u);
}

// Only whole JSON numbers within 0..UINT64_MAX are read, including floats with no fraction such as
// 7.0 and -0.0. Negatives, fractions, 1e20 (beyond the range), strings, booleans, null and arrays
// give an empty optional.
TEST(AdminReplies, UnsignedIntegersOnly) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},     {"0", 0},     {"7.0", 7},   {"18446744073709551615", UINT64_MAX},
      {"-1", {}},   {"7.5", {}},  {"1e20", {}}, {"\"7\"", {}},
      {"true", {}}, {"null", {}}, {"[7]", {}},  {"-0.0", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unsigned_value(parse(text)), expected) << text;
}

// Each key is read on its own: a missing or wrongly typed value falls back to a default without
// spoiling its neighbours, and a reply that is not an object reads as all defaults.
TEST(AdminReplies, MissingAndMistypedKeysReadAsDefaults) {
  auto health = read_health(parse(R"({"uptime_seconds":"12","config":{"pid":4242}})"));
  EXPECT_EQ(health.uptime_seconds, 0u);
  EXPECT_EQ(health.pid, 4242u);
  EXPECT_EQ(read_health(parse("[]")).uptime_seconds, 0u);

  auto savings = read_stats_savings(parse(R"({"savings":{"total_loop_savings_tokens":5,"total_calls_blocked":-2}})"));
  EXPECT_EQ(savings.compression, 0u);
  EXPECT_EQ(savings.loop, 5u);
  EXPECT_EQ(savings.blocked, 0u);
  EXPECT_EQ(read_stats_savings(parse(R"({"savings":[1,2]})")).loop, 0u);

  // Every element of per_tool becomes a row, even the bare 42, with "?" for a tool that is not a
  // string. A numeric compression_ratio is kept even when negative, an integer cost reads as 2.0,
  // and a waste that is not an object reads as absent.
  auto figures = read_attribution(parse(R"({
      "total_calls": "12", "total_tokens_saved": -5, "total_tokens_processed": 40.0, "savings_ratio": "0.5",
      "estimated_cost_saved_usd": 2, "waste": [1],
      "per_tool": [{"tool": 7, "call_count": 2.0, "tokens_saved": 1.5, "compression_ratio": "0.4"}, 42,
                   {"tool": "Read", "compression_ratio": -0.25}]})"));
  EXPECT_EQ(figures.total_calls, 0u);
  EXPECT_EQ(figures.total_tokens_saved, 0u);
  EXPECT_EQ(figures.total_tokens_processed, 40u);
  EXPECT_EQ(figures.savings_ratio, 0.0);
  EXPECT_EQ(figures.estimated_cost_saved_usd, 2.0);
  EXPECT_FALSE(figures.waste);
  ASSERT_TRUE(figures.per_tool);
  ASSERT_EQ(figures.per_tool->size(), 3u);
  EXPECT_EQ((*figures.per_tool)[0].tool, "?");
  EXPECT_EQ((*figures.per_tool)[0].call_count, 2u);
  EXPECT_EQ((*figures.per_tool)[0].tokens_saved, 0u);
  EXPECT_FALSE((*figures.per_tool)[0].compression_ratio);
  EXPECT_EQ((*figures.per_tool)[1].tool, "?");
  EXPECT_EQ((*figures.per_tool)[2].compression_ratio, -0.25);

  // A per_tool that is an object rather than an array is absent altogether.
  EXPECT_FALSE(read_attribution(parse(R"({"per_tool":{"tool":"Read"}})")).per_tool);
}

// Nothing is read unless stats is an object. Inside it, a by_tool entry is kept only with a string
// tool_name and both counts unsigned, so of the five entries only A survives. A missing
// total_successes reads as 0 and a non-numeric success_rate as 0.0.
TEST(AdminReplies, LearningNeedsStatsAndWholeToolEntries) {
  EXPECT_FALSE(read_learning(parse(R"({"note":"x"})")));
  EXPECT_FALSE(read_learning(parse(R"({"stats":"oops"})")));
  auto learning = read_learning(parse(R"({"stats":{"total_attempts":3,"success_rate":"high","by_tool":[
      {"tool_name":"A","total_attempts":1,"successes":1},
      {"tool_name":"B","total_attempts":1},
      {"tool_name":5,"total_attempts":1,"successes":0},
      {"tool_name":"C","total_attempts":-1,"successes":0},
      "x"]}})"));
  ASSERT_TRUE(learning);
  EXPECT_EQ(learning->total_attempts, 3u);
  EXPECT_EQ(learning->total_successes, 0u);
  EXPECT_EQ(learning->success_rate, 0.0);
  ASSERT_EQ(learning->by_tool.size(), 1u);
  EXPECT_EQ(learning->by_tool[0].tool_name, "A");
}

// Rows are ordered by tokens_saved, highest first, with ties in reply order: b and e (9), then a
// and c (5). The limit of 4 drops f and d, and a limit above the row count returns every row.
TEST(Report, TopToolsKeepTheReplyOrderOfTies) {
  std::vector<ToolSavingsRow> rows;
  const std::pair<const char*, std::uint64_t> replied[] = {{"a", 5}, {"b", 9}, {"c", 5}, {"d", 0}, {"e", 9}, {"f", 5}};
  for (const auto& [name, saved] : replied) {
    ToolSavingsRow row;
    row.tool = name;
    row.tokens_saved = saved;
    rows.push_back(row);
  }
  std::string order;
  for (const auto& row : top_tools(rows, 4)) order += row.tool;
  EXPECT_EQ(order, "beac");
  EXPECT_EQ(top_tools(rows, 10).size(), 6u);
}

// The total is the first two savings added, 600 + 400 = 1000. The cost and time lines then scale
// at $0.000015 and 0.02 s per token. With UINT64_MAX + 5, the total stays at UINT64_MAX instead of
// wrapping.
TEST(Status, CostAndTimeOfAThousandTokens) {
  StatusFacts facts;
  facts.port = 8080;
  facts.health = HealthFigures{};
  facts.savings = StatsSavings{600, 400, 0};
  std::string text = status_text(facts);
  EXPECT_NE(text.find("  Total tokens saved:          1000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Est. cost savings:       $0.0150\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Est. time saved:           20.0s\n"), std::string::npos) << text;

  facts.savings = StatsSavings{UINT64_MAX, 5, 0};  // never wraps round to a small total
  EXPECT_NE(status_text(facts).find("  Total tokens saved:  18446744073709551615\n"), std::string::npos);
}

// The CONNECT port is the HTTP port plus one; above 65535 there is none, and 0 is shown.
TEST(Status, ConnectPortOfThePortAbove) {
  StatusFacts facts;
  facts.port = 65535;
  EXPECT_NE(status_text(facts).find("  Port:        65535 (HTTP API)  0 (CONNECT tunnel)\n"), std::string::npos);
}

// A waste line shows only when its token figure is non-zero. A call count alone, as in {0, 0, 5},
// brings up no Waste Analysis section at all.
TEST(Report, WasteShowsOnlyItsNonZeroLines) {
  ReportFacts facts;
  facts.health = HealthFigures{};
  facts.attribution.waste = WasteFigures{0, 321, 2};
  std::string text = report_text(facts);
  EXPECT_NE(text.find("  Uncompressible content:           321 (2 calls)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Tokens wasted on errors"), std::string::npos);

  facts.attribution.waste = WasteFigures{77, 0, 0};
  text = report_text(facts);
  EXPECT_NE(text.find("  Tokens wasted on errors:           77\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Uncompressible"), std::string::npos);

  facts.attribution.waste = WasteFigures{0, 0, 5};
  EXPECT_EQ(report_text(facts).find("Waste Analysis"), std::string::npos);
}

// A per_tool list that is present but empty leaves out the Top Tools heading as well as the table.
TEST(Report, EmptyToolListHasNoTable) {
  ReportFacts facts;
  facts.health = HealthFigures{};
  facts.attribution.per_tool.emplace();
  EXPECT_EQ(report_text(facts).find("Top Tools"), std::string::npos);
}

}  // namespace
}  // namespace tolvark::cli
