// `stop` (also `deinit`, `kill`, and `init` with --stop or --kill): interrupts
// the daemon running on a port. Everything it prints goes to standard error.
#pragma once

#include <cstdint>

#include "cli_error.h"

namespace tolvark::cli {

// Sends one interrupt to the proxy found through the port's lock file, else
// the PID file, else the identifier a /health reply names, and prints how to
// unset the proxy variables. Only a tolvark-proxy of this user is signalled; a
// lock or PID file naming any other live process is removed as stale
// (remove_stale_pid_files). Always succeeds, also when nothing runs.
CliStatus run_stop(std::uint16_t port);

}  // namespace tolvark::cli
