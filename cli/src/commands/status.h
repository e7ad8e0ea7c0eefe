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
  std::optional<HealthFigures> health;          // nullopt: /health did not answer
  std::optional<StatsSavings> savings;          // nullopt: /admin/stats did not answer
  std::optional<LearningFigures> learning;      // nullopt: no answer, or no "stats" in it
  bool port_open = false;                       // something accepts TCP on the port
  // The lock or PID file whose process is the proxy holding the port (or its supervisor).
  std::optional<DaemonFile> daemon_file;
  std::string log_path;
  bool log_exists = false;
  std::string pid_file_path;
  bool pid_file_exists = false;
};

// Reads the daemon files, asks the proxy (5 s per request; the other
// endpoints only when /health answered) and probes the port.
StatusFacts gather_status(std::uint16_t port);

// The whole output, every line ending in a line feed.
std::string status_text(const StatusFacts& facts);

// Prints status_text to standard error and gives the exit status: 0 when
// /health answered, else 1.
int run_status(std::uint16_t port);

}  // namespace tolvark::cli
