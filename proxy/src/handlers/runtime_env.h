// POST /admin/runtime-env: changes the upstream settings and the repeat limit
// of a running proxy without a restart.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.h"
#include "handlers/runtime_env_update.h"
#include "http/message.h"

namespace tolvark::proxy {

// Applies `update` to the running proxy, in this order: the upstream
// settings it carries replace those of the current settings snapshot, in a new
// snapshot (the shadow flag is never touched); then, when it carries a repeat
// limit, the configuration is copied and given that limit, a new engine is
// built from the copy (empty history, healing memory, store and counters;
// session engines are left as they are), and under the shared engine's lock
// the copy becomes the configuration snapshot and the new engine replaces the
// shared one. Ends with an info log line that shows the update without the
// key. Cannot fail.
boost::asio::awaitable<void> apply_runtime_env(std::shared_ptr<AppState> state, RuntimeEnvUpdate update);

// The handler: reads the JSON body as a RuntimeEnvUpdate (422 with
// "Failed to deserialize the JSON body into the target type: " and the
// reason when it has the wrong shape, and nothing changes), applies it and
// answers 200 with {"message", "status"}. The content-type, size and syntax
// checks of a JSON body come before it (415, 413, 400).
boost::asio::awaitable<http::Response> handle_runtime_env(std::shared_ptr<AppState> state, http::Request request);

}  // namespace tolvark::proxy
