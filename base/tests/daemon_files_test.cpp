#include <fcntl.h>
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

#include <gtest/gtest.h>

#include "base/system/daemon_files.h"
#include "temp_dir.h"

namespace tolvark::system {
namespace {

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

// Never the shared folder itself: the user's runtime directory when it is
// theirs, else a directory of the user's own under /tmp.
TEST(DaemonFiles, DirectoryChoice) {
  TempDir runtime;
  const uid_t me = ::geteuid();
  std::string link = runtime / "link";
  ASSERT_EQ(symlink(runtime.path().c_str(), link.c_str()), 0);
  struct Case {
    const char* label;
    const char* override_dir;
    std::string runtime_dir;
    uid_t uid;
    std::string dir;
  };
  const Case cases[] = {
      {"override", "/somewhere", runtime.path(), me, "/somewhere"},
      {"empty override", "", runtime.path(), me, runtime / "tolvark"},
      {"runtime dir of ours", nullptr, runtime.path(), me, runtime / "tolvark"},
      {"trailing slash", nullptr, runtime.path() + "/", me, runtime / "tolvark"},
      {"runtime dir of another user", nullptr, runtime.path(), me + 1, "/shared/tolvark-" + std::to_string(me + 1)},
      {"relative runtime dir", nullptr, "relative", me, "/shared/tolvark-" + std::to_string(me)},
      {"runtime dir through a link", nullptr, link, me, "/shared/tolvark-" + std::to_string(me)},
      {"missing runtime dir", nullptr, runtime / "missing", me, "/shared/tolvark-" + std::to_string(me)},
      {"no runtime dir", nullptr, "", me, "/shared/tolvark-" + std::to_string(me)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daemon_dir_from(c.override_dir, c.runtime_dir.c_str(), c.uid, "/shared"), c.dir) << c.label;
  }
  EXPECT_EQ(daemon_dir_from(nullptr, nullptr, 0, "/tmp"), "/tmp/tolvark-0");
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

TEST(DaemonFiles, StopMarkerIsCreatedExclusively) {
  TempDir dir;
  std::string marker = dir / "tolvark_8080.stopping";
  EXPECT_TRUE(create_stop_marker(marker));
  EXPECT_EQ(read_file(marker), "stopping");
  EXPECT_FALSE(create_stop_marker(marker));

  std::string target = dir / "victim";
  write_file(target, "keep");
  std::string linked = dir / "tolvark_9000.stopping";
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  EXPECT_FALSE(create_stop_marker(linked));
  EXPECT_EQ(read_file(target), "keep");
}

}  // namespace
}  // namespace tolvark::system
