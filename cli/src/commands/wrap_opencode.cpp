/*
 * Wires one coding agent to a local proxy for the length of one run. It fetches the upstream's
 * model map, writes a provider entry for the proxy into the agent's configuration, starts a proxy
 * child and waits until it is ready, then launches the agent with environment variables aimed at
 * that port. Each failure after the entry is written, and the agent's own end, runs
 * unwrap_opencode and hands its result with the outcome to end_wrap_with_undo. The ProxyGuard
 * stays alive until the function returns, so the proxy is stopped only after the agent has ended.
 */
#include "commands/wrap_opencode.h"

#include <chrono>

#include "agents/opencode_entry.h"
#include "agents/proxy_urls.h"
#include "base/system/error_text.h"
#include "commands/unwrap.h"
#include "commands/wrap.h"
#include "console.h"
#include "proxy_control.h"
#include "system/http_get.h"

namespace tolvark::cli {
namespace {

// The time limit given to the HTTP client for the model-list request; a failure of any kind falls
// back to default_model_map.
constexpr std::chrono::seconds kModelListLimit{3};
constexpr std::string_view kOpenCodeSite = "https://opencode.ai";

}  // namespace

boost::json::object fetch_model_map(const std::optional<std::string>& upstream_url,
                                    const std::optional<std::string>& api_key) {
  if (!upstream_url) return default_model_map();
  auto client = HttpClient::create(kModelListLimit, ProxyUse::FromEnvironment);
  if (!client) return default_model_map();
  std::string url = models_url(*upstream_url);
  // The key goes as bearer authorisation only when one was given; without one the request carries
  // no credentials.
  auto reply = api_key ? client->get_with_bearer(url, *api_key) : client->get(url);
  if (!reply) return default_model_map();
  auto models = model_map_from_reply(reply->body);
  // A reply that parses to no map still falls back, so the provider entry gets a model map on
  // every path.
  return models ? std::move(*models) : default_model_map();
}

CliStatus wrap_opencode(const WrapOptions& options, const std::string& proxy) {
  std::uint16_t port = options.port;
  say("  Wrapping OpenCode via Tolvark proxy on port {}...\n", port);
  // The model list is fetched straight from upstream_url before any proxy runs, so this step never
  // depends on the proxy.
  auto entry = opencode_provider_entry(port, fetch_model_map(options.upstream_url, options.api_key));
  auto config = write_opencode_provider(entry);
  // This return comes before any unwrap, unlike the later failures.
  if (!config) return std::move(config).failure();
  say("  OpenCode config: injected Tolvark provider into {}\n", *config);

  // Held until the end, in every outcome: releasing it stops the proxy.
  auto guard = start_proxy_at_and_wait(proxy, port, options.config, options.upstream_url, options.api_key);
  if (!guard) {
    // OpenCode must not be left pointing at a dead port.
    return end_wrap_with_undo(unwrap_opencode(), "opencode", std::move(guard).failure());
  }
  auto program = find_agent_executable(
      "opencode", fmt::format("Install: npm install -g @opencode-ai/opencode\n  or visit: {}", kOpenCodeSite));
  if (!program) return end_wrap_with_undo(unwrap_opencode(), "opencode", std::move(program).failure());
  say("  Wrapping OpenCode via 127.0.0.1:{}\n", port);
  say("  Setting OPENCODE_CONFIG_CONTENT with Tolvark provider\n");
  say("  Launching {}...\n\n", *program);
  auto child = launch_agent(*program, options.agent_args,
                            {{"OPENCODE_CONFIG_CONTENT", opencode_inline_config(port)},
                             {"ANTHROPIC_BASE_URL", anthropic_base_url(port)},
                             {"OPENAI_BASE_URL", openai_base_url(port)}});
  if (!child) {
    return end_wrap_with_undo(
        unwrap_opencode(), "opencode",
        error_with_cause(
            fmt::format("Failed to launch OpenCode from: {}.\nMake sure it's installed and available in PATH.\nSee: {}",
                        *program, kOpenCodeSite),
            system::numbered_error_text(child.failure())));
  }
  // guard->interrupted() lets the wait see Ctrl+C, SIGTERM or SIGHUP received by the front end
  // while the agent runs.
  CliStatus waited = wait_agent_child(*child, "OpenCode", guard->interrupted());
  // The guard is still alive here, so the proxy keeps running while the configuration is put back;
  // it is stopped when the guard is destroyed on return.
  return end_wrap_with_undo(unwrap_opencode(), "opencode", std::move(waited));
}

}  // namespace tolvark::cli
