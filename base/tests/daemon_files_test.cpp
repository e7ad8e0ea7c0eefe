#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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
  EXPECT_EQ(lock_file_path(8080), "/tmp/tolvark_8080.lock");
  EXPECT_EQ(pid_file_path(), "/tmp/tolvark.pid");
  EXPECT_EQ(log_file_path(), "/tmp/tolvark.log");
  EXPECT_EQ(stop_marker_path(8080), "/tmp/tolvark_8080.stopping");
  setenv(kDaemonDirEnvVar, "", 1);
  EXPECT_EQ(daemon_dir(), "/tmp");
  unsetenv(kDaemonDirEnvVar);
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
