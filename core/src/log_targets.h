// Targets of the engine's diagnostic log lines, named after the modules that
// write them (the log filter selects by them).
#pragma once

#include <string_view>

namespace tolvark::log_targets {

inline constexpr std::string_view kLoopEngine = "tolvark_core::loop_detection::engine";
inline constexpr std::string_view kPipeline = "tolvark_core::pipeline";
inline constexpr std::string_view kRedaction = "tolvark_core::redaction";

}  // namespace tolvark::log_targets
