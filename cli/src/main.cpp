// tolvark: the command-line front end that runs the proxy and wires agents to it.
#include "base/system/process.h"
#include "cli_main.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could take a closed stream's number.
  tolvark::system::open_missing_standard_streams();
  return tolvark::cli::cli_main(argc, argv);
}
