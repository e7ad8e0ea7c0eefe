/*
 * Checks the proxy's startup steps. Pure helpers are called directly with fixed inputs. Other
 * tests start the real program as a child process and read its /proc entries or its stderr. The
 * open-file limit test lowers this process's soft limit before spawning, because the child
 * inherits it, and restores it afterwards. The owner-lookup tests first feed canned results to
 * `verify_owner_lookup`. They then make the real lookup fail in a forked child, which installs a
 * seccomp filter before exec so the test process keeps its netlink sockets.
 */
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app_state.h"
#include "base/system/descriptor_limit.h"
#include "peer_owner.h"
#include "proxy.h"
#include "proxy_process.h"

namespace tolvark::proxy {
namespace {

TEST(Startup, EventsPathFromHomeThenAppDataThenTmp) {
  EXPECT_EQ(choose_events_path("/home/u", "/appdata"), "/home/u/.tolvark/events.ndjson");
  // A home that is set but empty still wins over app data: it is joined as is, which gives a path
  // relative to the working folder.
  EXPECT_EQ(choose_events_path("", "/appdata"), ".tolvark/events.ndjson");
  // Only a null home falls back to app data; with both null the path is a fixed file in /tmp.
  EXPECT_EQ(choose_events_path(nullptr, "/appdata"), "/appdata/Tolvark/events.ndjson");
  EXPECT_EQ(choose_events_path(nullptr, nullptr), "/tmp/tolvark-events.ndjson");
}

TEST(Startup, ParentFoldersAreCreatedAndFailuresIgnored) {
  tolvark::testing::TempDir dir;
  std::string path = dir / "a/b/events.ndjson";
  // Both a and a/b must be created, since the check below needs the whole chain.
  create_parent_dirs(path);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  dir.write("file", "x");
  // "file" is a regular file, so file/sub cannot be created; the test passes as long as the call
  // returns without throwing.
  create_parent_dirs(dir / "file/sub/events.ndjson");  // cannot be made: no error
  create_parent_dirs("events.ndjson");                    // no parent at all
}

// The soft limit of open descriptors of process `pid`, from /proc.
std::string soft_open_file_limit(pid_t pid) {
  // Each /proc/<pid>/limits line holds a label, then the soft and the hard value in columns, the
  // soft one first.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::string rest = line.substr(std::string_view("Max open files").size());
      std::size_t start = rest.find_first_not_of(' ');
      // Skips the padding after the label and takes up to the next space: "Max open files     1024
      // 4096     files" gives "1024".
      return rest.substr(start, rest.find(' ', start) - start);
    }
  }
  // Empty when the file cannot be read or has no such line, which then fails the caller's
  // comparison.
  return "";
}

TEST(Startup, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // The soft limit is lowered to 256, which must leave it clearly below the hard one for the raise
  // to be observable.
  if (original.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  // Only the soft limit changes; the child started below inherits 256 and must raise it itself.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // The program started with the low soft limit runs with the hard one.
  tolvark::testing::TempDir dir;
  {
    tolvark::testing::ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
    // Once the listening line appears, startup has passed the point where the limit is raised, so
    // /proc shows the final value.
    ASSERT_TRUE(proxy.wait_for_out("HTTP API server listening"));
    EXPECT_EQ(soft_open_file_limit(proxy.pid()), std::to_string(original.rlim_max));
  }

  // The same raise in this process returns the new soft limit, which must equal the hard one.
  EXPECT_EQ(system::raise_open_file_limit(), static_cast<std::uint64_t>(original.rlim_max));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  // Puts the soft limit back for later tests in this binary.
  setrlimit(RLIMIT_NOFILE, &original);
}

TEST(Startup, UpstreamSettingsFromFlags) {
  // Without key or URL both bases keep their provider defaults and SSE is forced; shadow follows
  // the last flag.
  UpstreamSettings plain = initial_upstream_settings(std::nullopt, std::nullopt, false);
  EXPECT_EQ(plain.openai_base_url, "https://api.openai.com");
  EXPECT_EQ(plain.anthropic_base_url, "https://api.anthropic.com");
  EXPECT_FALSE(plain.api_key);
  EXPECT_TRUE(plain.force_sse);
  EXPECT_FALSE(plain.shadow);

  // A single upstream URL replaces both bases alike, and the key is kept as given.
  UpstreamSettings given = initial_upstream_settings("k", "http://127.0.0.1:9/v1", true);
  EXPECT_EQ(given.openai_base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(given.anthropic_base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(given.api_key.value_or(""), "k");
  EXPECT_TRUE(given.force_sse);
  EXPECT_TRUE(given.shadow);
}

TEST(Startup, OwnerLookupIsVerifiedOnTheProxysOwnListener) {
  using Found = Result<std::optional<system::SocketOwner>>;
  const std::string prefix = "Cannot verify the owner of local connections: ";
  struct Case {
    const char* name;
    Found found;
    std::string error;  // empty: verified
  };
  // Each case is one result the lookup can give: an owner with this user's id, an error, nothing
  // found, or another user's id. Only the first verifies; the others must give the exact message.
  const Case cases[] = {
      {"own user", std::optional<system::SocketOwner>(system::SocketOwner{::geteuid(), 7}), ""},
      {"lookup fails", Error{"no socket diagnostics: Permission denied"},
       prefix + "no socket diagnostics: Permission denied"},
      {"listener not found", std::optional<system::SocketOwner>(),
       prefix + "the proxy's own listener on 127.0.0.1:4321 was not found"},
      {"another user", std::optional<system::SocketOwner>(system::SocketOwner{::geteuid() + 1, 7}),
       prefix + "the proxy's own listener on 127.0.0.1:4321 is reported as owned by user " +
           std::to_string(::geteuid() + 1) + ", not " + std::to_string(::geteuid())},
  };
  for (const auto& c : cases) {
    std::uint16_t asked = 0;
    // The injected lookup records the port it was asked for, proving the check looks up its own
    // listener's port.
    auto verified = verify_owner_lookup(4321, [&](std::uint16_t port) {
      asked = port;
      return c.found;
    });
    EXPECT_EQ(asked, 4321) << c.name;
    EXPECT_EQ(verified.ok(), c.error.empty()) << c.name;
    if (!verified.ok()) {
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }

  // The real lookup on a real listener of this process.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free loopback port, so this listener belongs to this process and
  // user.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  // The overload without a lookup function uses the real socket diagnostics.
  auto real = verify_owner_lookup(listener.local_endpoint().port());
  EXPECT_TRUE(real.ok()) << real.error();
}

// Makes socket(AF_NETLINK, ...) fail with EACCES for this process and what
// it runs, as a sandbox without socket diagnostics does.
bool refuse_netlink_sockets() {
#if defined(__x86_64__)
  // The arch field is compared first, so syscall numbers are only read for the ABI this file was
  // built for.
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  // Other architectures get no filter, and the caller then exits with its own status.
  return false;
#endif
  // Steps: load the arch; on a match skip the next step, otherwise allow; load the syscall number;
  // anything but socket jumps three ahead to the final allow; for socket, load the domain and
  // return EACCES when it is AF_NETLINK, else allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      // The low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may only install a filter after setting no_new_privs, and the && keeps
  // the filter off if that fails. The filter stays with the process across exec, which carries it
  // into the program.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Startup, WithoutSocketDiagnosticsTheProgramSaysWhyAndExits) {
  tolvark::testing::TempDir dir;
  const std::string err_path = dir / "err.txt";
  const std::string port = std::to_string(tolvark::testing::free_port());
  pid_t pid = ::fork();
  if (pid == 0) {
    // The originals are close-on-exec but the dup2 copies are not, so only stderr and stdout stay
    // open in the program.
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Statuses 90 to 93 mark a failure of the child's own setup, kept apart from the status 1 the
    // program is expected to give.
    if (err < 0 || null < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(90);
    // The program runs with its working folder and HOME in the temporary folder, so files it
    // derives from either land there.
    if (::chdir(dir.path().c_str()) != 0 || ::setenv("HOME", dir.path().c_str(), 1) != 0) ::_exit(91);
    // The filter is installed after fork, so only the child and what it runs lose netlink sockets.
    if (!refuse_netlink_sockets()) ::_exit(92);
    ::execl(TOLVARK_PROXY_EXE, TOLVARK_PROXY_EXE, "--port", port.c_str(), "--no-connect", nullptr);
    ::_exit(93);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = tolvark::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  // A child still running is killed and reaped before the assertion fails, so no process outlives
  // the test.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "still running with the lookup failing";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream err(err_path);
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // The whole of stderr must be this one line: the lookup error behind the check's message and
  // "Error: ".
  EXPECT_EQ(text, "Error: Cannot verify the owner of local connections: no socket diagnostics: Permission denied\n");
}

}  // namespace
}  // namespace tolvark::proxy
