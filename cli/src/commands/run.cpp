/*
 * Runs a user command with its environment pointed at a proxy. run_command first watches for
 * termination signals. It then calls ensure_proxy_running, which either reuses our proxy already
 * on the port (no child) or spawns and waits for one (child kept in RunProxy). After that it
 * launches the command with proxy_environment's variables and waits while polling the interrupt
 * flag. stop_if_started stops the proxy only when RunProxy holds a child, so a reused proxy is
 * never touched.
 */
#include "commands/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/system/error_text.h"
#include "base/text/unicode.h"
#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

// How often wait_unless_stopped checks the interrupt flag while the command runs.
constexpr std::chrono::milliseconds kCommandPollPeriod{100};

void stop_if_started(std::optional<system::ChildProcess>& proxy) {
  if (proxy) stop_proxy_child(*proxy);
}

}  // namespace

std::string no_proxy_with_loopback(const char* upper, const char* lower) {
  std::vector<std::string> entries;
  auto add = [&entries](std::string_view entry) {
    entry = text::trim(entry);
    // Empty pieces, as from ",," or a trailing comma, are dropped. Duplicates are compared after
    // trimming.
    if (entry.empty() || std::find(entries.begin(), entries.end(), entry) != entries.end()) return;
    entries.emplace_back(entry);
  };
  for (const char* value : {upper, lower}) {
    std::string_view rest = value ? value : "";
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      add(rest.substr(0, comma));
      // On the last piece, find gives npos, substr has already taken the rest, and the loop ends.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  add("localhost");
  add("127.0.0.1");
  std::string joined;
  // Commas go only between entries, never first or last.
  for (const auto& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
  return joined;
}

std::vector<system::EnvChange> proxy_environment(std::uint16_t port, std::optional<std::uint16_t> tunnel_port) {
  std::string anthropic_base = fmt::format("http://127.0.0.1:{}", port);
  std::string openai_base = fmt::format("http://127.0.0.1:{}/v1", port);
  std::vector<system::EnvChange> env{
      {"ANTHROPIC_BASE_URL", anthropic_base}, {"OPENAI_BASE_URL", openai_base}, {"OPENAI_API_BASE", openai_base}};
  if (tunnel_port) {
    // Both cases: curl and many tools read only the lower-case ones, and
    // prefer them when both are set.
    std::string connect_address = fmt::format("http://127.0.0.1:{}", *tunnel_port);
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
      env.emplace_back(name, connect_address);
    }
  }
  // Taken from this process's own environment, so the user's exclusions carry over into the
  // command's.
  std::string no_proxy = no_proxy_with_loopback(std::getenv("NO_PROXY"), std::getenv("no_proxy"));
  env.emplace_back("NO_PROXY", no_proxy);
  env.emplace_back("no_proxy", no_proxy);
  return env;
}

CliResult<RunProxy> ensure_proxy_running(std::uint16_t port, std::uint16_t connect_port, const std::string& config,
                                         std::chrono::milliseconds ready_limit) {
  auto reuse = [&](const PortUse& use) {
    say("  Using existing proxy on port {}\n", port);
    // A reused proxy has no child. Its tunnel port is looked up through the listener's process
    // identifier.
    return RunProxy{std::nullopt, own_tunnel_port(use.proxy_pid, port, connect_port)};
  };
  PortUse use = port_use(port);
  if (use.ours()) return reuse(use);
  // An unidentifiable holder is refused rather than assumed to be ours.
  if (use.kind == PortUse::Kind::kUnknown) {
    return CliError{fmt::format("Port {} is in use and who holds it cannot be told ({}); the command is not run", port,
                                use.description),
                    {}};
  }
  if (use.kind == PortUse::Kind::kOther) {
    return CliError{capitalized(use.description) + "; the command is not run", {}};
  }
  // The CONNECT port is checked before spawning, so a busy tunnel port fails early and names its
  // holder.
  if (auto taken = ports_taken(0, connect_port)) return CliError{*taken + "; the command is not run", {}};
  note_missing_config(config);
  say("  Starting Tolvark proxy on port {}...\n", port);
  auto child = spawn_proxy(port, connect_port, config, std::nullopt, std::nullopt);
  if (!child) return std::move(child).failure();
  // A child that never becomes ready is stopped before the port is checked again. That way a
  // different proxy of ours found there is the one reused.
  auto ready = wait_for_own_proxy_ready(*child, port, ready_limit);
  if (!ready) {
    stop_proxy_child(*child);
    // A daemon that `init` started meanwhile took the port: it serves as well.
    if (PortUse now = port_use(port); now.ours()) return reuse(now);
    return std::move(ready).failure();
  }
  say("  Proxy ready on http://127.0.0.1:{}\n", port);
  // The tunnel is looked up on the child just started, by its process identifier.
  std::optional<std::uint16_t> tunnel = own_tunnel_port(child->id(), port, connect_port, kTunnelLooks);
  return RunProxy{std::move(child).value(), tunnel};
}

CliStatus run_command(const RunCommand& command) {
  // From the start, so that a reused proxy's command is not left behind either.
  InterruptFlag stopped = make_interrupt_flag();
  watch_termination(stopped);
  auto proxy = ensure_proxy_running(command.port, command.connect_port, command.config,
                                    std::chrono::seconds(kRunReadyLimitSeconds));
  if (!proxy) return std::move(proxy).failure();
  // A SIGTERM or SIGHUP during startup ends the command before anything is launched, and a proxy
  // started for it is stopped.
  if (stopped->load()) {
    stop_if_started(proxy->child);
    return CliError{std::string(kInterruptedByUser), {}};
  }

  std::string words = command.program;
  for (const auto& arg : command.program_args) words += " " + arg;
  if (command.program_args.empty()) words += " ";
  say("  Running: {}\n\n", words);

  // As a shell does while a command runs: the terminal's Ctrl+C is the
  // command's to act on, and the proxy is stopped once the command has ended.
  ignore_ctrl_c();
  system::ChildOptions launch;
  launch.program = command.program;
  launch.args = command.program_args;
  launch.search_path = true;
  // The command inherits this process's environment plus these changes. It gets no proxy variables
  // when there is no tunnel port.
  launch.env_changes = proxy_environment(command.port, proxy->tunnel_port);
  auto child = system::spawn_child(launch);
  if (!child) {
    stop_if_started(proxy->child);
    return error_with_cause(fmt::format("Failed to run command: {}", command.program),
                            system::numbered_error_text(child.failure()));
  }
  // The wait has three outcomes: a failure, an empty value when the interrupt flag was set, or the
  // command's exit status.
  auto ended = system::wait_unless_stopped(*child, *stopped, kCommandPollPeriod);
  if (ended && !*ended) {  // SIGTERM or SIGHUP: passed on, with time to clean up
    system::stop_child(*child, received_stop_signal(), system::StopGrace{});
    stop_if_started(proxy->child);
    return CliError{std::string(kInterruptedByUser), {}};
  }
  // This line is printed only when this run started the proxy.
  if (proxy->child) say("\n  Command finished. Stopping proxy...\n");
  // The proxy is stopped before the wait failure or exit status is examined, so every return below
  // has already stopped it.
  stop_if_started(proxy->child);
  if (!ended) return error_with_cause("Failed to wait for command", system::numbered_error_text(ended.failure()));
  const system::ExitStatus& status = **ended;
  // The exit code is checked before the signal. Code 0 with no signal is success.
  if (status.code && *status.code != 0) return CliError{fmt::format("Command exited with code {}", *status.code), {}};
  if (status.signal) return CliError{fmt::format("Command was ended by signal {}", *status.signal), {}};
  return Done{};
}

}  // namespace tolvark::cli
