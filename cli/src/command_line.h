// The parsed command line of `tolvark`: one record per command, and the parser
// that builds it from the process arguments. Parsing is pure: it reads nothing
// but the arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tolvark::cli {

inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::string_view kDefaultConfig = "tolvark.yaml";

// What `wrap` needs to start a proxy and launch an agent through it.
struct WrapOptions {
  std::string agent;
  std::uint16_t port = kDefaultPort;
  std::string config{kDefaultConfig};
  std::optional<std::string> upstream_url;
  std::optional<std::string> api_key;
  std::vector<std::string> agent_args;
};

struct WrapCommand {
  WrapOptions options;
};

struct UnwrapCommand {
  std::string agent;
  std::uint16_t port = kDefaultPort;
};

struct DoctorCommand {
  std::uint16_t port = kDefaultPort;
  bool json_output = false;
};

struct ProxyCommand {
  std::uint16_t port = kDefaultPort;
  std::string config{kDefaultConfig};
};

// `init` and `start`. `connect_port` is the value of --connect-port when it was
// given, else `port` + 1 kept in 16 bits (so 65535 gives 0).
struct InitCommand {
  std::uint16_t port = kDefaultPort;
  std::uint16_t connect_port = kDefaultPort + 1;
  std::string config{kDefaultConfig};
  bool no_daemon = false;
  std::optional<std::string> upstream_url;
  std::optional<std::string> api_key;
};

// `stop`, `deinit`, `kill`, and `init` with --stop or --kill.
struct StopCommand {
  std::uint16_t port = kDefaultPort;
};

struct StatusCommand {
  std::uint16_t port = kDefaultPort;
};

// `report`, `compression-report` and `savings`.
struct ReportCommand {
  std::uint16_t port = kDefaultPort;
};

// `run`; `connect_port` as for InitCommand.
struct RunCommand {
  std::uint16_t port = kDefaultPort;
  std::uint16_t connect_port = kDefaultPort + 1;
  std::string config{kDefaultConfig};
  std::string program;
  std::vector<std::string> program_args;
};

using CliCommand = std::variant<WrapCommand, UnwrapCommand, DoctorCommand, ProxyCommand, InitCommand, StopCommand,
                                StatusCommand, ReportCommand, RunCommand>;

// Parses the process arguments, program name first (at least two arguments:
// the caller shows the usage text when there is no command word). The error
// is the exact message the user sees after "Error: ".
Result<CliCommand> parse_command_line(const std::vector<std::string>& args);

}  // namespace tolvark::cli
