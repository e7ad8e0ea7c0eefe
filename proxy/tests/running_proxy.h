// The real tolvark-proxy program started for a test, with a chat client for
// it: one object that starts the program in a folder of its own, waits until
// it listens, and sends it HTTP requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "proxy_process.h"

namespace tolvark::proxy::testing {

using tolvark::testing::Launch;
using tolvark::testing::ProxyProcess;
using tolvark::testing::TempDir;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class RunningProxy {
 public:
  // Starts the program with `args` (plus --port 0 and --no-connect), a
  // configuration file "tolvark.yaml" holding `config` when it is not empty,
  // and `launch`. Fails the calling test when it does not come up.
  explicit RunningProxy(std::vector<std::string> args, const std::string& config = "", Launch launch = {});

  std::uint16_t port() const { return port_; }
  const TempDir& dir() const { return *dir_; }
  ProxyProcess& process() { return *process_; }

  // POSTs `body` as application/json (unless `headers` names a content
  // type) with `headers`, and gives the reply.
  RawReply post(const std::string& path, const std::string& body, const HeaderList& headers = {}) const;
  RawReply get(const std::string& path, const HeaderList& headers = {}) const;

  // The lines of the events file written so far.
  std::vector<std::string> event_lines() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ProxyProcess> process_;
  std::uint16_t port_ = 0;
};

// The fields of `headers` whose names are not in `skipped`, in order.
HeaderList without_fields(const HeaderList& headers, const std::vector<std::string>& skipped);

}  // namespace tolvark::proxy::testing
