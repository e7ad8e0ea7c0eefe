#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/system/daemon_files.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace tolvark::system {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(DaemonFiles, PathsFollowTheTestHook) {
  TempDir dir;
  setenv(kDaemonDirEnvVar, dir.path().c_str(), 1);
  EXPECT_EQ(lock_file_path(8080), dir / "tolvark_8080.lock");
  EXPECT_EQ(pid_file_path(), dir / "tolvark.pid");
  EXPECT_EQ(log_file_path(), dir / "tolvark.log");
  EXPECT_EQ(stop_marker_path(9000), dir / "tolvark_9000.stopping");
  unsetenv(kDaemonDirEnvVar);
}

// Never the shared folder itself: a directory of the user's own in it, or,
// when another user holds that name, one under the user's home. Nothing
// that differs between two shells of one user plays a part.
TEST(DaemonFiles, DirectoryChoice) {
  TempDir tmp;
  const uid_t me = ::geteuid();
  const std::string mine = tmp / ("tolvark-" + std::to_string(me));
  const std::string fallback = "/home/u/.cache/tolvark";
  struct Case {
    const char* label;
    std::function<void()> make;  // what is at <tmp>/tolvark-<uid> beforehand
    const char* override_dir;
    std::optional<std::string> home;
    std::string dir;
    bool passed_over;
  };
  const Case cases[] = {
      {"override", [] {}, "/somewhere", "/home/u", "/somewhere", false},
      {"missing: made when used", [] {}, nullptr, "/home/u", mine, false},
      {"empty override", [] {}, "", "/home/u", mine, false},
      {"ours", [&] { mkdir(mine.c_str(), 0700); }, nullptr, "/home/u", mine, false},
      {"writable by others",
       [&] {
         mkdir(mine.c_str(), 0700);
         chmod(mine.c_str(), 0777);
       },
       nullptr, "/home/u", fallback, true},
      {"a link", [&] { symlink(tmp.path().c_str(), mine.c_str()); }, nullptr, "/home/u", fallback, true},
      {"a file", [&] { write_file(mine, "x"); }, nullptr, "/home/u", fallback, true},
      {"home is the root", [&] { write_file(mine, "x"); }, nullptr, "/", "/.cache/tolvark", true},
      {"no home: the refused one, whose check says why", [&] { write_file(mine, "x"); }, nullptr, std::nullopt, mine,
       false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(mine);
    c.make();
    DaemonDirChoice choice = daemon_dir_from(c.override_dir, me, tmp.path(), c.home);
    EXPECT_EQ(choice.dir, c.dir) << c.label;
    EXPECT_EQ(choice.passed_over.has_value(), c.passed_over) << c.label;
    if (choice.passed_over) {
      EXPECT_TRUE(choice.passed_over->starts_with("Daemon directory " + mine + " ")) << *choice.passed_over;
    }
  }
  // The same answer in a shell with XDG_RUNTIME_DIR and one without (only
  // looks; nothing is made).
  ScopedEnv no_override(kDaemonDirEnvVar, std::nullopt);
  std::string with_runtime;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
    with_runtime = daemon_dir();
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(daemon_dir(), with_runtime);
  }
  EXPECT_EQ(daemon_dir_from(nullptr, 4242, "/nonexistent", "/home/u").dir, "/nonexistent/tolvark-4242");
}

// Another user's directory in the shared folder: the user's files go under
// the home, checked the same way, and the reason is kept for the message.
TEST(DaemonFiles, AnotherUsersDirectoryLeadsToTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  TempDir tmp;
  const uid_t me = ::geteuid();
  const std::string theirs = tmp / ("tolvark-" + std::to_string(me));
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  DaemonDirChoice choice = daemon_dir_from(nullptr, me, tmp.path(), tmp / "home");
  EXPECT_EQ(choice.dir, tmp / "home/.cache/tolvark");
  ASSERT_TRUE(choice.passed_over);
  EXPECT_EQ(*choice.passed_over, "Daemon directory " + theirs + " is owned by nobody (uid 65534), not by this user");
}

TEST(DaemonFiles, DirectoryIsCheckedBeforeUse) {
  TempDir root;
  // Created when missing, mode 0700 whatever the file-creation mask.
  mode_t old_mask = umask(0);
  auto made = check_daemon_dir(root / "fresh");
  umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, root / "fresh");
  struct stat info {};
  ASSERT_EQ(lstat((root / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(check_daemon_dir(root / "fresh").ok());  // and accepted again

  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;
    std::string error;  // after the path
  };
  const std::string me = std::to_string(::geteuid());
  const Case cases[] = {
      {"group-writable", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0770); },
       " can be written by other users (mode 770), owned by "},
      {"world-writable", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 01777); },
       " can be written by other users (mode 1777), owned by "},
      {"a link", [&](const std::string& p) { symlink((root / "fresh").c_str(), p.c_str()); }, " is a symbolic link, owned by "},
      {"a file", [](const std::string& p) { write_file(p, "x"); }, " is not a directory, owned by "},
  };
  for (const Case& c : cases) {
    std::string path = root / c.label;
    c.make(path);
    auto checked = check_daemon_dir(path);
    ASSERT_FALSE(checked.ok()) << c.label;
    EXPECT_TRUE(checked.error().starts_with("Daemon directory " + path + c.error)) << checked.error();
    EXPECT_NE(checked.error().find("uid " + me), std::string::npos) << checked.error();
  }
  if (::geteuid() == 0) {
    std::string theirs = root / "theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto checked = check_daemon_dir(theirs);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Daemon directory " + theirs + " is owned by nobody (uid 65534), not by this user");
  }
  auto no_parent = check_daemon_dir(root / "missing/tolvark");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "Cannot create the daemon directory " + (root / "missing/tolvark") +
                                   ": No such file or directory");
}

TEST(DaemonFiles, ProcessIdText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"4242\n", 4242},
      {"   4242\n", 4242},
      {"\t4242 \r\n", 4242},
      {"+17", 17},
      {"4294967295", 4294967295u},
      {"00000000017", 17},
      {"0", 0},
      {"abc", {}},
      {"", {}},
      {"\n", {}},
      {"42 43", {}},
      {"-5", {}},
      {"4294967296", {}},
      {"4242x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.pid) << '"' << c.text << '"';
}

TEST(DaemonFiles, ProcessIdFileMustBeARegularFileOfTheUser) {
  TempDir dir;
  write_file(dir / "plain", "  4242\n");
  EXPECT_EQ(read_process_id_file(dir / "plain"), 4242u);
  EXPECT_EQ(read_process_id_file(dir / "missing"), std::nullopt);

  ASSERT_EQ(symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(read_process_id_file(dir / "link"), std::nullopt);

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_process_id_file(dir / "fifo"), std::nullopt);

  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(read_process_id_file(dir / "folder"), std::nullopt);
}

TEST(DaemonFiles, LogIsCreatedPrivateAndAppended) {
  TempDir dir;
  std::string log = dir / "tolvark.log";
  int fd = open_daemon_log(log);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(fd, "one\n", 4), 4);
  close(fd);
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  fd = open_daemon_log(log);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "two\n", 4), 4);
  close(fd);
  EXPECT_EQ(read_file(log), "one\ntwo\n");
}

TEST(DaemonFiles, LogNeverWritesThroughALink) {
  TempDir dir;
  std::string target = dir / "victim";
  write_file(target, "keep\n");
  std::string log = dir / "tolvark.log";
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  int fd = open_daemon_log(log);
  ASSERT_GE(fd, 0);  // the null device
  ASSERT_EQ(write(fd, "junk\n", 5), 5);
  close(fd);
  EXPECT_EQ(read_file(target), "keep\n");

  std::string dangling = dir / "dangling.log";
  ASSERT_EQ(symlink((dir / "absent").c_str(), dangling.c_str()), 0);
  fd = open_daemon_log(dangling);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(exists(dir / "absent"));
}

TEST(DaemonFiles, LogInAMissingFolderFails) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(open_daemon_log(dir / "missing/tolvark.log"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A marker counts while the stop that holds it lives; one left behind by a
// stop that was cut short is taken over, and removed when done.
TEST(DaemonFiles, StopMarkerCountsOnlyWhileHeld) {
  TempDir dir;
  std::string marker = dir / "tolvark_8080.stopping";
  EXPECT_FALSE(examine_stop_marker(marker));
  {
    Descriptor held = hold_stop_marker(marker);
    ASSERT_GE(held.get(), 0);
    EXPECT_EQ(read_file(marker), "stopping");
    auto seen = examine_stop_marker(marker);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->held);
    EXPECT_LT(hold_stop_marker(marker).get(), 0);  // a second stop does not take it
  }
  // The holder ended without removing it: stale, and taken over.
  auto stale = examine_stop_marker(marker);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->held);
  Descriptor again = hold_stop_marker(marker);
  ASSERT_GE(again.get(), 0);
  EXPECT_TRUE(examine_stop_marker(marker)->held);
  release_stop_marker(marker, std::move(again));
  EXPECT_FALSE(exists(marker));

  std::string target = dir / "victim";
  write_file(target, "keep");
  std::string linked = dir / "tolvark_9000.stopping";
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  EXPECT_LT(hold_stop_marker(linked).get(), 0);
  EXPECT_EQ(read_file(target), "keep");
}

// Someone looking at the marker (an `init` asking whether a stop runs, a
// stale removal) holds it for an instant: a stop starting just then still
// takes it, so that the look after it sees the stop.
TEST(DaemonFiles, StopMarkerIsTakenPastALookAtIt) {
  TempDir dir;
  std::string marker = dir / "tolvark_8080.stopping";
  write_file(marker, "stopping");
  Descriptor look(open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(look.get(), LOCK_SH | LOCK_NB), 0);
  std::thread done_looking([&look] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    look = Descriptor();
  });
  Descriptor held = hold_stop_marker(marker);
  done_looking.join();
  ASSERT_GE(held.get(), 0);
  auto seen = examine_stop_marker(marker);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->held);
}

// The check and the unlink happen under the directory's lock: a removal that
// waits for it finds the file that was linked in meanwhile and leaves it.
TEST(DaemonFiles, StaleRemovalNeverTakesAFileLinkedInMeanwhile) {
  TempDir dir;
  std::string lock = dir / "tolvark_8080.lock";
  write_file(lock, "4242\n");
  struct stat stale {};
  ASSERT_EQ(lstat(lock.c_str(), &stale), 0);
  // Kept open so that its number is not given to the new file.
  Descriptor old_file(open(lock.c_str(), O_RDONLY | O_CLOEXEC));

  Descriptor guard(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(guard.get(), LOCK_EX), 0);  // another removal is between its check and its unlink
  std::atomic<int> outcome{-1};
  std::thread remover([&] { outcome = static_cast<int>(remove_same_file(lock, stale)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.load(), -1);  // waits
  // That removal ends and a new supervisor publishes its lock.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  write_file(dir / "draft", "5151\n");
  ASSERT_EQ(link((dir / "draft").c_str(), lock.c_str()), 0);
  flock(guard.get(), LOCK_UN);
  remover.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(Removal::kNotThere));
  EXPECT_EQ(read_file(lock), "5151\n");

  struct stat current {};
  ASSERT_EQ(lstat(lock.c_str(), &current), 0);
  {
    // Held: a live lock, kept by a removal of leftovers, removed by its owner.
    Descriptor holder(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    EXPECT_EQ(remove_same_file(lock, current, IfHeld::kKeep), Removal::kHeld);
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(remove_same_file(lock, current), Removal::kRemoved);
  }
  EXPECT_EQ(remove_same_file(lock, current), Removal::kNotThere);
  EXPECT_TRUE(remove_if_same_file(lock, current));
}

}  // namespace
}  // namespace tolvark::system
