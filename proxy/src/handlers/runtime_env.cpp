#include "handlers/runtime_env.h"

#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "log_targets.h"
#include "pipeline/pipeline.h"

namespace tolvark::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWrongShape = "Failed to deserialize the JSON body into the target type: {}";
constexpr std::string_view kUpdated = "Configuration updated. Changes apply to new requests.";

// Puts `update`'s upstream fields into the settings, unless another update
// replaced them meanwhile: then into that update's settings, so no field of
// either is lost.
void apply_upstream_update(Snapshot<UpstreamSettings>& settings, const RuntimeEnvUpdate& update) {
  std::shared_ptr<const UpstreamSettings> current = settings.load();
  std::shared_ptr<const UpstreamSettings> next;
  do {
    auto changed = std::make_shared<UpstreamSettings>(*current);
    if (update.openai_base_url) changed->openai_base_url = *update.openai_base_url;
    if (update.anthropic_base_url) changed->anthropic_base_url = *update.anthropic_base_url;
    if (update.api_key) changed->api_key = *update.api_key;
    if (update.force_sse) changed->force_sse = *update.force_sse;
    next = std::move(changed);
  } while (!settings.compare_exchange_weak(current, next));
}

}  // namespace

asio::awaitable<void> apply_runtime_env(std::shared_ptr<AppState> state, RuntimeEnvUpdate update) {
  apply_upstream_update(*state->upstream, update);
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
  if (!update.ok()) co_return http::text_response(422, fmt::format(fmt::runtime(kWrongShape), update.error()));
  co_await apply_runtime_env(std::move(state), std::move(update.value()));
  boost::json::object reply{{"message", kUpdated}, {"status", "ok"}};
  co_return http::json_response(200, reply);
}

}  // namespace tolvark::proxy
