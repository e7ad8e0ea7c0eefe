#include "chat/session_engines.h"

#include <utility>

namespace tolvark::proxy {

boost::asio::awaitable<std::shared_ptr<LockedEngine>> session_engine(std::shared_ptr<AppState> state,
                                                                     std::optional<std::string> session_id) {
  if (!session_id) co_return state->pipeline;
  auto sessions = co_await state->sessions->lock();
  if (auto found = sessions->find(*session_id)) co_return found;
  TolvarkConfig config;
  {
    auto current = co_await state->config->read();
    config = clone_config(*current);
  }
  auto engine = std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(std::move(config)));
  sessions->insert(std::move(*session_id), engine);
  co_return engine;
}

}  // namespace tolvark::proxy
