// tolvark: the command-line front end that runs the proxy and wires agents to it.
#include <cstdio>

int main() {
  std::fputs("Usage: tolvark <command> [options]\n", stderr);
  return 1;
}
