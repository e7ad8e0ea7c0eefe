// The wraps of the editor-based agents, Cursor and Cline: they write the
// editor's settings (and Cline's project rules), start the editor and keep
// the proxy running until Ctrl+C (or SIGTERM or SIGHUP).
#pragma once

#include "cli_error.h"
#include "command_line.h"
#include "system/ctrl_c.h"

namespace tolvark::cli {

// Cursor: sets the two base-URL overrides in ~/.cursor/settings.json and
// starts Cursor when it is installed, else prints how to configure it by
// hand; then waits for `interrupted` and succeeds.
CliStatus wrap_cursor(const WrapOptions& options, const InterruptFlag& interrupted);

// Cline: when a pqv program is on PATH, adds the pqv instructions to
// .clinerules in the working directory (else says it skipped them); sets
// Cline's keys in VS Code's user settings and starts VS Code when it is
// installed, else prints how to configure it by hand; then waits for
// `interrupted` and succeeds.
CliStatus wrap_cline(const WrapOptions& options, const InterruptFlag& interrupted);

}  // namespace tolvark::cli
