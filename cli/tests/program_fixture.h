// A fixture that runs copies of the tolvark program with a fake tolvark-proxy
// beside it, a temporary HOME and a temporary folder for the daemon files,
// and starts fake proxies of its own. Every process it starts is ended
// afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "test_support.h"

namespace tolvark::cli::testing {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the tolvark copy with `args`. Unless `options` says otherwise: HOME,
  // the daemon folder and the record point into the temporary folder, PATH is
  // "/usr/bin:/bin", NO_COLOR is set, and SHELL, TOLVARK_API_KEY and the fake
  // proxy's variables are removed.
  RunResult tolvark(const std::vector<std::string>& args, RunOptions options = {});

  // A fake proxy (the copy named tolvark-proxy, so a proxy of this user) in
  // the foreground on port_ (no lock file), answering /health; `env` adds
  // variables such as FAKE_PROXY_MODE or reply bodies.
  // With `wait_ready`, returns once it answers /health.
  std::uint32_t start_fake(const std::map<std::string, std::string>& env = {}, bool wait_ready = true);

  // start_fake() on another free port: a proxy of this user that does not
  // hold port_.
  std::uint32_t start_fake_elsewhere();

  // A process of the test's own that sleeps for a minute unless signalled.
  std::uint32_t start_sleeper();

  // True when GET /health on port_ gets a 2xx reply.
  bool health_answers();

  std::string port_text() const { return std::to_string(port_); }

  TempDir root_;
  std::string bin_ = root_ / "bin";
  std::string home_ = root_ / "home";
  std::string daemon_ = root_ / "daemon";
  std::string record_ = root_ / "record";
  std::string tolvark_ = bin_ + "/tolvark";
  std::uint16_t port_ = 0;
  std::vector<pid_t> own_children_;
  // Set for the test's own use, and put back as they were afterwards.
  std::optional<tolvark::testing::ScopedEnv> daemon_env_;
  std::optional<tolvark::testing::ScopedEnv> record_env_;
};

}  // namespace tolvark::cli::testing
