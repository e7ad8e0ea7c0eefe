#include "commands/proxy.h"

#include <fmt/format.h>

#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

ChildSpec foreground_proxy_spec(const std::string& program, const ProxyCommand& command) {
  ChildSpec launch;
  launch.program = program;
  launch.args = {"--port", std::to_string(command.port), "--config", command.config};
  return launch;
}

}  // namespace

CliStatus run_proxy_command(const ProxyCommand& command) {
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  say("  Starting Tolvark proxy on port {}...\n", command.port);
  auto child = spawn_child(foreground_proxy_spec(*program, command));
  if (!child) return CliError{child.error(), {}};
  auto ended = child->wait();
  if (!ended) return CliError{ended.error(), {}};
  if (ended->code && *ended->code != 0) return CliError{fmt::format("Proxy exited with code {}", *ended->code), {}};
  return Done{};
}

}  // namespace tolvark::cli
