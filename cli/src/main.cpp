// tolvark: the command-line front end that runs the proxy and wires agents to it.
#include "cli_main.h"

int main(int argc, char** argv) { return tolvark::cli::cli_main(argc, argv); }
