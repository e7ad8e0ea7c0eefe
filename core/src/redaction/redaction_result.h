// What one redaction run reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvark::redaction {

// The text every match and every sensitive JSON string is replaced by.
inline constexpr std::string_view kRedacted = "[REDACTED]";

enum class FindingKind : std::uint8_t { Pattern, Field };

struct RedactionFinding {
  // The pattern's name, or "field: " and the key of a redacted JSON field.
  // The text lives as long as the process, so a finding outlives its
  // redactor, and a finding holds no memory of its own.
  std::string_view label;
  // Byte length of the replaced text (the match, or the old string value).
  std::uint64_t length = 0;
  FindingKind kind = FindingKind::Pattern;
};

struct RedactionResult {
  std::string text;
  // In the order they were made; empty when the audit log is off.
  std::vector<RedactionFinding> findings;
  // Findings made, counted before the audit-log switch empties the list.
  std::uint64_t finding_count = 0;
  // Pattern matches over all patterns.
  std::uint64_t match_count = 0;
  // JSON string values replaced.
  std::uint64_t field_count = 0;
};

}  // namespace tolvark::redaction
