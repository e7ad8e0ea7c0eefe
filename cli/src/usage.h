// The front end's fixed texts shown to users: its version and the usage text.
#pragma once

#include <string>
#include <string_view>

namespace tolvark::cli {

inline constexpr std::string_view kVersion = "0.5.0";

// The usage text, 37 lines, each ending in a line feed.
std::string usage_text();

// Writes usage_text() to standard error.
void print_usage();

}  // namespace tolvark::cli
