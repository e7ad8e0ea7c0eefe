// `status`: whether a proxy answers on a port, with its process identifier,
// uptime, log file, savings and self-healing figures. Read-only: it changes no
// file and no proxy state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "admin_replies.h"
#include "proxy_control.h"

namespace tolvark::cli {

// What `status` found out about a port.
struct StatusFacts {
  std::uint16_t port = 0;
  PortUse use;                                  // who holds the port: our proxy is asked only
  std::optional<HealthFigures> health;          // nullopt: /health did not answer, or was not asked
  std::optional<StatsSavings> savings;          // nullopt: /admin/stats did not answer
  std::optional<LearningFigures> learning;      // nullopt: no answer, or no "stats" in it
  bool port_open = false;                       // something accepts TCP on the port
  // The CONNECT tunnel our proxy holds (tunnel_port_of); nullopt when it
  // holds none or the port is not our proxy's.
  std::optional<std::uint16_t> tunnel_port;
  // The lock or PID file whose process is the proxy holding the port (or its supervisor).
  std::optional<DaemonFile> daemon_file;
  std::string log_path;
  bool log_exists = false;
  std::string pid_file_path;
  bool pid_file_exists = false;
};

// Asks who holds the port (port_use) and reads the daemon files; asks the
// proxy (5 s per request; the other endpoints only when /health answered)
// only when the port's holder is a tolvark-proxy of this user: a server of
// anyone else is never asked, and never shown as ours.
StatusFacts gather_status(std::uint16_t port);

// The whole output, every line ending in a line feed.
std::string status_text(const StatusFacts& facts);

// Prints status_text to standard error and gives the exit status: 0 when
// our proxy's /health answered, else 1.
int run_status(std::uint16_t port);

}  // namespace tolvark::cli
