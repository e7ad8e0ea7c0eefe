/*
 * Tests the proxy control code against a fake proxy. It covers finding the proxy program, the
 * flags and key it starts with, readiness waits, and guards that stop the proxies they started. It
 * checks who holds a port and whether that holder is a tolvark-proxy of this user. It also covers
 * daemon files and stop markers judged stale, and signal handlers that turn Ctrl+C, SIGTERM and
 * SIGHUP into an interrupt flag. ProxyControlTest gives each test a temporary folder, a copy of
 * the fake named tolvark-proxy, and environment variables restored afterwards. The fake appends
 * JSON lines to the record file, which tests read and TearDown uses to kill every fake started.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/system/daemon_files.h"
#include "proxy_control.h"
#include "other_listener.h"
#include "scoped_env.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using tolvark::testing::ScopedEnv;
using testing::read_record;
using testing::record_starts;
using testing::strings_of;
using testing::TempDir;
using testing::text_at;
using testing::write_file;

// Points the daemon files and the fake proxy's record into a fresh folder,
// with a copy of the fake proxy named tolvark-proxy (so that it counts as a
// proxy of this user).
class ProxyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    // Only this copy carries the name tolvark-proxy; the same program under its built name does
    // not count as a proxy of this user.
    testing::copy_program(TOLVARK_FAKE_PROXY_EXE, proxy_);
  }
  void TearDown() override {
    // Kills every fake that recorded a pid, including those spawned directly with spawn_proxy_at,
    // so a failed test leaves none running.
    for (const auto& line : read_record(record_)) testing::kill_child(static_cast<pid_t>(line.at("pid").as_int64()));
  }

  // A fake proxy child on `port`, serving unless FAKE_PROXY_MODE says otherwise.
  system::ChildProcess start_proxy(std::uint16_t port) {
    // The connect port is always port + 1, and the two nullopts give no upstream URL and no
    // explicit key.
    auto child = spawn_proxy_at(proxy_, port, static_cast<std::uint16_t>(port + 1), "tolvark.yaml", std::nullopt,
                                std::nullopt);
    EXPECT_TRUE(child.ok());
    return std::move(child).value();
  }

  // A proxy that answers on a fresh port, which is put in `port`.
  system::ChildProcess start_ready_proxy(std::uint16_t& port) {
    port = testing::free_port();
    system::ChildProcess proxy = start_proxy(port);
    EXPECT_TRUE(wait_for_proxy_ready(port, 10).ok());
    return proxy;
  }

  TempDir dir_;
  std::string record_ = dir_ / "record";
  std::string proxy_ = dir_ / "bin/tolvark-proxy";

  // Every variable a test here sets is put back as it was when the test ends,
  // so that the tests after it (in any order) find the environment unchanged.
  ScopedEnv daemon_dir_{system::kDaemonDirEnvVar, dir_.path()};
  ScopedEnv record_env_{"FAKE_PROXY_RECORD", record_};
  // Unset for the test's length, so a mode left in the outer environment cannot change how the
  // fake behaves.
  ScopedEnv mode_{"FAKE_PROXY_MODE", std::nullopt};
  ScopedEnv health_{"FAKE_PROXY_HEALTH", std::nullopt};
  // Unset so resolve_api_key and spawned proxies see no key from the outer environment.
  ScopedEnv api_key_{"TOLVARK_API_KEY", std::nullopt};
};

// A process of this user that is no proxy: sleep for half a minute.
Result<system::ChildProcess, system::SystemError> start_sleeper() {
  system::ChildOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  return system::spawn_child(sleeper);
}

// True once process `pid` is gone: ended and collected.
bool gone(std::uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

TEST(LocateProxy, NeighbourFirstThenPath) {
  TempDir dir;
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "path1");
  std::filesystem::create_directories(dir / "path2");
  // path1 holds a file that is not executable, so the search must skip it and take path2.
  write_file(dir / "path1/tolvark-proxy", "not executable", 0644);
  write_file(dir / "path2/tolvark-proxy", "#!/bin/sh\n", 0755);
  std::string path = (dir / "path1") + ":" + (dir / "path2");

  auto from_path = locate_proxy_executable_from(dir / "app/tolvark", path.c_str());
  ASSERT_TRUE(from_path.ok()) << from_path.error();
  EXPECT_EQ(*from_path, dir / "path2/tolvark-proxy");

  // Once a tolvark-proxy sits beside the program, it wins over every PATH entry.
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
  // No PATH at all also fails.
  EXPECT_FALSE(locate_proxy_executable_from(dir / "tolvark", nullptr).ok());
  // A bare name has no directory part, which gives a different error than a missing program.
  EXPECT_EQ(locate_proxy_executable_from("tolvark", "").error(), "Cannot find executable directory");
}

TEST_F(ProxyControlTest, SpawnPassesExactlyTheProxyFlags) {
  // exit:0 makes each fake record its start and exit at once, so wait() returns.
  setenv("FAKE_PROXY_MODE", "exit:0", 1);
  setenv("TOLVARK_API_KEY", "inherited-key", 1);
  // No key is given, so the inherited variable is used.
  auto plain = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, 8080, 8081, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(plain->wait().ok());
  // A given key overrides the inherited one, and an upstream URL adds --upstream-url after the
  // other flags.
  auto keyed = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, 9000, 7000, "my.yaml", "http://up.example", "sk-secret");
  ASSERT_TRUE(keyed.ok());
  ASSERT_TRUE(keyed->wait().ok());
  unsetenv("TOLVARK_API_KEY");

  auto starts = record_starts(record_);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(strings_of(starts[0]["args"]),
            (std::vector<std::string>{"--port", "8080", "--connect-port", "8081", "--config", "tolvark.yaml"}));
  EXPECT_EQ(text_at(starts[0], "api_key"), "inherited-key");  // the user's own key reaches the proxy
  for (auto& start : starts) {
    EXPECT_EQ(start["group_leader"], true);  // out of the terminal's Ctrl+C
    EXPECT_EQ(start["sigint_default"], true);
  }
  EXPECT_EQ(strings_of(starts[1]["args"]),
            (std::vector<std::string>{"--port", "9000", "--connect-port", "7000", "--config", "my.yaml",
                                      "--upstream-url", "http://up.example"}));
  EXPECT_EQ(text_at(starts[1], "api_key"), "sk-secret");
}

TEST(ApiKey, GivenKeyElseTheNonEmptyVariable) {
  struct Case {
    std::optional<std::string> given;
    const char* variable;  // null: unset
    std::optional<std::string> key;
  };
  // A given key wins even when it is empty. Without one, the variable counts only when it is set
  // and not empty.
  const Case cases[] = {
      {"sk-given", "sk-env", "sk-given"},
      {std::nullopt, "sk-env", "sk-env"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, nullptr, std::nullopt},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.variable) {
      setenv("TOLVARK_API_KEY", c.variable, 1);
    } else {
      unsetenv("TOLVARK_API_KEY");
    }
    EXPECT_EQ(resolve_api_key(c.given), c.key) << c.given.value_or("<none>") << " / " << (c.variable ? c.variable : "<unset>");
  }
  unsetenv("TOLVARK_API_KEY");
}

TEST_F(ProxyControlTest, SpawnFailureNamesTheProgramAndCause) {
  auto failed = spawn_proxy_at(dir_ / "nothing-here", 8080, 8081, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to start proxy at " + (dir_ / "nothing-here") +
                                ". Check that the binary exists and is executable (build both programs first with: "
                                "make build)");
  // The OS error is kept as a separate cause instead of being part of the main message.
  EXPECT_EQ(failed.failure().causes, (std::vector<std::string>{"No such file or directory (os error 2)"}));
}

TEST_F(ProxyControlTest, GuardStopsTheProxyItStarted) {
  std::uint16_t port = testing::free_port();
  std::optional<std::uint32_t> child;
  {
    // Spawns on port with the tunnel on port + 1 and returns once the proxy is ready; the guard is
    // destroyed at the end of this scope.
    auto guard = start_proxy_at_and_wait(proxy_, port, "tolvark.yaml", std::nullopt, std::nullopt);
    ASSERT_TRUE(guard.ok()) << guard.error();
    child = guard->child_id();
    ASSERT_TRUE(child);
    // Nobody has set the guard's interrupt flag yet.
    EXPECT_FALSE(guard->interrupted()->load());
    auto starts = record_starts(record_);
    ASSERT_EQ(starts.size(), 1u);
    // args[3] is the value after --connect-port, in the order checked by
    // SpawnPassesExactlyTheProxyFlags.
    EXPECT_EQ(strings_of(starts[0]["args"])[3], std::to_string(static_cast<std::uint16_t>(port + 1)));
    EXPECT_TRUE(probe_port(port));
  }
  EXPECT_TRUE(gone(*child));  // stopped and collected by the guard
  auto lines = read_record(record_);
  ASSERT_EQ(lines.size(), 2u);
  // The second line shows the fake received the guard's interrupt instead of being killed
  // outright.
  EXPECT_EQ(lines[1]["event"], "interrupted");
}

TEST_F(ProxyControlTest, ReadinessTimesOutWithItsMessage) {
  std::uint16_t port = testing::free_port();
  // Nothing listens on a fresh free port, so the 1 s window runs out.
  auto waited = wait_for_proxy_ready(port, 1);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "Proxy did not become ready on port " + std::to_string(port) + " within 1 seconds");
}

TEST_F(ProxyControlTest, GuardStopsTheChildWhenItNeverAnswers) {
  // A proxy that never answers: start_proxy_at_and_wait waits 60 s, so the
  // guard's own path is exercised with a short readiness wait instead.
  setenv("FAKE_PROXY_MODE", "deaf", 1);
  std::uint16_t port = testing::free_port();
  system::ChildProcess child = start_proxy(port);
  std::uint32_t id = child.id();
  {
    // The guard takes the child, and its destructor stops it when the scope ends.
    ProxyGuard guard(std::move(child), make_interrupt_flag());
    // A deaf child runs but never answers, so the 1 s wait fails.
    EXPECT_FALSE(wait_for_own_proxy_ready(guard.child(), port, std::chrono::seconds(1)).ok());
  }
  EXPECT_TRUE(gone(id));
  EXPECT_EQ(read_record(record_).back()["event"], "interrupted");  // asked first, not killed
}

// The child must run and hold the port itself; a 2xx from whoever listens
// there is not enough.
TEST_F(ProxyControlTest, OwnReadinessNeedsTheChildToHoldThePort) {
  using namespace std::chrono_literals;
  struct Case {
    const char* mode;  // FAKE_PROXY_MODE of the child
    bool other_listener;
    std::string error;  // empty: ready
    std::chrono::milliseconds window;  // how long readiness is waited for
  };
  std::uint16_t port = testing::free_port();
  std::string p = std::to_string(port);
  // A child that serves or ends is seen at once, long before a window of
  // 30 s runs out; a deaf one is given up on when its window of 1 s has.
  const Case cases[] = {
      {"serve", false, "", 30s},
      {"exit:3", false, "Proxy exited with code 3 before it was ready on port " + p, 30s},
      {"deaf", false, "Proxy did not become ready on port " + p + " within 1 seconds", 1s},
      {"deaf", true, "Proxy did not become ready on port " + p + " within 1 seconds: port " + p +
                         " is held by PID * (cli_tests) of yours, not a tolvark-proxy", 1s},
  };
  // Serving and exiting children must be judged far inside their 30 s window; exit:3, for
  // instance, has to be noticed soon after the child ends, not when 30 s are up.
  constexpr auto kWellBeforeTheLongWindow = 15s;
  for (const Case& c : cases) {
    setenv("FAKE_PROXY_MODE", c.mode, 1);
    std::optional<testing::HealthServer> other;
    // Emplaced before the child is started, so this listener holds the port first.
    if (c.other_listener) other.emplace(port);
    system::ChildProcess child = start_proxy(port);
    auto started = std::chrono::steady_clock::now();
    auto ready = wait_for_own_proxy_ready(child, port, c.window, 100ms);
    auto took = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      EXPECT_TRUE(ready.ok()) << c.mode << ": " << ready.error();
    } else {
      ASSERT_FALSE(ready.ok()) << c.mode;
      // "*" stands for the other listener's process identifier.
      std::size_t star = c.error.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(ready.error(), c.error);
      } else {
        // The pid part is skipped: the message must start with everything before '*' and end with
        // everything after it.
        EXPECT_TRUE(ready.error().starts_with(c.error.substr(0, star))) << ready.error();
        EXPECT_TRUE(ready.error().ends_with(c.error.substr(star + 1))) << ready.error();
      }
    }
    EXPECT_LT(took, kWellBeforeTheLongWindow) << c.mode;
    if (other) {
      EXPECT_EQ(other->requests(), 0) << c.mode;  // never asked
    }
    // The child must end whatever its mode, including one that has already exited; the other
    // listener goes with the loop's scope.
    stop_proxy_child(child);
    EXPECT_TRUE(child.ended()) << c.mode;
  }
}

TEST_F(ProxyControlTest, ListenerOfAnotherUserIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  std::uint16_t port = testing::free_port();
  // Runs as `nobody`, so the socket's owner is not this user.
  testing::HealthServer other(port, testing::kNobody);
  ASSERT_TRUE(other.listening());
  auto listener = system::port_listener(port);
  ASSERT_TRUE(listener.ok()) << listener.error();
  // An ok result that has a value means someone listens.
  ASSERT_TRUE(listener->has_value());
  EXPECT_EQ((*listener)->socket_uid, testing::kNobody);
  EXPECT_EQ((*listener)->own_proxy(), nullptr);
  ASSERT_FALSE((*listener)->holders.empty());  // root sees every process
  const std::uint32_t holder = (*listener)->holders.front().pid;
  EXPECT_FALSE((*listener)->names_own_proxy(holder));
  EXPECT_FALSE((*listener)->held_by_or_child_of(static_cast<std::uint32_t>(getpid())));
  // When the owner is another user, the description names the uid.
  EXPECT_NE((*listener)->describe().find("of uid 65534, not a tolvark-proxy of yours"), std::string::npos) << (*listener)->describe();
}

TEST_F(ProxyControlTest, ListenerOfThisProcessOrItsChild) {
  std::uint16_t port = testing::free_port();
  // An ok result without a value means nobody listens; it is not an error.
  auto nobody_there = system::port_listener(port);
  ASSERT_TRUE(nobody_there.ok());
  EXPECT_FALSE(nobody_there->has_value());
  testing::HealthServer child_listener(port);  // a child of this process
  ASSERT_TRUE(child_listener.listening());
  auto listener = system::port_listener(port);
  ASSERT_TRUE(listener.ok() && listener->has_value());
  // The HealthServer's process was forked from this one, so this process counts as the holder's
  // parent.
  EXPECT_TRUE((*listener)->held_by_or_child_of(static_cast<std::uint32_t>(getpid())));
  // Not a tolvark-proxy: nobody's proxy, whoever asks.
  EXPECT_EQ((*listener)->own_proxy(), nullptr);
  // Seen from a process that neither holds it nor started its holder.
  auto unrelated = start_sleeper();
  ASSERT_TRUE(unrelated.ok());
  EXPECT_FALSE((*listener)->held_by_or_child_of(unrelated->id()));
  // SIGKILL ends the sleeper at once, since nothing of it needs cleaning up.
  system::stop_child(*unrelated, SIGKILL, {});
}

TEST(ProbePort, OpenAndClosedPorts) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The address had port 0, so the kernel chose one; getsockname reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t port = ntohs(address.sin_port);
  EXPECT_FALSE(probe_port(port));  // bound, not listening
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(probe_port(port));  // accepts TCP, answers nothing
  close(fd);
  // After close nothing accepts, so the probe fails.
  EXPECT_FALSE(probe_port(port));
}

TEST_F(ProxyControlTest, AdminJsonOnlyForSuccessfulJsonReplies) {
  std::uint16_t port = testing::free_port();
  // The test expects probe_health_pid to equal the child's id, so the fake puts its own pid where
  // {pid} stands.
  setenv("FAKE_PROXY_HEALTH", "{\"status\":\"ok\",\"config\":{\"pid\":{pid}}}", 1);
  auto child = spawn_proxy_at(proxy_, port, port + 1, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(wait_for_proxy_ready(port, 10).ok());
  auto client = HttpClient::create(kAdminRequestLimit);
  ASSERT_TRUE(client.ok());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto health = fetch_admin_json(*client, base + "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->at("status"), "ok");
  EXPECT_FALSE(fetch_admin_json(*client, base + "/admin/stats"));  // 404
  EXPECT_EQ(probe_health_pid(port), child->id());  // a tolvark-proxy of this user
  // SIGINT ends the fake, and wait then collects it.
  interrupt_process(child->id(), false);
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(fetch_admin_json(*client, base + "/health"));  // nobody answers
  // No reply gives no pid instead of an error.
  EXPECT_EQ(probe_health_pid(port), std::nullopt);
}

TEST_F(ProxyControlTest, OnlyATolvarkProxyOfThisUserIsOurs) {
  auto bystander = start_sleeper();
  ASSERT_TRUE(bystander.ok());
  setenv("FAKE_PROXY_MODE", "deaf", 1);
  system::ChildProcess proxy = start_proxy(testing::free_port());
  auto built_name = spawn_proxy_at(TOLVARK_FAKE_PROXY_EXE, 8080, 8081, "tolvark.yaml", std::nullopt, std::nullopt);
  ASSERT_TRUE(built_name.ok());
  // Checks both the program name and that the process belongs to this user.
  auto ours = [](std::uint32_t pid) { return system::is_own_program_process(pid, kProxyProgramName); };
  EXPECT_TRUE(ours(proxy.id()));
  EXPECT_FALSE(ours(bystander->id()));
  EXPECT_FALSE(ours(built_name->id()));  // the same program under another name
  EXPECT_FALSE(ours(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(ours(testing::ended_process_id()));
  stop_proxy_child(proxy);
  stop_proxy_child(*built_name);
  system::stop_child(*bystander, SIGKILL, {});
}

// Who counts for a port: the proxy holding it, and not this test (its parent,
// but no tolvark-proxy), nor a proxy of ours on another port.
TEST_F(ProxyControlTest, OnlyTheProxyHoldingThePortCountsForIt) {
  std::uint16_t port = testing::free_port();
  // Nobody listens yet, so no pid can count for the port.
  EXPECT_FALSE(is_own_proxy_on_port(static_cast<std::uint32_t>(getpid()), port));  // nobody listens
  system::ChildProcess proxy = start_proxy(port);
  ASSERT_TRUE(wait_for_proxy_ready(port, 10).ok());
  std::uint16_t other_port = 0;
  // A second proxy of this user on its own port, to show that being ours is not enough.
  system::ChildProcess elsewhere = start_ready_proxy(other_port);

  auto listener = system::port_listener(port);
  ASSERT_TRUE(listener.ok() && listener->has_value());
  ASSERT_NE((*listener)->own_proxy(), nullptr);
  EXPECT_EQ((*listener)->own_proxy()->pid, proxy.id());
  // The parent is this test process, which spawned the proxy.
  EXPECT_EQ((*listener)->own_proxy()->parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ((*listener)->own_proxy()->program, "tolvark-proxy");
  struct Case {
    const char* who;
    std::uint32_t pid;
    bool counts;
  };
  const Case cases[] = {
      {"the proxy on the port", proxy.id(), true},
      {"its parent, no tolvark-proxy", static_cast<std::uint32_t>(getpid()), false},
      {"our proxy on another port", elsewhere.id(), false},
      {"init", 1, false},
      {"a process that has ended", testing::ended_process_id(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_proxy_on_port(c.pid, port), c.counts) << c.who;
  stop_proxy_child(proxy);
  stop_proxy_child(elsewhere);
}

// The tunnel handed out is one the proxy itself listens on.
TEST_F(ProxyControlTest, TunnelPortIsOneTheProxyHolds) {
  std::uint16_t port = testing::free_port();
  system::ChildProcess proxy = start_proxy(port);  // listens on port and port + 1
  ASSERT_TRUE(wait_for_proxy_ready(port, 10).ok());
  auto ports = system::listening_ports_of(proxy.id());
  ASSERT_TRUE(ports.ok()) << ports.error();
  // The proxy holds exactly its admin port and the tunnel, and nothing else.
  EXPECT_EQ(*ports, (std::vector<std::uint16_t>{port, static_cast<std::uint16_t>(port + 1)}));
  EXPECT_EQ(tunnel_port_of(proxy.id(), port, static_cast<std::uint16_t>(port + 1)), port + 1);
  // Asked for another port, it gives the one it holds.
  EXPECT_EQ(tunnel_port_of(proxy.id(), port, 1), port + 1);
  // A process that holds no listener has no tunnel.
  EXPECT_EQ(tunnel_port_of(static_cast<std::uint32_t>(getpid()), port, static_cast<std::uint16_t>(port + 1)),
            std::nullopt);
  stop_proxy_child(proxy);
}

TEST_F(ProxyControlTest, AdminJsonRefusesABodyThatIsNotJson) {
  std::uint16_t port = testing::free_port();
  // A 2xx body that is not JSON: the proxy is ready, but fetch_admin_json refuses it.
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
  // Only a whole number from 0 to 4294967295 directly under config.pid counts. A negative, quoted,
  // fractional, oversized or misplaced value gives nullopt, and so does a body that is not an
  // object.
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

TEST_F(ProxyControlTest, DaemonFileCountsOnlyForTheProxyHoldingThePort) {
  std::uint16_t port = 0;
  system::ChildProcess proxy = start_ready_proxy(port);
  std::uint16_t other_port = 0;
  system::ChildProcess elsewhere = start_ready_proxy(other_port);
  std::string lock = system::lock_file_path(port);
  std::string pid_file = system::pid_file_path();
  // There are no daemon files yet, so nothing counts.
  EXPECT_FALSE(counting_daemon_file(port));

  struct Case {
    std::string text;
    bool counts;
  };
  // Surrounding spaces and a newline are allowed. Only the pid of the proxy on this port counts.
  // Empty or non-numeric text, 0, 1, 4294967295 and the pids of other processes do not.
  const Case cases[] = {
      {"   " + std::to_string(proxy.id()) + "\n", true},
      {std::to_string(elsewhere.id()), false},  // our proxy, another port
      {std::to_string(getpid()), false},
      {std::to_string(testing::ended_process_id()), false},
      {"abc", false},
      {"", false},
      {"0", false},
      {"1", false},
      {"4294967295", false},
  };
  // The same cases run first for the lock of this port, then for the pid file, and each file is
  // removed before the next path is tried.
  for (const std::string& path : {lock, pid_file}) {
    for (const Case& c : cases) {
      testing::write_file(path, c.text);
      auto found = counting_daemon_file(port);
      EXPECT_EQ(found.has_value(), c.counts) << path << " " << c.text;
      if (found) {
        EXPECT_EQ(found->path, path);
        EXPECT_EQ(found->pid, proxy.id());
      }
    }
    std::remove(path.c_str());
  }
  EXPECT_FALSE(counting_daemon_file(other_port));  // the lock of `port` says nothing of another

  // A link to a good file is not followed.
  testing::write_file(dir_ / "elsewhere", std::to_string(proxy.id()));
  // The lock path becomes a symlink to a file naming the right proxy, and it must still not count.
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_FALSE(counting_daemon_file(port));
  std::remove(lock.c_str());
  stop_proxy_child(proxy);
  stop_proxy_child(elsewhere);
}

TEST_F(ProxyControlTest, StaleDaemonFilesAreRemovedAndSaySo) {
  auto bystander = start_sleeper();
  ASSERT_TRUE(bystander.ok());
  std::uint16_t port = 0;
  system::ChildProcess proxy = start_ready_proxy(port);
  std::uint16_t other_port = 0;
  system::ChildProcess elsewhere = start_ready_proxy(other_port);
  std::string lock = system::lock_file_path(port);
  std::string pid_file = system::pid_file_path();
  const std::string p = std::to_string(port);
  struct Case {
    std::string text;
    std::string lock_why;  // empty: kept
    std::string pid_why;   // empty: kept
  };
  const std::string stranger = std::to_string(bystander->id());
  const std::string gone = std::to_string(testing::ended_process_id());
  const std::string other = std::to_string(elsewhere.id());
  // A pid file is kept for any tolvark-proxy of this user, but a lock only for the one on its own
  // port, as the row for the proxy elsewhere shows.
  const Case cases[] = {
      {stranger, "PID " + stranger + " is not a tolvark-proxy of this user on port " + p,
       "PID " + stranger + " is not a tolvark-proxy of this user"},
      {std::to_string(proxy.id()), "", ""},
      // Left for the port it holds, but no lock of this port.
      {other, "PID " + other + " is not a tolvark-proxy of this user on port " + p, ""},
      {gone, "PID " + gone + " is not a tolvark-proxy of this user on port " + p,
       "PID " + gone + " is not a tolvark-proxy of this user"},
      {"1", "PID 1 is not a tolvark-proxy of this user on port " + p, "PID 1 is not a tolvark-proxy of this user"},
      {"abc", "it names no process", "it names no process"},
  };
  for (const Case& c : cases) {
    testing::write_file(lock, c.text + "\n");
    testing::write_file(pid_file, c.text + "\n");
    ::testing::internal::CaptureStderr();
    // Each removed file gets one line on stderr with its reason; a kept file prints nothing.
    remove_stale_daemon_files(port);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::exists(lock), c.lock_why.empty()) << c.text;
    EXPECT_EQ(testing::exists(pid_file), c.pid_why.empty()) << c.text;
    std::string expected;
    if (!c.lock_why.empty()) expected += "  Removed stale " + lock + ": " + c.lock_why + ".\n";
    if (!c.pid_why.empty()) expected += "  Removed stale " + pid_file + ": " + c.pid_why + ".\n";
    EXPECT_EQ(said, expected) << c.text;
  }
  EXPECT_FALSE(bystander->try_wait()->has_value());  // never signalled

  // A lock under its supervisor's advisory lock is never removed, whatever it names.
  testing::write_file(lock, stranger + "\n");
  testing::write_file(pid_file, stranger + "\n");
  int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An exclusive flock held on the lock, as a running supervisor would hold it, keeps the lock
  // even though it names a stranger; the pid file is still judged and removed.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ::testing::internal::CaptureStderr();
  remove_stale_daemon_files(port);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  Removed stale " + pid_file + ": PID " + stranger +
                                                          " is not a tolvark-proxy of this user.\n");
  EXPECT_TRUE(testing::exists(lock));
  close(held);
  system::stop_child(*bystander, SIGKILL, {});
  stop_proxy_child(proxy);
  stop_proxy_child(elsewhere);
}

// The stale file is removed only while it is the one judged: one put there
// meanwhile (a new supervisor's lock) stays.
TEST_F(ProxyControlTest, RemovalChecksItIsStillTheSameFile) {
  std::string lock = system::lock_file_path(9000);
  testing::write_file(lock, "abc\n");
  // Returns what was seen of the file together with its contents; "abc" names no process.
  auto judged = system::examine_process_id_file(lock);
  ASSERT_TRUE(judged);
  std::string replacement = lock + ".new";
  testing::write_file(replacement, "4242\n");
  // rename puts a different file at the same path, as a new supervisor writing its lock would.
  ASSERT_EQ(std::rename(replacement.c_str(), lock.c_str()), 0);
  // Given what was seen of the old file, the call must leave the new file in place.
  EXPECT_TRUE(system::remove_if_same_file(lock, judged->seen));
  EXPECT_EQ(testing::read_file(lock), "4242\n");
  auto again = system::examine_process_id_file(lock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, 4242u);
  // Judged afresh, the file matches what was seen and is removed.
  EXPECT_TRUE(system::remove_if_same_file(lock, again->seen));
  EXPECT_FALSE(testing::exists(lock));
}

TEST(InterruptProcess, SendsSigint) {
  system::ChildOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = system::spawn_child(options);
  ASSERT_TRUE(child.ok());
  // sleep does not handle SIGINT, so wait shows it died of that signal.
  interrupt_process(child->id(), false);
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGINT);
}

// Held while the stop lives; one left by a stop that ended is removed.
TEST_F(ProxyControlTest, StopMarkerCountsWhileItsStopLives) {
  const std::string marker = system::stop_marker_path(8080);
  {
    // Creating the marker writes "stopping", and the marker counts as held while the object lives.
    StopMarker held(marker);
    EXPECT_TRUE(held.held());
    EXPECT_EQ(testing::read_file(marker), "stopping");
    EXPECT_TRUE(stop_in_progress(8080));
    EXPECT_TRUE(testing::exists(marker));
  }
  EXPECT_FALSE(testing::exists(marker));
  EXPECT_FALSE(stop_in_progress(8080));

  // Written directly, with no StopMarker alive, so stop_in_progress removes it and says why.
  testing::write_file(marker, "stopping");  // its stop was cut short
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(stop_in_progress(8080));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  Removed stale " + marker + ": the stop that wrote it has ended.\n");
  EXPECT_FALSE(testing::exists(marker));
}

TEST(EnvDirOrHome, VariableThenHomeThenWorkingDirectory) {
  // Both variables are put back afterwards, even though the test unsets them along the way.
  ScopedEnv dir("CLI_TEST_DIR", "/custom/dir");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(env_dir_or_home("CLI_TEST_DIR", ".codex"), "/custom/dir");
  unsetenv("CLI_TEST_DIR");
  EXPECT_EQ(env_dir_or_home("CLI_TEST_DIR", ".codex"), "/home/someone/.codex");
  unsetenv("HOME");
  // With HOME also unset, the name is joined to ".".
  EXPECT_EQ(env_dir_or_home("CLI_TEST_DIR", ".codex"), "./.codex");
}

// The watch changes this process's signal dispositions; the programs that
// later tests start must not inherit them (an ignored SIGHUP would stay ignored).
class CtrlC : public ::testing::Test {
 protected:
  void TearDown() override {
    // Resets every signal a watcher may change, whichever test just ran.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  }
};

TEST_F(CtrlC, FirstInterruptSetsTheFlagAndSpeaksOnce) {
  InterruptFlag flag = make_interrupt_flag();
  // Installs handlers in this process, so raise delivers each signal to them at once.
  watch_ctrl_c(flag);
  ::testing::internal::CaptureStderr();
  raise(SIGINT);
  // A second Ctrl+C sets nothing new and prints nothing more.
  raise(SIGINT);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(said, "\n  Received Ctrl+C. Shutting down...\n");
  wait_for_interrupt(flag);  // returns at once
}

TEST_F(CtrlC, TerminationSignalsCountAsAnInterrupt) {
  struct Case {
    int signal;
    std::string said;
  };
  // Each pass watches a fresh flag, and only one line is expected: the termination signal is
  // named, and the later SIGINT adds nothing.
  for (const Case& c : {Case{SIGTERM, "\n  Received SIGTERM. Shutting down...\n"},
                        Case{SIGHUP, "\n  Received SIGHUP. Shutting down...\n"}}) {
    InterruptFlag flag = make_interrupt_flag();
    watch_ctrl_c(flag);
    ::testing::internal::CaptureStderr();
    raise(c.signal);
    raise(SIGINT);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(flag->load()) << c.signal;
    // Reports the termination signal, not the SIGINT that followed it.
    EXPECT_EQ(received_stop_signal(), c.signal);
    EXPECT_EQ(said, c.said);
  }
}

TEST_F(CtrlC, WatchingTerminationLeavesCtrlCAndAnIgnoredHangUpAlone) {
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_IGN);  // as under nohup
  InterruptFlag flag = make_interrupt_flag();
  // watch_termination must neither take over SIGINT nor undo an ignored SIGHUP.
  watch_termination(flag);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  sigaction(SIGHUP, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // SIGHUP stays ignored, so the flag is not set.
  raise(SIGHUP);
  EXPECT_FALSE(flag->load());
  ::testing::internal::CaptureStderr();
  raise(SIGTERM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n  Received SIGTERM. Shutting down...\n");
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace tolvark::cli
