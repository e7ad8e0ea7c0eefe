#include "commands/proxy.h"

#include <chrono>

#include <fmt/format.h>

#include "base/system/error_text.h"
#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

constexpr std::chrono::milliseconds kProxyPollPeriod{100};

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
  say("  Starting Tolvark proxy on port {}...\n", command.port);
  InterruptFlag stopped = make_interrupt_flag();
  watch_termination(stopped);
  auto child = system::spawn_child(foreground_proxy_options(*program, command));
  if (!child) return CliError{system::numbered_error_text(child.failure()), {}};
  auto ended = system::wait_unless_stopped(*child, *stopped, kProxyPollPeriod);
  if (!ended) return CliError{system::numbered_error_text(ended.failure()), {}};
  if (!*ended) {  // SIGTERM or SIGHUP: the proxy gets its own way to stop
    interrupt_process(child->id(), true);
    child->wait();
    return CliError{std::string(kInterruptedByUser), {}};
  }
  const system::ExitStatus& status = **ended;
  if (status.code && *status.code != 0) return CliError{fmt::format("Proxy exited with code {}", *status.code), {}};
  return Done{};
}

}  // namespace tolvark::cli
