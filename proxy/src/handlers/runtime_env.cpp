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

}  // namespace

asio::awaitable<void> apply_runtime_env(std::shared_ptr<AppState> state, RuntimeEnvUpdate update) {
  {
    auto upstream = co_await state->upstream->write();
    if (update.openai_base_url) upstream->openai_base_url = *update.openai_base_url;
    if (update.anthropic_base_url) upstream->anthropic_base_url = *update.anthropic_base_url;
    if (update.api_key) upstream->api_key = *update.api_key;
    if (update.force_sse) upstream->force_sse = *update.force_sse;
  }
  if (update.max_repeats) {
    auto current = co_await state->config->read();
    TolvarkConfig changed = clone_config(*current);
    current.unlock();
    changed.loop_detection.max_repeats = *update.max_repeats;

    auto config = co_await state->config->write();
    *config = std::move(changed);
    auto fresh = std::make_unique<pipeline::Pipeline>(clone_config(*config));
    auto engine = co_await state->pipeline->lock();
    // The old engine goes once the locks are given back.
    std::swap(*engine, fresh);
    engine.unlock();
    config.unlock();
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
