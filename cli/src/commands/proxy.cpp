/*
 * Runs the proxy in the foreground: it finds the executable, refuses when the port is taken,
 * starts it with only a port and a config, and turns an interruption or a non-zero exit into the
 * command's error.
 */
#include "commands/proxy.h"

#include <fmt/format.h>

#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

system::ChildOptions foreground_proxy_options(const std::string& program, const ProxyCommand& command) {
  system::ChildOptions launch;
  launch.program = program;
  launch.args = {"--port", std::to_string(command.port), "--config", command.config};
  return launch;
}

}  // namespace

CliStatus run_proxy_command(const ProxyCommand& command) {
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  if (auto taken = ports_taken(command.port, 0)) return CliError{*taken, {}};
  say("  Starting Tolvark proxy on port {}...\n", command.port);
  auto ended = run_foreground_proxy(foreground_proxy_options(*program, command));
  if (!ended) return std::move(ended).failure();
  // The interruption is checked before the exit code, so a user's stop reports kInterruptedByUser
  // and not a code.
  if (ended->interrupted) return CliError{std::string(kInterruptedByUser), {}};
  const system::ExitStatus& status = ended->status;
  // An exit that carries no code also ends in Done.
  if (status.code && *status.code != 0) return CliError{fmt::format("Proxy exited with code {}", *status.code), {}};
  return Done{};
}

}  // namespace tolvark::cli
