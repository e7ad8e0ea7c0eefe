/*
 * Serializes one ToolCallEvent as a single-line JSON object. Fixed key text is appended, and each
 * field is written through write_value overloads picked by the field's type. Optional fields print
 * null when empty. No newline is added; the event log writer appends one per line.
 */
#include "tolvark/tool_call_event.h"

#include <charconv>

#include "base/json/writer.h"

namespace tolvark {
namespace {

// 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room and its
// ptr always marks the end of the digits.
void write_value(std::uint64_t value, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_value(double value, std::string& out) { json::write_double(value, out); }  // null when not finite

void write_value(const std::string& value, std::string& out) { json::write_string(value, out); }

// Optional fields: a present value goes through the overload for its type, an empty one writes
// null.
template <class T>
void write_value(const std::optional<T>& value, std::string& out) {
  if (value) {
    write_value(*value, out);
  } else {
    out += "null";
  }
}

}  // namespace

// Appends to `out` without clearing it. The key order is fixed, so equal events give
// byte-identical lines.
void event_to_json(const ToolCallEvent& event, std::string& out) {
  out += "{\"timestamp\":";
  write_value(event.timestamp, out);
  out += ",\"session_id\":";
  write_value(event.session_id, out);
  out += ",\"agent_id\":";
  write_value(event.agent_id, out);
  out += ",\"tool_name\":";
  write_value(event.tool_name, out);
  out += ",\"args_hash\":";
  write_value(event.args_hash, out);
  out += ",\"verdict\":";
  write_value(event.verdict, out);
  out += ",\"compression_ratio\":";
  write_value(event.compression_ratio, out);
  out += ",\"original_tokens\":";
  write_value(event.original_tokens, out);
  out += ",\"compressed_tokens\":";
  write_value(event.compressed_tokens, out);
  out += ",\"tilt_index\":";
  write_value(event.tilt_index, out);
  out += ",\"latency_us\":";
  write_value(event.latency_us, out);
  out += '}';
}

}  // namespace tolvark
