// tolvark-proxy: the HTTP proxy between an agent and its model provider.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "proxy.h"
#include "supervisor/supervisor.h"

int main(int argc, char** argv) {
  using namespace tolvark::proxy;
  ProxyOptions options = parse_proxy_args(std::vector<std::string>(argv + 1, argv + argc));
  apply_api_key_env(options, std::getenv(std::string(kApiKeyEnvVar).c_str()));
  auto outcome = options.supervised ? run_supervisor(options) : run_proxy_on_runtime(options);
  if (!outcome.ok()) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    return 1;
  }
  return 0;
}
