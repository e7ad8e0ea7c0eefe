/*
 * Tests the helpers that place and handle the daemon's files: their paths, parsing a process id
 * from text and from a file, opening the log, creating the stop marker, and rotating the log.
 * Paths go under a folder named by an environment hook, or /tmp when the hook is unset. File tests
 * work in a temporary folder with real symlinks, FIFOs and folders, showing that the pid reader
 * and the log and marker openers act only on regular files and never write through a link.
 * Rotation tests build files of exact sizes around kLogRotationBytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/init.h"
#include "system/daemon_files.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// With the hook set, every path moves into that folder; unset, the paths fall back to /tmp. Lock
// and stop-marker names carry the port, while the pid and log names do not.
TEST(DaemonFiles, PathsFollowTheTestHook) {
  TempDir dir;
  setenv(kDaemonDirTestHook, dir.path().c_str(), 1);
  EXPECT_EQ(lock_file_path(8080), dir / "tolvark_8080.lock");
  EXPECT_EQ(pid_file_path(), dir / "tolvark.pid");
  EXPECT_EQ(log_file_path(), dir / "tolvark.log");
  EXPECT_EQ(stop_marker_path(9000), dir / "tolvark_9000.stopping");
  unsetenv(kDaemonDirTestHook);
  EXPECT_EQ(lock_file_path(8080), "/tmp/tolvark_8080.lock");
  EXPECT_EQ(pid_file_path(), "/tmp/tolvark.pid");
  EXPECT_EQ(log_file_path(), "/tmp/tolvark.log");
  EXPECT_EQ(stop_marker_path(8080), "/tmp/tolvark_8080.stopping");
}

// Surrounding whitespace, a carriage return included, and one leading '+' are allowed. The full
// 32-bit range parses but 4294967296 does not. Blank text, inner spaces, a trailing letter or a
// minus sign give no id.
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

// Only a regular file is read. A symlink is refused even when its target holds a valid id, and a
// FIFO, a folder or a missing path also give nullopt.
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

// The descriptor is close-on-exec, so programs the daemon execs do not inherit it. A new file gets
// mode 0600, and a second open appends rather than truncating, as "one\ntwo\n" shows.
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

// When the log path is a symlink the call still returns a writable descriptor, but its writes
// never reach the link's target. A dangling link does not get its target created.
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

// errno is cleared first so that a stale ENOENT cannot pass the check; the call fails with -1 and
// ENOENT.
TEST(DaemonFiles, LogInAMissingFolderFails) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(open_daemon_log(dir / "missing/tolvark.log"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The marker is created only when nothing exists at the path, and it holds the word "stopping". A
// second call, or a symlink at the path, returns false and leaves the target's content untouched.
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

// ftruncate sets the file's length without writing its bytes, so sizes in mebibytes cost no data.
void make_sized_file(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// Rotation triggers at a size of at least kLogRotationBytes. One byte short leaves the log in
// place, while exactly the limit moves it to ".1" and leaves no live log behind.
TEST(LogRotation, RotatesAtExactlyTenMebibytes) {
  TempDir dir;
  std::string log = dir / "tolvark.log";
  make_sized_file(log, static_cast<off_t>(kLogRotationBytes) - 1);
  rotate_daemon_log(log);
  EXPECT_TRUE(exists(log));
  EXPECT_FALSE(exists(log + ".1"));

  make_sized_file(log, static_cast<off_t>(kLogRotationBytes));
  rotate_daemon_log(log);
  EXPECT_FALSE(exists(log));
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), kLogRotationBytes);
}

// Existing copies shift up by one before the log becomes ".1". With .1 to .5 present, copy1 to
// copy4 end in .2 to .5, so the former .5 content is gone.
TEST(LogRotation, ShiftsTheCopiesAndDropsTheOldest) {
  TempDir dir;
  std::string log = dir / "tolvark.log";
  make_sized_file(log, static_cast<off_t>(kLogRotationBytes) + 5);
  for (int copy = 1; copy <= 5; ++copy) write_file(log + "." + std::to_string(copy), "copy" + std::to_string(copy));
  rotate_daemon_log(log);
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), kLogRotationBytes + 5);
  EXPECT_EQ(read_file(log + ".2"), "copy1");
  EXPECT_EQ(read_file(log + ".3"), "copy2");
  EXPECT_EQ(read_file(log + ".4"), "copy3");
  EXPECT_EQ(read_file(log + ".5"), "copy4");
  EXPECT_FALSE(exists(log));
}

// Copies move one slot at a time, so a missing .1 does not stop .2 from moving to .3: the gap
// moves up rather than closing. A missing log is left alone without error.
TEST(LogRotation, GapsInTheCopiesAreSkipped) {
  TempDir dir;
  std::string log = dir / "tolvark.log";
  make_sized_file(log, static_cast<off_t>(kLogRotationBytes));
  write_file(log + ".2", "copy2");
  rotate_daemon_log(log);
  EXPECT_TRUE(exists(log + ".1"));
  EXPECT_FALSE(exists(log + ".2"));
  EXPECT_EQ(read_file(log + ".3"), "copy2");

  rotate_daemon_log(dir / "missing.log");  // nothing to do, nothing thrown
}

}  // namespace
}  // namespace tolvark::cli
