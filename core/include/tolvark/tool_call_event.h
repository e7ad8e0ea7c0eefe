// ToolCallEvent: one judged tool call, as the events file and the live event
// stream carry it. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvark {

// Fields in declaration order, which is also the key order of the JSON form.
struct ToolCallEvent {
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::string tool_name;
  std::optional<std::string> args_hash;  // 64 lower-case hexadecimal digits
  std::string verdict;                   // "allow", "block" or "inject"
  std::optional<double> compression_ratio;
  std::optional<std::uint64_t> original_tokens;
  std::optional<std::uint64_t> compressed_tokens;
  std::optional<double> tilt_index;
  std::uint64_t latency_us = 0;
};

// Appends the event as one compact JSON object (no line end) with exactly the
// eleven keys in declaration order; absent values and numbers that are not
// finite are written as null. Never fails.
void event_to_json(const ToolCallEvent& event, std::string& out);

}  // namespace tolvark
