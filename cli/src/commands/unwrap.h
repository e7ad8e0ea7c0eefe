// `unwrap <agent> [--port N]`: undoes what a wrap may have left behind for
// one agent, then looks at the port. Codex and OpenCode get their
// configuration file repaired; Claude Code and aider need nothing; Cursor and
// Cline lose the wrap's keys from their editor settings (when keys of a wrap
// stay, the settings to revert by hand are printed), and Cline's .clinerules
// loses the pqv block. The closing line is "[OK]"
// only when nothing of the wrap is left in those files; otherwise it says
// what is. A listener on the port whose /health reply names a process
// identifier is interrupted; any other listener (this system's own proxy
// among them) is left running with a warning. Every message goes to standard
// error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/agent_config.h"
#include "cli_error.h"

namespace tolvark::cli {

// The whole command for the agents "claude", "codex", "aider", "cursor",
// "opencode" and "cline" (case-sensitive); any other word is the error
// "Unsupported agent: ..." after the title box. A file error of the Codex,
// OpenCode or editor-settings repair ends the command with that error before
// the port is looked at. The port step never fails the command.
CliStatus run_unwrap(const std::string& agent, std::uint16_t port);

// How a wrap of `agent` ends after its own undo, `undo`: with `result`
// when the file was put back or cleaned (a kept backup is named in a line
// first); when the undo failed, with its error, which says that `tolvark
// unwrap {agent}` finishes it (the agent's file still points at a proxy
// that is gone), and names a failed `result` as a last cause.
CliStatus end_wrap_with_undo(const CliResult<UnwrapOutcome>& undo, std::string_view agent, CliStatus result);

}  // namespace tolvark::cli
