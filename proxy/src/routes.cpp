/*
 * Builds the proxy's route table. Each entry pairs a method, a path and the body kind the server
 * should read with a handler lambda. Each lambda holds its own copy of the shared AppState
 * pointer, so the state lives at least as long as the router built from this table.
 */
#include "routes.h"

#include <utility>

#include "handlers/admin.h"
#include "handlers/chat.h"
#include "handlers/events.h"
#include "handlers/models.h"
#include "handlers/runtime_env.h"

namespace tolvark::proxy {

// The two chat POST routes and runtime-env expect JSON bodies. The GET routes take no body, and
// apart from models they ignore the request entirely, building their answer from the state alone.
std::vector<http::Route> proxy_routes(const std::shared_ptr<AppState>& state) {
  using http::BodyKind;
  using http::Request;
  // One entry per route: {method, path, body kind, handler}; a handler takes
  // the request and `state`.
  return {
      {"POST", "/v1/chat/completions", BodyKind::kJson,
       [state](Request r) { return handle_chat_completions(state, std::move(r)); }},
      {"POST", "/v1/messages", BodyKind::kJson, [state](Request r) { return handle_messages(state, std::move(r)); }},
      {"GET", "/v1/models", BodyKind::kNone, [state](Request r) { return handle_models(state, std::move(r)); }},
      {"GET", "/health", BodyKind::kNone, [state](Request) { return handle_health(state); }},
      {"GET", "/admin/stats", BodyKind::kNone, [state](Request) { return handle_stats(state); }},
      {"GET", "/admin/events", BodyKind::kNone, [state](Request) { return handle_events(state); }},
      {"GET", "/admin/events/stream", BodyKind::kNone, [state](Request) { return handle_events_stream(state); }},
      {"POST", "/admin/runtime-env", BodyKind::kJson,
       [state](Request r) { return handle_runtime_env(state, std::move(r)); }},
      {"GET", "/admin/attribution", BodyKind::kNone, [state](Request) { return handle_attribution(state); }},
      {"GET", "/admin/learning", BodyKind::kNone, [state](Request) { return handle_learning(state); }},
      {"GET", "/admin/instincts", BodyKind::kNone, [state](Request) { return handle_instincts(state); }},
  };
}

}  // namespace tolvark::proxy
