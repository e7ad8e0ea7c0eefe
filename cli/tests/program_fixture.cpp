/*
 * Implements ProgramTest. SetUp creates bin, home and daemon folders under the temporary root and
 * copies the tolvark program and the fake proxy into bin. It also sets the daemon folder and
 * record variables for the test process and picks a free port. tolvark() runs the copy under a
 * controlled environment. start_fake and start_sleeper spawn children and remember their pids.
 * TearDown kills those children and every pid the fakes wrote to the record, then restores both
 * variables.
 */
#include "program_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "base/system/daemon_files.h"
#include "proxy_control.h"

namespace tolvark::cli::testing {
namespace fs = std::filesystem;

void ProgramTest::SetUp() {
  adopt_orphans();
  fs::create_directories(bin_);
  fs::create_directories(home_);
  fs::create_directories(daemon_);
  copy_program(TOLVARK_CLI_EXE, tolvark_);
  // Copied under the name tolvark-proxy, beside the copied tolvark.
  copy_program(TOLVARK_FAKE_PROXY_EXE, bin_ + "/tolvark-proxy");
  daemon_env_.emplace(system::kDaemonDirEnvVar, daemon_);
  record_env_.emplace("FAKE_PROXY_RECORD", record_);
  port_ = free_port();
}

void ProgramTest::TearDown() {
  for (pid_t pid : own_children_) kill_child(pid);
  // Proxies started by tolvark runs are not in own_children_; the record is where their pids are
  // found.
  for (const auto& line : read_record(record_)) kill_child(static_cast<pid_t>(line.at("pid").as_int64()));
  daemon_env_.reset();
  record_env_.reset();
}

RunResult ProgramTest::tolvark(const std::vector<std::string>& args, RunOptions options) {
  // try_emplace keeps any value the caller already put in options.env, so these are only defaults;
  // nullopt removes the variable from the child's environment.
  auto set_default = [&](const std::string& name, std::optional<std::string> value) {
    options.env.try_emplace(name, std::move(value));
  };
  set_default("HOME", home_);
  set_default(system::kDaemonDirEnvVar, daemon_);
  set_default("FAKE_PROXY_RECORD", record_);
  set_default("PATH", "/usr/bin:/bin");
  set_default("SHELL", std::nullopt);
  set_default("TOLVARK_API_KEY", std::nullopt);
  for (const char* name :
       {"FAKE_PROXY_MODE", "FAKE_PROXY_HEALTH", "FAKE_PROXY_STATS", "FAKE_PROXY_ATTRIBUTION", "FAKE_PROXY_LEARNING",
        "FAKE_PROXY_SAY", "FAKE_PROXY_DRAIN_MS", "XDG_RUNTIME_DIR"}) {
    set_default(name, std::nullopt);
  }
  set_default("NO_COLOR", "1");
  return run_program(tolvark_, args, options);
}

std::uint32_t ProgramTest::start_fake(const std::map<std::string, std::string>& env, bool wait_ready) {
  system::ChildOptions child_options =
      proxy_child_options(bin_ + "/tolvark-proxy", port_, static_cast<std::uint16_t>(port_ + 1), "tolvark.yaml", false,
                       std::nullopt, std::nullopt);
  // The fake's output goes to the null device instead of the test's own output.
  child_options.output = system::ChildStream::null();
  for (const auto& [name, value] : env) child_options.env_changes.emplace_back(name, value);
  auto child = system::spawn_child(child_options);
  EXPECT_TRUE(child.ok());
  // 0 tells the caller the start failed; the EXPECT above has already recorded it.
  if (!child.ok()) return 0;
  // Recorded before waiting for readiness, so TearDown kills the fake even when that wait fails.
  own_children_.push_back(static_cast<pid_t>(child->id()));
  if (wait_ready) {
    EXPECT_TRUE(wait_for_proxy_ready(port_, 10).ok());
  }
  return child->id();
}

std::uint32_t ProgramTest::start_fake_elsewhere() {
  // port_ is swapped only around the call. With port_ 40000 and free_port() giving 40100, the fake
  // takes 40100 and port_ is back to 40000 afterwards.
  const std::uint16_t port = port_;
  port_ = free_port();
  const std::uint32_t elsewhere = start_fake();
  port_ = port;
  return elsewhere;
}

std::uint32_t ProgramTest::start_sleeper() {
  system::ChildOptions child_options;
  child_options.program = "/bin/sleep";
  child_options.args = {"60"};
  auto child = system::spawn_child(child_options);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return 0;
  own_children_.push_back(static_cast<pid_t>(child->id()));
  return child->id();
}

bool ProgramTest::health_answers() {
  auto client = HttpClient::create(kAdminRequestLimit);
  auto reply = client->get(health_url(port_));
  // No reply means nothing answered; only a 2xx status counts.
  return reply && is_success(*reply);
}

}  // namespace tolvark::cli::testing
