// tolvark-proxy: the HTTP proxy between an agent and its model provider.
#include <cstdio>

int main() {
  std::fputs(
      "Usage: tolvark-proxy [--port N] [--connect-port N] [--no-connect] [--config PATH]\n"
      "                     [--shadow] [--api-key KEY] [--upstream-url URL] [--supervised]\n",
      stderr);
  return 1;
}
