// tolvark-proxy: the HTTP proxy between an agent and its model provider.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/system/process.h"
#include "options.h"
#include "proxy.h"
#include "stop_signals.h"
#include "supervisor/supervisor.h"

int main(int argc, char** argv) {
  using namespace tolvark::proxy;
  // Before anything opens a descriptor that could take a closed stream's
  // number: the console writes to descriptor 1 whatever it is.
  tolvark::system::open_missing_standard_streams();
  // Before any thread exists, so that every thread inherits the mask; the
  // proxy lets them through once it waits for them (run_proxy).
  hold_stop_signals();
  ProxyOptions options = parse_proxy_args(std::vector<std::string>(argv + 1, argv + argc));
  apply_api_key_env(options, std::getenv(std::string(kApiKeyEnvVar).c_str()));
  auto outcome = options.supervised ? run_supervisor(options) : run_proxy_on_runtime(options);
  if (!outcome.ok()) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    return 1;
  }
  return 0;
}
