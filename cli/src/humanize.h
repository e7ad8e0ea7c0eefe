// Short human forms of the numbers in the status and report outputs.
#pragma once

#include <cstdint>
#include <string>

namespace tolvark::cli {

// Whole units, rounded down, without padding: under a minute "59s"; under an
// hour "1m 0s"; under a day "1h 0m"; else "1d 1h".
std::string format_uptime(std::uint64_t seconds);

// From 1,000,000: millions with one decimal and "M" ("2.5M"); from 1,000:
// thousands with one decimal and "K" (so 999,999 is "1000.0K"); else the
// integer as it is.
std::string humanize_count(std::uint64_t count);

}  // namespace tolvark::cli
