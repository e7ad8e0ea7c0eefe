#include "commands/run.h"

#include <signal.h>

#include <chrono>

#include <fmt/format.h>

#include "base/system/error_text.h"
#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

constexpr std::chrono::milliseconds kCommandPollPeriod{100};

// Interrupts a proxy child that `run` started and waits for it to end.
void stop_proxy_child(std::optional<system::ChildProcess>& proxy) {
  if (!proxy) return;
  interrupt_process(proxy->id(), true);
  proxy->wait();
}

}  // namespace

std::vector<system::EnvChange> proxy_environment(std::uint16_t port, std::uint16_t connect_port) {
  std::string anthropic_base = fmt::format("http://127.0.0.1:{}", port);
  std::string openai_base = fmt::format("http://127.0.0.1:{}/v1", port);
  std::string connect_address = fmt::format("http://127.0.0.1:{}", connect_port);
  return {{"ANTHROPIC_BASE_URL", anthropic_base}, {"OPENAI_BASE_URL", openai_base},
          {"OPENAI_API_BASE", openai_base},       {"HTTPS_PROXY", connect_address},
          {"HTTP_PROXY", connect_address},        {"NO_PROXY", "localhost,127.0.0.1"}};
}

CliResult<std::optional<system::ChildProcess>> ensure_proxy_running(std::uint16_t port, std::uint16_t connect_port,
                                                                    const std::string& config,
                                                                    const InterruptFlag& stopped) {
  if (probe_port(port)) {
    say("  Using existing proxy on port {}\n", port);
    return std::optional<system::ChildProcess>();
  }
  say("  Starting Tolvark proxy on port {}...\n", port);
  watch_termination(stopped);
  auto child = spawn_proxy(port, connect_port, config, std::nullopt, std::nullopt);
  if (!child) return std::move(child).failure();
  auto ready = wait_for_proxy_ready(port, kRunReadyLimitSeconds);
  if (!ready) return std::move(ready).failure();  // the child is let go, still running
  return std::optional<system::ChildProcess>(std::move(child).value());
}

CliStatus run_command(const RunCommand& command) {
  InterruptFlag stopped = make_interrupt_flag();
  auto proxy = ensure_proxy_running(command.port, command.connect_port, command.config, stopped);
  if (!proxy) return std::move(proxy).failure();
  if (stopped->load()) {
    stop_proxy_child(*proxy);
    return CliError{std::string(kInterruptedByUser), {}};
  }

  std::string words = command.program;
  for (const auto& arg : command.program_args) words += " " + arg;
  if (command.program_args.empty()) words += " ";
  say("  Running: {}\n\n", words);

  system::ChildOptions launch;
  launch.program = command.program;
  launch.args = command.program_args;
  launch.search_path = true;
  launch.env_changes = proxy_environment(command.port, command.connect_port);
  auto child = system::spawn_child(launch);
  if (!child)
    return error_with_cause(fmt::format("Failed to run command: {}", command.program),
                            system::numbered_error_text(child.failure()));
  auto ended = system::wait_unless_stopped(*child, *stopped, kCommandPollPeriod);
  if (!ended) return error_with_cause("Failed to wait for command", system::numbered_error_text(ended.failure()));
  if (!*ended) {  // SIGTERM or SIGHUP while the command ran
    system::send_signal(child->id(), SIGKILL);
    child->wait();
    stop_proxy_child(*proxy);
    return CliError{std::string(kInterruptedByUser), {}};
  }

  if (*proxy) {
    say("\n  Command finished. Stopping proxy...\n");
    stop_proxy_child(*proxy);
  }
  const system::ExitStatus& status = **ended;
  if (status.code && *status.code != 0) return CliError{fmt::format("Command exited with code {}", *status.code), {}};
  if (status.signal) return CliError{fmt::format("Command was ended by signal {}", *status.signal), {}};
  return Done{};
}

}  // namespace tolvark::cli
