// The proxy's HTTP route table.
#pragma once

#include <memory>
#include <vector>

#include "app_state.h"
#include "http/router.h"

namespace tolvark::proxy {

// Every route of the proxy, each handler holding `state`.
std::vector<http::Route> proxy_routes(const std::shared_ptr<AppState>& state);

}  // namespace tolvark::proxy
