// The command line of tolvark-proxy: its flags and the record they give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvark::proxy {

inline constexpr std::uint16_t kDefaultHttpPort = 8080;
inline constexpr std::uint16_t kDefaultConnectPort = 8081;
inline constexpr std::string_view kDefaultConfigPath = "tolvark.yaml";
// Carries the upstream key into the program (and from a supervisor to its
// child) without putting it on a command line that every local user can read.
inline constexpr std::string_view kApiKeyEnvVar = "TOLVARK_API_KEY";

// What the flags ask for. A plain value; copy freely.
struct ProxyOptions {
  std::string config_path{kDefaultConfigPath};
  std::optional<std::string> api_key;
  std::optional<std::string> upstream_url;
  std::uint16_t http_port = kDefaultHttpPort;
  // 0 means no CONNECT listener.
  std::uint16_t connect_port = kDefaultConnectPort;
  bool shadow = false;
  bool supervised = false;
};

// Reads the arguments that follow the program name, left to right. Flags are
// compared exactly; a value flag takes the next argument whatever it is, and
// is ignored when it is the last one; anything else is skipped silently; the
// last occurrence of a flag wins. A port that is not decimal digits (with an
// optional leading "+") from 0 to 65535 gives that flag's default. Never fails.
ProxyOptions parse_proxy_args(const std::vector<std::string>& args);

// Takes the key from `env_value` (the value of TOLVARK_API_KEY, null when
// unset) when no --api-key was given and the value is not empty.
void apply_api_key_env(ProxyOptions& options, const char* env_value);

}  // namespace tolvark::proxy
