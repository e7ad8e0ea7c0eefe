// The body of the `tolvark` program: sets up logging, reads the command line
// and runs one command.
#pragma once

namespace tolvark::cli {

// Runs the front end on the process arguments and gives the exit status: 0
// on success; 1 after the usage text (no command) or after an "Error: " report
// on standard error. `status`, `report` and `doctor` do not return: they end the
// process with their own exit status.
int cli_main(int argc, char** argv);

}  // namespace tolvark::cli
