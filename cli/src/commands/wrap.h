// `wrap <agent>`: runs one AI coding agent through a proxy child that lives
// exactly as long as the wrap. It starts tolvark-proxy on the chosen port,
// points the agent at it (environment, or the agent's own configuration
// files), launches the agent or its editor, waits, and stops the proxy in
// every outcome. Every message goes to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/system/process.h"
#include "cli_error.h"
#include "command_line.h"
#include "system/ctrl_c.h"

namespace tolvark::cli {

// The whole command for the agents "claude", "codex", "aider", "cursor",
// "opencode" and "cline" (case-sensitive); any other word is the error
// "Unsupported agent: ..." before anything is started. A wrap of an agent
// whose files it changes (codex, opencode, cursor, cline) holds that agent's
// WrapLock throughout; while another wrap holds it, the wrap ends with its
// error before anything is changed. The proxy program is found before any
// file is changed. The API key is
// --api-key, else TOLVARK_API_KEY (resolve_api_key). The agent's own exit
// code never becomes the wrap's; Ctrl+C, SIGTERM or SIGHUP while an agent
// runs kills it, puts the agent's configuration back, stops the proxy and
// gives the error "Interrupted by user.".
CliStatus run_wrap(const WrapOptions& options);

// "Unsupported agent: {agent}. Supported: ..." naming the six agents that
// `wrap` and `unwrap` know.
CliError unsupported_agent_error(std::string_view agent);

// The first executable `name` on PATH; else the error "Cannot find `{name}`
// binary in PATH. {hint}".
CliResult<std::string> find_agent_executable(std::string_view name, std::string_view hint);

// Starts an agent with the terminal's streams, `args` and `env` applied to
// the inherited environment.
Result<system::ChildProcess, system::SystemError> launch_agent(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::vector<system::EnvChange> env);

// Waits for a launched agent, checking `interrupted` every 200 ms. Once it is
// set the agent is given time to clean up (restore the terminal, save its
// session): a SIGTERM or SIGHUP that the front end got is passed on to it (a
// Ctrl+C already reached it from the terminal), then it gets grace.ask to
// end, then SIGTERM and grace.terminate more, then SIGKILL; it is collected
// and the error is "Interrupted by user.". When the agent ends on its own, a
// line says how (finished successfully, terminated by signal, exited with
// code N) and the wait succeeds. A failed status check gives "Failed to
// check {} status: {}".
CliStatus wait_agent_child(system::ChildProcess& child, std::string_view display_name,
                           const InterruptFlag& interrupted, const system::StopGrace& grace = {});

}  // namespace tolvark::cli
