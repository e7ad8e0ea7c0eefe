#include "routes.h"

#include "handlers/chat.h"
#include "handlers/models.h"

namespace tolvark::proxy {

std::vector<http::Route> proxy_routes(const std::shared_ptr<AppState>& state) {
  // One entry per route: {method, path, body kind, handler}; a handler takes
  // the request and `state`.
  return {
      {"POST", "/v1/chat/completions", http::BodyKind::kJson,
       [state](http::Request r) { return handle_chat_completions(state, std::move(r)); }},
      {"POST", "/v1/messages", http::BodyKind::kJson,
       [state](http::Request r) { return handle_messages(state, std::move(r)); }},
      {"GET", "/v1/models", http::BodyKind::kNone,
       [state](http::Request r) { return handle_models(state, std::move(r)); }},
  };
}

}  // namespace tolvark::proxy
