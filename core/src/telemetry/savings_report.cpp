/*
 * Turns per-tool savings rows into a JSON array for admin output, one object per row in input
 * order, using the shared admin key names for most fields.
 */
#include "tolvark/savings_report.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/admin_keys.h"

namespace tolvark::telemetry {

boost::json::array tool_stats_to_json(const std::vector<ToolSavings>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const ToolSavings& row : rows) {
    boost::json::object object;
    object[admin_keys::kTool] = row.tool;
    object[admin_keys::kCallCount] = row.call_count;
    object[admin_keys::kTokensSaved] = row.tokens_saved;
    object[admin_keys::kTokensProcessed] = row.tokens_processed;
    object[admin_keys::kBlockedCount] = row.blocked_count;
    object["error_count"] = row.error_count;
    // A missing ratio is written as an explicit null rather than left out, so every object carries
    // the same set of keys.
    if (row.compression_ratio) {
      object[admin_keys::kCompressionRatio] = *row.compression_ratio;
    } else {
      object[admin_keys::kCompressionRatio] = nullptr;
    }
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace tolvark::telemetry
