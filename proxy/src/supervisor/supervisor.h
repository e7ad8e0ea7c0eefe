// Supervised mode: keep one proxy child running on a port, restart it when
// it crashes, stop it on an interrupt.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "options.h"

namespace tolvark::proxy {

// The arguments of the child after its program path: "--port" P "--config"
// C, then "--connect-port" N or "--no-connect", then "--shadow" when on, then
// "--upstream-url" U when given. Never "--supervised"; never the API key,
// which the child gets through TOLVARK_API_KEY.
std::vector<std::string> child_arguments(const ProxyOptions& options);

// Runs the supervisor until an interrupt (SIGINT, SIGTERM or SIGHUP) or a
// clean exit of the child, writing "[supervisor] ..." lines to standard error.
// Returns success (exit status 0) then. A child that fails five times in a
// row within a minute (it cannot be started, or ends with a failure) ends
// supervision with the error "Supervisor error: Proxy failed to start 5 times
// in a row within 60 seconds; giving up", the lock file removed. An error before supervision starts
// (lock, executable path, signal handling) comes back as "Supervisor error:
// {}"; the lock file is not left behind unless it belongs to someone else.
Result<bool> run_supervisor(const ProxyOptions& options);

}  // namespace tolvark::proxy
