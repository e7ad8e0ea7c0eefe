/*
 * Turns command-line arguments into ProxyOptions in one pass; unknown arguments are ignored and a
 * repeated option keeps its last value. The API key from the environment counts only when no
 * --api-key was given.
 */
#include "options.h"

#include "base/text/decimal.h"

namespace tolvark::proxy {

ProxyOptions parse_proxy_args(const std::vector<std::string>& args) {
  ProxyOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "--port") {
      // A valued option given as the last argument is skipped, and its default stays.
      if (!has_value) continue;
      // An unparsable port does not fail: "--port abc" gives kDefaultHttpPort.
      options.http_port = text::parse_port(args[++i]).value_or(kDefaultHttpPort);
    } else if (arg == "--connect-port") {
      if (!has_value) continue;
      options.connect_port = text::parse_port(args[++i]).value_or(kDefaultConnectPort);
    } else if (arg == "--no-connect") {
      // Whichever of --no-connect and --connect-port comes last decides the connect port.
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
  // An empty environment value counts as unset.
  if (!options.api_key && env_value != nullptr && *env_value != '\0') options.api_key = env_value;
}

}  // namespace tolvark::proxy
