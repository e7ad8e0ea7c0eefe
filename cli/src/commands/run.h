// `run -- <command> [args...]`: runs any command with its environment pointed
// at the proxy, reusing a proxy that already listens on the port or starting
// one for the duration of the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/system/process.h"
#include "cli_error.h"
#include "command_line.h"
#include "system/ctrl_c.h"

namespace tolvark::cli {

// The entries of the NO_PROXY value `upper` and the no_proxy value `lower`
// (either may be null), each once in the order given, with "localhost" and
// "127.0.0.1" added when missing, joined by commas.
std::string no_proxy_with_loopback(const char* upper, const char* lower);

// The variables added to the command's inherited environment: the three base
// URLs on `port`, the proxy variables in both cases (HTTPS_PROXY, HTTP_PROXY,
// https_proxy, http_proxy) on `tunnel_port` (none when it is nullopt: the
// inherited ones, if any, stay), and NO_PROXY and no_proxy: the user's own
// entries of both with loopback added (no_proxy_with_loopback).
std::vector<system::EnvChange> proxy_environment(std::uint16_t port, std::optional<std::uint16_t> tunnel_port);

// The proxy a command of `run` goes through.
struct RunProxy {
  std::optional<system::ChildProcess> child;  // none when an existing proxy is reused
  std::optional<std::uint16_t> tunnel_port;   // the CONNECT port that proxy holds, if any
};

// Reuses the proxy on the port only when the port's listener is held by a
// tolvark-proxy of this user (port_use); anything else listening there, or on
// `connect_port`, is an error that names it (and nothing is started). When
// nothing listens, starts a proxy child and waits up to `ready_limit` for it
// (wait_for_own_proxy_ready); when it is not ready, the child is stopped and,
// when a proxy of ours took the port meanwhile (a daemon that `init`
// started), that one is reused, else the error returned. The tunnel
// port is the one that proxy itself listens on (tunnel_port_of, `connect_port`
// preferred); when it holds none, that is said and the port is nullopt.
CliResult<RunProxy> ensure_proxy_running(std::uint16_t port, std::uint16_t connect_port, const std::string& config,
                                         std::chrono::milliseconds ready_limit);

// The whole command. SIGTERM and SIGHUP are watched from the start; Ctrl+C is
// ignored while the command runs (the terminal gives it to the command). A
// proxy it started is stopped once the command has ended, however it ended,
// and on every error after the proxy started. SIGTERM or SIGHUP while the
// command runs is passed on to it (SIGTERM after 3 s more, SIGKILL after 2 s
// more), then the proxy is stopped and the result is "Interrupted by user.".
// Errors: the start or wait failure, "Command exited with code N", or
// "Command was ended by signal N".
CliStatus run_command(const RunCommand& command);

}  // namespace tolvark::cli
