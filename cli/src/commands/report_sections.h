// Pieces shared by the `status` and `report` outputs: the section rule and
// the self-healing section.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "admin_replies.h"

namespace tolvark::cli {

// "  ── <title> " followed by `run` × "─" and a line feed.
std::string section_rule(std::string_view title, std::size_t run);

// How the self-healing section lists its tools.
enum class ToolListing {
  AsReplied,         // in the reply's order, right after the totals
  ByAttemptsSpaced,  // most attempts first (ties in the reply's order), after an empty line
};

// The self-healing section, starting with its empty line and rule; empty
// when there were no attempts.
std::string self_healing_section(const LearningFigures& learning, ToolListing listing);

}  // namespace tolvark::cli
