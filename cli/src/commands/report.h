// `report` (also `compression-report` and `savings`): the savings attribution
// of a running proxy: token totals, the ten tools that saved most, waste and
// self-healing. Read-only: it changes no file and no proxy state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin_replies.h"

namespace tolvark::cli {

// What `report` read from the proxy.
struct ReportFacts {
  std::uint16_t port = 0;
  // What holds the port when it is not our proxy (never asked, never shown as ours).
  std::optional<std::string> other_holder;
  std::optional<HealthFigures> health;      // nullopt: /health did not answer, or was not asked
  AttributionFigures attribution;           // zeros when it did not answer
  std::optional<LearningFigures> learning;  // nullopt: no answer, or no "stats" in it
};

// Sort order of the tool table: most tokens saved first.
bool by_tokens_saved(const ToolSavingsRow& a, const ToolSavingsRow& b);

// The `limit` rows with most tokens saved, most first; equal savings keep
// the reply's order.
std::vector<ToolSavingsRow> top_tools(std::vector<ToolSavingsRow> rows, std::size_t limit);

// Asks who holds the port (port_use); only our tolvark-proxy is then asked
// (5 s per request), attribution and learning only when /health answered.
ReportFacts gather_report(std::uint16_t port);

// The whole output, every line ending in a line feed: the report; the error
// line naming the port's holder when it is not our proxy; or the two error
// lines when /health did not answer.
std::string report_text(const ReportFacts& facts);

// Prints report_text to standard error and gives the exit status: 0 when
// /health answered, else 1.
int run_report(std::uint16_t port);

}  // namespace tolvark::cli
