// `proxy`: runs the proxy program in the foreground with the front end's port
// and configuration path, for scripts and debugging.
#pragma once

#include "cli_error.h"
#include "command_line.h"

namespace tolvark::cli {

// Starts the proxy with exactly "--port" P "--config" `config` (it picks its
// own CONNECT port), every stream and the environment inherited, and waits
// for it (run_foreground_proxy). Whatever holds the port already ends the
// command first, named (ports_taken). Success when it exits with code 0 or is ended
// by a signal; "Proxy exited with code N" otherwise; a start or wait failure
// is the system's error text. Ctrl+C, SIGTERM or SIGHUP to the front end
// interrupts the proxy, waits for it and ends with "Interrupted by user.".
CliStatus run_proxy_command(const ProxyCommand& command);

}  // namespace tolvark::cli
