// Targets of the proxy's diagnostic log lines (the log filter selects by them).
#pragma once

#include <string_view>

namespace tolvark::proxy::log_targets {

inline constexpr std::string_view kProxy = "tolvark_proxy";
inline constexpr std::string_view kHttp = "tolvark_proxy::http";

}  // namespace tolvark::proxy::log_targets
