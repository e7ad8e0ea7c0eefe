// Which engine serves a chat request: the shared one, or the engine of the
// session the request names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_state.h"

namespace tolvark::proxy {

// The shared engine when `session_id` is absent; otherwise the session's
// engine, built on the session's first request from a copy of the current
// configuration (a later configuration change does not reach it) and kept
// while it is among the most recently used (see SessionEngines). The session
// map is held while a new engine is built.
std::shared_ptr<LockedEngine> session_engine(const AppState& state, const std::optional<std::string>& session_id);

}  // namespace tolvark::proxy
