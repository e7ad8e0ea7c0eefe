// `run -- <command> [args...]`: runs any command with its environment pointed
// at the proxy, reusing a proxy that already listens on the port or starting
// one for the duration of the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/system/process.h"
#include "cli_error.h"
#include "command_line.h"
#include "system/ctrl_c.h"

namespace tolvark::cli {

// The variables added to the command's inherited environment: the three base
// URLs on `port`, the two proxy variables on `connect_port`, and NO_PROXY.
std::vector<system::EnvChange> proxy_environment(std::uint16_t port, std::uint16_t connect_port);

// Nullopt when something already listens on the port (it is reused, whatever
// it is); else a proxy child started and answering /health within 30 s. When
// the child does not answer in time it is left running and the error returned.
// Before it starts a child it watches SIGTERM and SIGHUP with `stopped`
// (watch_termination).
CliResult<std::optional<system::ChildProcess>> ensure_proxy_running(std::uint16_t port, std::uint16_t connect_port,
                                                                    const std::string& config,
                                                                    const InterruptFlag& stopped);

// The whole command. A proxy it started is interrupted and waited for once
// the command has ended; when the command cannot be started or waited for,
// that proxy is left running. While it owns a proxy child, SIGTERM or SIGHUP
// kills the command, stops the proxy and ends with "Interrupted by user.".
// Errors: the start or wait failure, "Command exited with code N", or
// "Command was ended by signal N".
CliStatus run_command(const RunCommand& command);

}  // namespace tolvark::cli
