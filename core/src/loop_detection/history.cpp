/*
 * Keeps a bounded window of recorded calls together with counts per distinct call and per tool, so
 * counting is a hash lookup rather than a scan. record pushes a slot that points at the call's map
 * entry and raises both counts; drop_oldest undoes exactly that for the front slot and erases
 * entries whose counts reach zero. The ring, the call map, the tool map and the error total must
 * change together, because slots hold raw pointers into the call map.
 */
#include "loop_detection/history.h"

#include <algorithm>
#include <limits>

#include "base/json/writer.h"

namespace tolvark::loop_detection {

std::size_t HistoryTracker::CallKeyHash::operator()(CallKeyView key) const {
  std::size_t tool = std::hash<std::string_view>()(key.tool);
  std::size_t args = std::hash<std::string_view>()(key.canonical_args);
  // Combines the two hashes in the style of boost's hash_combine; the mix is not symmetric, so the
  // tool and argument hashes play different roles.
  return tool ^ (args + 0x9e3779b97f4a7c15ULL + (tool << 6) + (tool >> 2));
}

HistoryTracker::HistoryTracker(std::uint64_t window) : window_(std::max<std::uint64_t>(window, 1)) {}

std::string HistoryTracker::debug_text() const {
  std::string out = "HistoryTracker { window: " + std::to_string(window_) + ", entries: [";
  bool first = true;
  for (const Slot& slot : ring_) {
    if (!first) out += ", ";
    first = false;
    out += "HistoryEntry { tool: ";
    json::write_string(slot.call->first.tool, out);
    out += ", canonical_args: ";
    json::write_string(slot.call->first.canonical_args, out);
    out += slot.was_error ? ", was_error: true }" : ", was_error: false }";
  }
  out += "] }";
  return out;
}

void HistoryTracker::record(std::string_view tool, std::string_view canonical_args, bool was_error) {
  // Evicting before the lookup keeps the ring at most window_ long. It also matters for safety:
  // dropping the oldest slot may erase the very call entry looked up next, and an iterator taken
  // earlier would then dangle.
  if (ring_.size() >= window_) drop_oldest();

  auto call = calls_.find(CallKeyView{tool, canonical_args});
  if (call == calls_.end()) {
    auto tool_entry = tools_.find(tool);
    if (tool_entry == tools_.end()) tool_entry = tools_.emplace(std::string(tool), 0).first;
    call = calls_.emplace(CallKey{std::string(tool), std::string(canonical_args)}, CallCounts{}).first;
    // A new call's tool entry starts at 0 and is raised just below, together with the call's own
    // count.
    call->second.tool = &*tool_entry;
  }
  CallCounts& counts = call->second;
  ++counts.all;
  ++counts.tool->second;
  if (was_error) {
    ++counts.errors;
    ++errors_;
  }
  ring_.push_back(Slot{&*call, was_error});
}

void HistoryTracker::drop_oldest() {
  Slot oldest = ring_.front();
  ring_.pop_front();
  CallCounts& counts = oldest.call->second;
  --counts.all;
  if (oldest.was_error) {
    --counts.errors;
    --errors_;
  }
  auto* tool = counts.tool;
  // A call's count never exceeds its tool's, so a tool reaching 0 implies its call entry is erased
  // on the next line as well. Removing zero-count tools keeps tool_counts to tools still in the
  // window.
  if (--tool->second == 0) tools_.erase(tools_.find(tool->first));
  if (counts.all == 0) calls_.erase(calls_.find(oldest.call->first));
}

std::uint32_t HistoryTracker::count_matching(std::string_view tool, std::string_view canonical_args,
                                             bool errors_only) const {
  auto call = calls_.find(CallKeyView{tool, canonical_args});
  if (call == calls_.end()) return 0;
  std::uint64_t count = errors_only ? call->second.errors : call->second.all;
  // Counts are 64-bit internally and clamped to the 32-bit result.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<HistoryEntry> HistoryTracker::entries() const {
  std::vector<HistoryEntry> out;
  out.reserve(ring_.size());
  for (const Slot& slot : ring_) {
    out.push_back(HistoryEntry{slot.call->first.tool, slot.call->first.canonical_args, slot.was_error});
  }
  return out;
}

void HistoryTracker::clear() {
  ring_.clear();
  calls_.clear();
  tools_.clear();
  errors_ = 0;
}

// Shrinking drops the oldest entries at once; growing keeps everything already held.
void HistoryTracker::set_window(std::uint64_t n) {
  window_ = std::max<std::uint64_t>(n, 1);
  while (ring_.size() > window_) drop_oldest();
}

ToolCounts HistoryTracker::tool_counts() const {
  ToolCounts out;
  for (const auto& [tool, count] : tools_) out.emplace(tool, count);
  return out;
}

}  // namespace tolvark::loop_detection
