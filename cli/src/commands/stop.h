// `stop` (also `deinit`, `kill`, and `init` with --stop or --kill): interrupts
// the daemon running on a port. Everything it prints goes to standard error.
#pragma once

#include <cstdint>

#include "cli_error.h"
#include "proxy_control.h"

namespace tolvark::cli {

// Sends one interrupt to the proxy found through the port's lock file, else
// the PID file, else the port's listener (our tolvark-proxy and the
// supervisor that started it, whatever became of its files; a proxy run in
// the foreground by another command is named and left to it), else the
// identifier a /health reply names, waits until every
// process of that daemon has ended and its lock file is gone, and prints how
// to unset the proxy variables. Only the tolvark-proxy of this user holding
// the port, or its supervisor, is signalled; stale lock and PID files are
// removed first (remove_stale_daemon_files). Succeeds also when nothing
// runs. While it waits it holds the stop marker (StopMarker). Errors: the
// daemon directory fails its check, or the daemon still
// runs after `wait.limit` ("Proxy daemon (PID {}) on port {} is still running
// after {} seconds").
CliStatus run_stop(std::uint16_t port, const StopWait& wait = {});

}  // namespace tolvark::cli
