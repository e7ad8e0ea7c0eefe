#include "options.h"

namespace tolvark::proxy {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ProxyOptions parse_proxy_args(const std::vector<std::string>& args) {
  ProxyOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "--port") {
      if (!has_value) continue;
      options.http_port = parse_port(args[++i]).value_or(kDefaultHttpPort);
    } else if (arg == "--connect-port") {
      if (!has_value) continue;
      options.connect_port = parse_port(args[++i]).value_or(kDefaultConnectPort);
    } else if (arg == "--no-connect") {
      options.connect_port = 0;
    } else if (arg == "--config") {
      if (!has_value) continue;
      options.config_path = args[++i];
    } else if (arg == "--shadow") {
      options.shadow = true;
    } else if (arg == "--api-key") {
      if (!has_value) continue;
      options.api_key = args[++i];
    } else if (arg == "--upstream-url") {
      if (!has_value) continue;
      options.upstream_url = args[++i];
    } else if (arg == "--supervised") {
      options.supervised = true;
    }
  }
  return options;
}

void apply_api_key_env(ProxyOptions& options, const char* env_value) {
  if (!options.api_key && env_value != nullptr && *env_value != '\0') options.api_key = env_value;
}

}  // namespace tolvark::proxy
