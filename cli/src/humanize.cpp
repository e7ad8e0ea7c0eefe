/*
 * Turns uptimes and counts into short text for the status outputs; both functions depend only on
 * their argument.
 */
#include "humanize.h"

#include <fmt/format.h>

namespace tolvark::cli {

std::string format_uptime(std::uint64_t seconds) {
  constexpr std::uint64_t kMinute = 60;
  constexpr std::uint64_t kHour = 60 * kMinute;
  constexpr std::uint64_t kDay = 24 * kHour;
  if (seconds < kMinute) return fmt::format("{}s", seconds);
  if (seconds < kHour) return fmt::format("{}m {}s", seconds / kMinute, seconds % kMinute);
  // E.g. 3725 s: 3725 / 3600 = 1 h, and 3725 % 3600 = 125, 125 / 60 = 2 m, giving "1h 2m";
  // leftover seconds are dropped.
  if (seconds < kDay) return fmt::format("{}h {}m", seconds / kHour, seconds % kHour / kMinute);
  return fmt::format("{}d {}h", seconds / kDay, seconds % kDay / kHour);
}

std::string humanize_count(std::uint64_t count) {
  // Division is done in double, then rounded by {:.1f}: 1,234,567 gives 1.234567 and so "1.2M".
  if (count >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000.0);
  if (count >= 1'000) return fmt::format("{:.1f}K", static_cast<double>(count) / 1'000.0);
  return fmt::format("{}", count);
}

}  // namespace tolvark::cli
