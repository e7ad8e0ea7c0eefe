/*
 * Builds the `report` output in two steps: gather_report collects what a port's holder is and what
 * our proxy's admin endpoints reply into a ReportFacts, and report_text turns those facts into
 * text without any further I/O. run_report chains the two and prints. The sections are plain
 * strings joined in a fixed order: title, version line, token savings, top tools, waste and
 * self-healing. Each optional section is either left out by report_text or returns an empty string
 * when it has nothing to show.
 */
#include "commands/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/report_sections.h"
#include "console.h"
#include "humanize.h"
#include "proxy_control.h"
#include "terminal_text.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kReportTitle = "  ║         TOLVARK REPORT                        ║";
// The cap top_tools_section passes to top_tools: at most this many tool rows are printed.
constexpr std::size_t kTopToolRows = 10;

// Right-aligns a count in 12 columns, so 4200 becomes eight spaces followed by "4200", and the
// figure columns line up.
std::string value12(std::uint64_t value) { return pad_left(std::to_string(value), 12); }

std::string token_savings_section(const AttributionFigures& figures) {
  std::string out = "\n" + section_rule("Token Savings", 33) + "\n";
  out += fmt::format("  Total tokens processed: {}\n", value12(figures.total_tokens_processed));
  // savings_ratio is a fraction, so 0.125 prints as "(12.5%)".
  out += fmt::format("  Total tokens saved:     {}  ({:.1f}%)\n", value12(figures.total_tokens_saved),
                     figures.savings_ratio * 100.0);
  out += fmt::format("    Compression:          {}\n", value12(figures.total_compression_savings));
  out += fmt::format("    Loop detection:       {}\n", value12(figures.total_loop_savings));
  out += fmt::format("  Calls blocked:          {}\n", value12(figures.blocked_calls));
  out += fmt::format("  Error calls:            {}\n", value12(figures.error_calls));
  out += fmt::format("  Cache hits:             {}\n", value12(figures.cache_hits));
  // The dollar amount is formatted before padding, so the "$" stays next to its digits; 0.5
  // becomes "$0.5000" right-aligned in 12 columns.
  out += fmt::format("  Est. cost saved:        {}\n",
                     pad_left(fmt::format("${:.4f}", figures.estimated_cost_saved_usd), 12));
  return out;
}

// One line of the tool table: two spaces, then the columns.
std::string tool_table_line(std::string_view tool, std::string_view calls, std::string_view processed,
                            std::string_view saved, std::string_view ratio, std::string_view blocked) {
  // Column widths are 20, 6, 10, 10, 7 and 7. The header row and the data rows share this
  // function, so they align.
  return fmt::format("  {} {} {} {} {} {}\n", pad_right(tool, 20), pad_left(calls, 6), pad_left(processed, 10),
                     pad_left(saved, 10), pad_left(ratio, 7), pad_left(blocked, 7));
}

std::string ratio_text(const std::optional<double>& ratio) {
  // A ratio of 0.42 gives "42" padded to 6, plus "%". A missing ratio and a zero ratio both show
  // the dash.
  if (ratio && *ratio > 0.0) return pad_left(fmt::format("{:.0f}", *ratio * 100.0), 6) + "%";
  return "    —";
}

std::string top_tools_section(const std::vector<ToolSavingsRow>& per_tool) {
  std::string out = "\n" + section_rule("Top Tools by Savings", 26) + "\n";
  out += tool_table_line("Tool", "Calls", "Processed", "Saved", "Ratio", "Blkd");
  out += "  " + std::string(66, '-') + "\n";
  // top_tools takes its vector by value, so sorting and trimming act on a copy and per_tool is
  // left as replied.
  for (const auto& row : top_tools(per_tool, kTopToolRows)) {
    out += tool_table_line(printable_text(row.tool), std::to_string(row.call_count),
                           humanize_count(row.tokens_processed), humanize_count(row.tokens_saved),
                           ratio_text(row.compression_ratio), std::to_string(row.blocked_count));
  }
  return out;
}

std::string waste_section(const WasteFigures& waste) {
  // The whole section is omitted when both waste figures are zero. Otherwise only the nonzero
  // lines are printed.
  if (waste.error_waste_tokens == 0 && waste.uncompressible_waste_tokens == 0) return {};
  std::string out = "\n" + section_rule("Waste Analysis", 32) + "\n";
  if (waste.error_waste_tokens != 0) {
    out += fmt::format("  Tokens wasted on errors: {}\n", value12(waste.error_waste_tokens));
  }
  if (waste.uncompressible_waste_tokens != 0) {
    out += fmt::format("  Uncompressible content:  {} ({} calls)\n", value12(waste.uncompressible_waste_tokens),
                       waste.uncompressible_call_count);
  }
  return out;
}

}  // namespace

// A strict greater-than, so rows with equal savings compare false both ways. This keeps the
// ordering valid for sorting and lets stable_sort keep their reply order.
bool by_tokens_saved(const ToolSavingsRow& a, const ToolSavingsRow& b) { return a.tokens_saved > b.tokens_saved; }

std::vector<ToolSavingsRow> top_tools(std::vector<ToolSavingsRow> rows, std::size_t limit) {
  // The sort comes before the trim, so the rows kept are the largest. With 4 rows and a limit of
  // 10, all 4 stay; with a limit of 0 none do.
  std::stable_sort(rows.begin(), rows.end(), by_tokens_saved);
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

ReportFacts gather_report(std::uint16_t port) {
  ReportFacts facts;
  facts.port = port;
  PortUse use = port_use(port);
  // A foreign or unidentifiable holder is never sent a request. Only its description is kept, and
  // report_text prints it as the error.
  if (use.kind == PortUse::Kind::kOther || use.kind == PortUse::Kind::kUnknown) {
    facts.other_holder = use.description;
    return facts;
  }
  auto client = HttpClient::create(kReportRequestLimit);
  // A free port, or a failed client creation, leaves health empty, and the output becomes the
  // "proxy not running" lines.
  if (!client || !use.ours()) return facts;
  auto health = fetch_admin_json(*client, admin_url(port, "/health"));
  // Without a /health answer, neither attribution nor learning is asked for.
  if (!health) return facts;
  facts.health = read_health(*health);
  // The two remaining requests are independent: a failure of one does not skip the other.
  if (auto attribution = fetch_admin_json(*client, admin_url(port, "/admin/attribution"))) {
    facts.attribution = read_attribution(*attribution);
  }
  if (auto learning = fetch_admin_json(*client, admin_url(port, "/admin/learning"))) {
    facts.learning = read_learning(*learning);
  }
  return facts;
}

std::string report_text(const ReportFacts& facts) {
  // The foreign holder is checked first, because health is never set for it and would otherwise
  // produce the wrong error.
  if (facts.other_holder) return fmt::format("  Error: {}.\n", *facts.other_holder);
  if (!facts.health) {
    return fmt::format("  Error: proxy not running on port {}.\n", facts.port) + "  Start it with:  tolvark init\n";
  }
  const AttributionFigures& figures = facts.attribution;
  std::string out = "\n" + title_box(kReportTitle) + "\n";
  out += fmt::format("  v{} · {} · {} calls\n", kVersion, format_uptime(facts.health->uptime_seconds),
                     figures.total_calls);
  out += token_savings_section(figures);
  // A missing per-tool list and an empty one both skip the table.
  if (figures.per_tool && !figures.per_tool->empty()) out += top_tools_section(*figures.per_tool);
  if (figures.waste) out += waste_section(*figures.waste);
  if (facts.learning) out += self_healing_section(*facts.learning, ToolListing::ByAttemptsSpaced);
  out += "\n";
  return out;
}

int run_report(std::uint16_t port) {
  ReportFacts facts = gather_report(port);
  say("{}", report_text(facts));
  // The exit status depends only on /health; a missing attribution or learning reply still gives
  // 0.
  return facts.health ? 0 : 1;
}

}  // namespace tolvark::cli
