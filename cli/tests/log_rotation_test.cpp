/*
 * Tests rotate_daemon_log on files grown to a chosen size: below kLogRotationBytes nothing
 * happens, at or above it the log moves to .1 while older copies shift up one number, and a
 * missing log is left alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/init.h"
#include "test_support.h"

namespace tolvark::cli {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Creates or truncates the file and sets its length with ftruncate, so a file of kLogRotationBytes
// needs no data written; a failed ASSERT ends only this helper, not the calling test.
void make_sized_file(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// One byte short leaves the log where it is; at exactly the threshold the whole file,
// kLogRotationBytes bytes, becomes .1 and no log remains.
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
