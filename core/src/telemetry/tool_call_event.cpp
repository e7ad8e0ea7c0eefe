#include "telemetry/tool_call_event.h"

#include <charconv>

#include "json/writer.h"

namespace tolvark {
namespace {

void write_u64(std::uint64_t value, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_optional(const std::optional<std::string>& value, std::string& out) {
  if (value) {
    json::write_string(*value, out);
  } else {
    out += "null";
  }
}

void write_optional(const std::optional<double>& value, std::string& out) {
  if (value) {
    json::write_double(*value, out);  // null when not finite
  } else {
    out += "null";
  }
}

void write_optional(const std::optional<std::uint64_t>& value, std::string& out) {
  if (value) {
    write_u64(*value, out);
  } else {
    out += "null";
  }
}

}  // namespace

void event_to_json(const ToolCallEvent& event, std::string& out) {
  out += "{\"timestamp\":";
  write_u64(event.timestamp, out);
  out += ",\"session_id\":";
  write_optional(event.session_id, out);
  out += ",\"agent_id\":";
  write_optional(event.agent_id, out);
  out += ",\"tool_name\":";
  json::write_string(event.tool_name, out);
  out += ",\"args_hash\":";
  write_optional(event.args_hash, out);
  out += ",\"verdict\":";
  json::write_string(event.verdict, out);
  out += ",\"compression_ratio\":";
  write_optional(event.compression_ratio, out);
  out += ",\"original_tokens\":";
  write_optional(event.original_tokens, out);
  out += ",\"compressed_tokens\":";
  write_optional(event.compressed_tokens, out);
  out += ",\"tilt_index\":";
  write_optional(event.tilt_index, out);
  out += ",\"latency_us\":";
  write_u64(event.latency_us, out);
  out += '}';
}

}  // namespace tolvark
