#include "routes.h"

namespace tolvark::proxy {

std::vector<http::Route> proxy_routes(const std::shared_ptr<AppState>& state) {
  (void)state;
  // One entry per route: {method, path, body kind, handler}; a handler takes
  // the request and `state`, for example
  //   {"GET", "/health", http::BodyKind::kNone,
  //    [state](http::Request r) { return handle_health(*state, std::move(r)); }},
  return {};
}

}  // namespace tolvark::proxy
