/*
 * Tests the process helpers. One test checks which 64-bit identifiers become a single pid that may
 * be signalled. The others check how spawn_child starts a program: its arguments, environment
 * changes, redirected output, exit code, death by signal and the error text for a missing program.
 * One test gives the parent a blocked signal, ignored SIGINT and SIGPIPE, and a descriptor without
 * close-on-exec. It then checks that the child sees none of these.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include "system/process.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(SignalTargets, OnlySingleProcessesAreAddressed) {
  struct Case {
    std::uint64_t id;
    std::optional<pid_t> pid;
  };
  // Only 2 through INT_MAX map to a pid: 0 and 1 are refused, and so is every value too large for
  // a positive pid_t.
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, 2},
      {4242, 4242},
      {INT_MAX, INT_MAX},
      {static_cast<std::uint64_t>(INT_MAX) + 1, {}},
      {4294967295u, {}},
      {4294967296u, {}},
      {UINT64_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(single_process_id(c.id), c.pid) << c.id;
}

TEST(SignalTargets, RefusedIdentifiersAreNeverSignalled) {
  // Signal 0 only asks whether a signal could be sent, so a wrong answer here
  // would show without harming anything.
  EXPECT_FALSE(send_signal(0, 0));
  // The largest 32-bit value is refused instead of being cut down to a pid_t, so it never reaches
  // kill.
  EXPECT_FALSE(send_signal(4294967295u, 0));
  EXPECT_FALSE(send_signal(1, 0));
  // This process exists and may signal itself, so a permitted identifier does succeed.
  EXPECT_TRUE(send_signal(static_cast<std::uint64_t>(getpid()), 0));
}

TEST(Spawn, ArgumentsEnvironmentAndExitCode) {
  TempDir dir;
  std::string out = dir / "out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  setenv("CLI_TEST_KEPT", "kept", 1);
  setenv("CLI_TEST_REMOVED", "gone", 1);
  ChildSpec spec;
  spec.program = "/bin/sh";
  // With "sh" as $0, "a b" is $1 and arrives as one argument. ${CLI_TEST_REMOVED-unset} prints
  // unset only when the variable is absent, not merely empty.
  spec.args = {"-c",
               "printf '%s|%s|%s|%s' \"$1\" \"$CLI_TEST_KEPT\" \"${CLI_TEST_REMOVED-unset}\" \"$CLI_TEST_SET\"; exit 7",
               "sh", "a b"};
  spec.output = ChildStream::from(fd);
  // A nullopt change removes an inherited variable; a value adds one or overrides it.
  spec.env_changes = {{"CLI_TEST_REMOVED", std::nullopt}, {"CLI_TEST_SET", "set"}};
  auto child = spawn_child(spec);
  close(fd);
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->signal);
  EXPECT_EQ(read_file(out), "a b|kept|unset|set");
  unsetenv("CLI_TEST_KEPT");
  unsetenv("CLI_TEST_REMOVED");
}

TEST(Spawn, ChildrenGetACleanSignalStateAndNoExtraDescriptors) {
  TempDir dir;
  std::string out = dir / "out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int null_fd = open("/dev/null", O_RDONLY);
  // A descriptor numbered 50 or more without close-on-exec, which a child would inherit unless
  // spawn_child closes extra descriptors.
  int leaked = fcntl(null_fd, F_DUPFD, 50);  // not close-on-exec
  close(null_fd);
  ASSERT_GE(leaked, 50);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // The old mask is kept so it can be restored right after spawning.
  sigprocmask(SIG_BLOCK, &blocked, &previous);

  ChildSpec spec;
  spec.program = "/bin/sh";
  // /proc/self belongs to grep itself, which inherits what the shell got.
  spec.args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"};
  spec.output = ChildStream::from(fd);
  auto child = spawn_child(spec);
  // Restored at once so later tests, and the children they start, get the usual mask and
  // dispositions.
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  close(fd);
  close(leaked);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  std::string text = read_file(out);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  std::size_t ignored_at = text.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << text;
  // Skips the 8 characters of "SigIgn:\t" and parses the hex mask, where signal n is bit n-1.
  unsigned long long ignored = std::strtoull(text.c_str() + ignored_at + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << text;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  // The spaces around the number keep 50 from matching inside 150 or 500.
  EXPECT_EQ(text.find(" " + std::to_string(leaked) + " "), std::string::npos) << text;
}

TEST(Spawn, MissingProgramIsAnError) {
  ChildSpec spec;
  spec.program = "/nonexistent/program";
  auto child = spawn_child(spec);
  ASSERT_FALSE(child.ok());
  // The OS error text, with errno 2 for the missing path.
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, WaitReportsADeathBySignal) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  // $$ is the shell's own pid, so the shell kills itself: status has a signal and no exit code.
  spec.args = {"-c", "kill -TERM $$"};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGTERM);
}

}  // namespace
}  // namespace tolvark::cli
