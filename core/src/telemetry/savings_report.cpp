#include "tolvark/savings_report.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tolvark::telemetry {

boost::json::array tool_stats_to_json(const std::vector<ToolSavings>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const ToolSavings& row : rows) {
    boost::json::object object;
    object["tool"] = row.tool;
    object["call_count"] = row.call_count;
    object["tokens_saved"] = row.tokens_saved;
    object["tokens_processed"] = row.tokens_processed;
    object["blocked_count"] = row.blocked_count;
    object["error_count"] = row.error_count;
    if (row.compression_ratio) {
      object["compression_ratio"] = *row.compression_ratio;
    } else {
      object["compression_ratio"] = nullptr;
    }
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace tolvark::telemetry
