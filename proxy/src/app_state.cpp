/*
 * Builds the start-up upstream settings: a given URL replaces both provider base URLs; without
 * one, both keep their defaults.
 */
#include "app_state.h"

namespace tolvark::proxy {

UpstreamSettings initial_upstream_settings(const std::optional<std::string>& api_key,
                                           const std::optional<std::string>& upstream_url, bool shadow) {
  UpstreamSettings settings;
  settings.api_key = api_key;
  settings.shadow = shadow;
  if (upstream_url) {
    settings.openai_base_url = *upstream_url;
    settings.anthropic_base_url = *upstream_url;
  }
  return settings;
}

}  // namespace tolvark::proxy
