#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/system/daemon_files.h"
#include "proxy_control.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::read_record;
using testing::record_starts;
using testing::strings_of;
using testing::TempDir;
using testing::text_at;
using testing::write_file;

// Points the daemon files and the fake proxy's record into a fresh folder.
class ProxyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(system::kDaemonDirEnvVar, dir_.path().c_str(), 1);
    setenv("FAKE_PROXY_RECORD", record_.c_str(), 1);
    unsetenv("FAKE_PROXY_MODE");
    unsetenv("FAKE_PROXY_HEALTH");
  }
  void TearDown() override {
    for (const auto& line : read_record(record_)) testing::kill_child(static_cast<pid_t>(line.at("pid").as_int64()));
    unsetenv(system::kDaemonDirEnvVar);
    unsetenv("FAKE_PROXY_RECORD");
  }

  TempDir dir_;
  std::string record_ = dir_ / "record";
};

TEST(LocateProxy, NeighbourFirstThenPath) {
  TempDir dir;
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "path1");
  std::filesystem::create_directories(dir / "path2");
  write_file(dir / "path1/tolvark-proxy", "not executable", 0644);
  write_file(dir / "path2/tolvark-proxy", "#!/bin/sh\n", 0755);
  std::string path = (dir / "path1") + ":" + (dir / "path2");

  auto from_path = locate_proxy_executable_from(dir / "app/tolvark", path.c_str());
  ASSERT_TRUE(from_path.ok()) << from_path.error();
  EXPECT_EQ(*from_path, dir / "path2/tolvark-proxy");

  write_file(dir / "app/tolvark-proxy", "#!/bin/sh\n", 0755);
  auto neighbour = locate_proxy_executable_from(dir / "app/tolvark", path.c_str());
  ASSERT_TRUE(neighbour.ok());
  EXPECT_EQ(*neighbour, dir / "app/tolvark-proxy");
}

TEST(LocateProxy, NotFoundNamesTheExpectedPlace) {
  TempDir dir;
  std::string path = dir / "empty";
  auto missing = locate_proxy_executable_from(dir / "tolvark", path.c_str());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot find tolvark-proxy binary. Expected at: " + (dir / "tolvark-proxy") +
                                 ". Build it first with: make build");
  EXPECT_FALSE(locate_proxy_executable_from(dir / "tolvark", nullptr).ok());
  EXPECT_EQ(locate_proxy_executable_from("tolvark", "").error(), "Cannot find executable directory");
}

TEST_F(ProxyControlTest, SpawnPassesExactlyTheProxyFlags) {
  setenv("FAKE_PROXY_MODE", "exit:0", 1);
  setenv("TOLVARK_API_KEY", "inherited-key", 1);
  auto plain = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, 8080, 8081, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(plain->wait().ok());
  auto keyed = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, 9000, 7000, "my.yaml", "http://up.example", "sk-secret");
  ASSERT_TRUE(keyed.ok());
  ASSERT_TRUE(keyed->wait().ok());
  unsetenv("TOLVARK_API_KEY");

  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(strings_of(starts[0]["args"]),
            (std::vector<std::string>{"--port", "8080", "--connect-port", "8081", "--config", "tolvark.yaml"}));
  EXPECT_TRUE(starts[0]["api_key"].is_null());
  EXPECT_EQ(strings_of(starts[1]["args"]),
            (std::vector<std::string>{"--port", "9000", "--connect-port", "7000", "--config", "my.yaml",
                                      "--upstream-url", "http://up.example"}));
  EXPECT_EQ(text_at(starts[1], "api_key"), "sk-secret");
}

TEST_F(ProxyControlTest, SpawnFailureNamesTheProgramAndCause) {
  auto failed = spawn_proxy_at(dir_ / "nothing-here", 8080, 8081, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to start proxy at " + (dir_ / "nothing-here") +
                                ". Check that the binary exists and is executable (build both programs first with: "
                                "make build)");
  EXPECT_EQ(failed.failure().causes, (std::vector<std::string>{"No such file or directory (os error 2)"}));
}

TEST_F(ProxyControlTest, GuardStopsTheProxyItStarted) {
  std::uint16_t port = testing::free_port();
  std::optional<std::uint32_t> child;
  {
    auto guard = start_proxy_at_and_wait(TOLVARK_FAKE_PROXY_EXE, port, "tolvark.yaml", std::nullopt, std::nullopt);
    ASSERT_TRUE(guard.ok()) << guard.error();
    child = guard->child_id();
    ASSERT_TRUE(child);
    EXPECT_FALSE(guard->interrupted()->load());
    auto starts = record_starts(record_);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(strings_of(starts[0]["args"])[3], std::to_string(static_cast<std::uint16_t>(port + 1)));
    EXPECT_TRUE(probe_port(port));
  }
  auto status = testing::wait_child(static_cast<pid_t>(*child));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "interrupted");
}

TEST_F(ProxyControlTest, ReadinessTimesOutWithItsMessage) {
  std::uint16_t port = testing::free_port();
  auto waited = wait_for_proxy_ready(port, 1);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "Proxy did not become ready on port " + std::to_string(port) + " within 1 seconds");
}

TEST_F(ProxyControlTest, GuardStopsTheChildWhenItNeverAnswers) {
  // A proxy that never answers: start_proxy_at_and_wait waits 60 s, so the
  // guard's own path is exercised with a short readiness wait instead.
  setenv("FAKE_PROXY_MODE", "deaf", 1);
  std::uint16_t port = testing::free_port();
  auto child = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, port, port + 1, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(child.ok());
  std::uint32_t id = child->id();
  {
    ProxyGuard guard(std::move(child).value(), make_interrupt_flag());
    EXPECT_FALSE(wait_for_proxy_ready(port, 1).ok());
  }
  auto status = testing::wait_child(static_cast<pid_t>(id));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(ProbePort, OpenAndClosedPorts) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t port = ntohs(address.sin_port);
  EXPECT_FALSE(probe_port(port));  // bound, not listening
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(probe_port(port));  // accepts TCP, answers nothing
  close(fd);
  EXPECT_FALSE(probe_port(port));
}

TEST_F(ProxyControlTest, AdminJsonOnlyForSuccessfulJsonReplies) {
  std::uint16_t port = testing::free_port();
  setenv("FAKE_PROXY_HEALTH", "{\"status\":\"ok\",\"config\":{\"pid\":4242}}", 1);
  auto child = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, port, port + 1, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(wait_for_proxy_ready(port, 10).ok());
  auto client = HttpClient::create(kAdminRequestLimit);
  ASSERT_TRUE(client.ok());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto health = fetch_admin_json(*client, base + "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->at("status"), "ok");
  EXPECT_FALSE(fetch_admin_json(*client, base + "/admin/stats"));  // 404
  EXPECT_EQ(probe_health_pid(port), 4242u);
  interrupt_process(child->id(), false);
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(fetch_admin_json(*client, base + "/health"));  // nobody answers
  EXPECT_EQ(probe_health_pid(port), std::nullopt);
}

TEST_F(ProxyControlTest, AdminJsonRefusesABodyThatIsNotJson) {
  std::uint16_t port = testing::free_port();
  setenv("FAKE_PROXY_HEALTH", "OK", 1);
  auto child = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, port, port + 1, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(wait_for_proxy_ready(port, 10).ok());  // any 2xx counts as ready
  auto client = HttpClient::create(kAdminRequestLimit);
  EXPECT_FALSE(fetch_admin_json(*client, health_url(port)));
  interrupt_process(child->id(), false);
  ASSERT_TRUE(child->wait().ok());
}

TEST(HealthReply, ProcessIdUnderConfig) {
  struct Case {
    const char* body;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {R"({"config":{"pid":4242}})", 4242},
      {R"({"config":{"pid":0}})", 0},
      {R"({"config":{"pid":-1}})", {}},
      {R"({"config":{"pid":"4242"}})", {}},
      {R"({"config":{"pid":42.5}})", {}},
      {R"({"config":{"pid":4294967296}})", {}},
      {R"({"pid":4242})", {}},
      {R"({"config":4242})", {}},
      {R"({"status":"ok","uptime_seconds":3})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    auto value = json::parse_json(c.body);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(health_reply_pid(*value), c.pid) << c.body;
  }
}

TEST_F(ProxyControlTest, LivePidFromTheLockFile) {
  std::string lock = system::lock_file_path(8080);
  std::string me = std::to_string(getpid());
  write_file(lock, "   " + me + "\n");
  EXPECT_EQ(read_live_pid(8080), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(read_live_pid(8081), std::nullopt);

  std::uint32_t gone = testing::ended_process_id();
  for (const std::string& text : {std::string("abc"), std::string(""), std::to_string(gone), std::string("0"),
                                  std::string("4294967295"), std::string("1")}) {
    write_file(lock, text + "\n");
    EXPECT_EQ(read_live_pid(8080), std::nullopt) << text;
  }

  // A link to a good file is not followed.
  write_file(dir_ / "elsewhere", me);
  std::remove(lock.c_str());
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_EQ(read_live_pid(8080), std::nullopt);
}

TEST_F(ProxyControlTest, LivePidFromThePidFile) {
  EXPECT_EQ(read_pid_file(), std::nullopt);
  write_file(system::pid_file_path(), std::to_string(getpid()));
  EXPECT_EQ(read_pid_file(), static_cast<std::uint32_t>(getpid()));
}

TEST(InterruptProcess, SendsSigint) {
  system::ChildOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = system::spawn_child(options);
  ASSERT_TRUE(child.ok());
  interrupt_process(child->id(), false);
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGINT);
}

TEST_F(ProxyControlTest, StopMarkerHoldsItsWord) {
  std::string marker = system::stop_marker_path(8080);
  EXPECT_TRUE(write_stop_marker(marker));
  EXPECT_EQ(testing::read_file(marker), "stopping");
}

TEST(EnvDirOrHome, VariableThenHomeThenWorkingDirectory) {
  setenv("CLI_TEST_DIR", "/custom/dir", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(env_dir_or_home("CLI_TEST_DIR", ".codex"), "/custom/dir");
  unsetenv("CLI_TEST_DIR");
  EXPECT_EQ(env_dir_or_home("CLI_TEST_DIR", ".codex"), "/home/someone/.codex");
  unsetenv("HOME");
  EXPECT_EQ(env_dir_or_home("CLI_TEST_DIR", ".codex"), "./.codex");
}

TEST(CtrlC, FirstInterruptSetsTheFlagAndSpeaksOnce) {
  InterruptFlag flag = make_interrupt_flag();
  watch_ctrl_c(flag);
  ::testing::internal::CaptureStderr();
  raise(SIGINT);
  raise(SIGINT);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(said, "\n  Received Ctrl+C. Shutting down...\n");
  wait_for_interrupt(flag);  // returns at once
}

TEST(CtrlC, TerminationSignalsCountAsAnInterrupt) {
  struct Case {
    int signal;
    std::string said;
  };
  for (const Case& c : {Case{SIGTERM, "\n  Received SIGTERM. Shutting down...\n"},
                        Case{SIGHUP, "\n  Received SIGHUP. Shutting down...\n"}}) {
    InterruptFlag flag = make_interrupt_flag();
    watch_ctrl_c(flag);
    ::testing::internal::CaptureStderr();
    raise(c.signal);
    raise(SIGINT);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(flag->load()) << c.signal;
    EXPECT_EQ(said, c.said);
  }
}

TEST(CtrlC, WatchingTerminationLeavesCtrlCAndAnIgnoredHangUpAlone) {
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_IGN);  // as under nohup
  InterruptFlag flag = make_interrupt_flag();
  watch_termination(flag);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  sigaction(SIGHUP, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  raise(SIGHUP);
  EXPECT_FALSE(flag->load());
  ::testing::internal::CaptureStderr();
  raise(SIGTERM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n  Received SIGTERM. Shutting down...\n");
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace tolvark::cli
