/*
 * Picks a request's engine: the shared pipeline when no session id is given, otherwise one found
 * or built while the session map's lock is held.
 */
#include "chat/session_engines.h"

namespace tolvark::proxy {

std::shared_ptr<LockedEngine> session_engine(const AppState& state, const std::optional<std::string>& session_id) {
  if (!session_id) return state.pipeline;
  return state.sessions->find_or_insert(*session_id, [&state] {
    std::shared_ptr<const TolvarkConfig> config = state.config->load();
    return std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(clone_config(*config)));
  });
}

}  // namespace tolvark::proxy
