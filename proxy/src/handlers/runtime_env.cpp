#include "handlers/runtime_env.h"

#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "log_targets.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWrongShape = "Failed to deserialize the JSON body into the target type: {}";
constexpr std::string_view kUpdated = "Configuration updated. Changes apply to new requests.";

// The settings with `update`'s upstream fields put in.
UpstreamSettings updated_settings(UpstreamSettings settings, const RuntimeEnvUpdate& update) {
  if (update.openai_base_url) settings.openai_base_url = *update.openai_base_url;
  if (update.anthropic_base_url) settings.anthropic_base_url = *update.anthropic_base_url;
  if (update.api_key) settings.api_key = *update.api_key;
  if (update.force_sse) settings.force_sse = *update.force_sse;
  return settings;
}

}  // namespace

asio::awaitable<void> apply_runtime_env(std::shared_ptr<AppState> state, RuntimeEnvUpdate update) {
  // One step from the current settings to the new ones, so that no field of
  // an update running at the same time is lost.
  state->upstream->update([&update](const UpstreamSettings& current) { return updated_settings(current, update); });
  if (update.max_repeats) {
    auto changed = std::make_shared<TolvarkConfig>(clone_config(*state->config->load()));
    changed->loop_detection.max_repeats = *update.max_repeats;
    auto fresh = std::make_unique<pipeline::Pipeline>(clone_config(*changed));
    // The configuration and the shared engine change together, under the
    // engine's lock: no request or admin reading sees one without the other.
    auto engine = co_await state->pipeline->lock();
    state->config->store(std::move(changed));
    // The old engine goes once the lock is given back.
    std::swap(*engine, fresh);
    engine.unlock();
  }
  log::info(log_targets::kProxy, "Runtime config update applied: {}", describe_runtime_env_update(update));
}

asio::awaitable<http::Response> handle_runtime_env(std::shared_ptr<AppState> state, http::Request request) {
  auto update = read_runtime_env_update(request.json, request.body);
  if (!update.ok()) co_return http::text_response(422, fmt::format(kWrongShape, update.error()));
  co_await apply_runtime_env(std::move(state), std::move(update.value()));
  boost::json::object reply{{"message", kUpdated}, {"status", "ok"}};
  co_return http::json_response(200, reply);
}

}  // namespace tolvark::proxy
