#include "commands/stop.h"

#include <cstdio>
#include <string>
#include <thread>

#include "base/system/daemon_files.h"
#include "console.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

constexpr std::chrono::milliseconds kSettlePause{300};

// Interrupts the proxy and gives the line that ends the report.
std::string stop_daemon(std::uint16_t port) {
  std::string marker = system::stop_marker_path(port);
  remove_stale_pid_files(port);
  if (auto pid = own_proxy_pid(system::lock_file_path(port))) {
    say("  Stopping proxy daemon (PID {})...\n", *pid);
    write_stop_marker(marker);
    interrupt_process(*pid, true);
    std::this_thread::sleep_for(kSettlePause);
    std::remove(marker.c_str());
    return "  Proxy daemon stopped.\n";
  }
  if (auto pid = own_proxy_pid(system::pid_file_path())) {
    say("  Stopping proxy daemon (PID {})...\n", *pid);
    write_stop_marker(marker);
    interrupt_process(*pid, true);
    std::remove(system::pid_file_path().c_str());
    std::remove(marker.c_str());
    return "  Proxy daemon stopped.\n";
  }
  if (probe_port(port)) {
    if (auto pid = probe_health_pid(port); pid && is_own_proxy_on_port(*pid, port)) {
      say("  Stopping proxy (PID {})...\n", *pid);
      write_stop_marker(marker);
      interrupt_process(*pid, true);
      std::remove(marker.c_str());
      return "  Proxy stopped.\n";
    }
  }
  return fmt::format("  No running proxy daemon found on port {}.\n", port);
}

}  // namespace

CliStatus run_stop(std::uint16_t port) {
  say("{}\n", stop_daemon(port));
  say("  To unset proxy env vars in this shell:\n");
  for (const char* name :
       {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    say("    unset {}\n", name);
  }
  return Done{};
}

}  // namespace tolvark::cli
