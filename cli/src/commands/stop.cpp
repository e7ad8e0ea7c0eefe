#include "commands/stop.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/system/daemon_files.h"
#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

// What `stop` found to stop on a port.
struct Target {
  DaemonProcesses daemon;
  std::optional<std::string> pid_file;  // the PID file it came from, removed afterwards
  bool supervised = true;               // from a lock or PID file: a daemon; else a plain proxy
};

// The daemon on `port`: the one a lock or PID file names, else the one the
// port's listener shows (our tolvark-proxy and its supervisor), which also
// finds a daemon whose lock file was deleted or lives in another directory.
std::optional<Target> find_target(std::uint16_t port) {
  if (auto file = counting_daemon_file(port)) {
    const bool from_lock = file->path == system::lock_file_path(port);
    Target target{daemon_processes(file->pid, port, system::lock_file_path(port)), std::nullopt, true};
    if (!from_lock) target.pid_file = file->path;
    return target;
  }
  PortUse use = port_use(port);
  if (use.kind == PortUse::Kind::kOwnDaemon) {
    return Target{daemon_processes(use.supervisor_pid, port, std::nullopt), std::nullopt, true};
  }
  if (use.kind != PortUse::Kind::kOwnProxy) return std::nullopt;
  if (auto pid = probe_health_pid(port); pid && is_own_proxy_on_port(*pid, port)) {
    return Target{daemon_processes(*pid, port, std::nullopt), std::nullopt, false};
  }
  // A proxy that `run`, `wrap`, `proxy` or `init --no-daemon` runs: it ends
  // with the command that started it.
  say("  {}, run in the foreground by another command; it ends with that command.\n",
      capitalized(use.description));
  return std::nullopt;
}

}  // namespace

CliStatus run_stop(std::uint16_t port, const StopWait& wait) {
  auto dir = system::checked_daemon_dir();
  if (!dir) return CliError{dir.error(), {}};
  remove_stale_daemon_files(port);
  std::string final_line = fmt::format("  No running proxy daemon found on port {}.\n", port);
  if (auto target = find_target(port)) {
    const std::uint32_t pid = target->daemon.leader;
    if (target->supervised) {
      say("  Stopping proxy daemon (PID {})...\n", pid);
    } else {
      say("  Stopping proxy (PID {})...\n", pid);
    }
    bool ended;
    {
      // Held while this stop waits: one left by a stop that was cut short
      // counts for nothing.
      StopMarker marker(system::stop_marker_path(port));
      interrupt_process(pid, false);
      ended = wait_for_daemon_end(target->daemon, wait);
    }
    if (!ended) {
      return CliError{fmt::format("Proxy daemon (PID {}) on port {} is still running after {} seconds", pid, port,
                                  std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count()),
                      {}};
    }
    if (target->pid_file) {
      auto found = system::examine_process_id_file(*target->pid_file);
      if (found && found->pid == pid) system::remove_if_same_file(*target->pid_file, found->seen);
    }
    final_line = target->supervised ? "  Proxy daemon stopped.\n" : "  Proxy stopped.\n";
  }
  say("{}\n", final_line);
  say("  To unset proxy env vars in this shell:\n");
  for (const char* name :
       {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    say("    unset {}\n", name);
  }
  return Done{};
}

}  // namespace tolvark::cli
