/*
 * Tests error wording, reading a descriptor whole or up to a limit, reading in pieces that a
 * callback can stop, opening only a user's regular file, and replacing a file atomically. The
 * local write_file and read_file go through write_all and read_to_end, so every test that prepares
 * a file also exercises those two helpers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"
#include "file_facts.h"
#include "temp_dir.h"

namespace tolvark::system {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::TempDir;

// fchmod after the write sets the exact mode, because open narrows its mode by the umask and
// ignores the mode for a file that already exists.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_GE(fd.get(), 0) << path;
  ASSERT_EQ(write_all(fd.get(), text), 0);
  ASSERT_EQ(fchmod(fd.get(), mode), 0);
}

// This helper returns a value, so it reports failures with EXPECT, since gtest's ASSERT works only
// in void functions. A file that cannot be opened yields empty text.
std::string read_file(const std::string& path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  EXPECT_GE(fd.get(), 0) << path;
  if (fd.get() >= 0) {
    EXPECT_EQ(read_to_end(fd.get(), text), 0);
  }
  return text;
}

TEST(ErrorText, TheTwoWordings) {
  EXPECT_EQ(error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(numbered_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(SystemError{EACCES}), "Permission denied");
  EXPECT_EQ(numbered_error_text(SystemError{EISDIR}), "Is a directory (os error 21)");
}

TEST(ReadToEnd, ReadsEverythingOrUpToTheLimit) {
  TempDir dir;
  std::string big(100000, 'x');
  big[99999] = 'y';
  write_file(dir / "big", big);
  struct Case {
    std::size_t limit;
    std::size_t expected;
  };
  // Limits below, at and above the size: 200000 still yields 100000 bytes, 0 yields nothing, and
  // kNoReadLimit reads all. The prefix kept: shows that bytes are appended.
  const Case cases[] = {{kNoReadLimit, 100000}, {100000, 100000}, {4096, 4096}, {1, 1}, {0, 0}, {200000, 100000}};
  for (const auto& c : cases) {
    Descriptor fd(open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text = "kept:";
    EXPECT_EQ(read_to_end(fd.get(), text, c.limit), 0) << c.limit;
    EXPECT_EQ(text, "kept:" + big.substr(0, c.expected)) << c.limit;
  }
}

TEST(ReadToEnd, AFailedReadGivesItsErrorAndKeepsWhatCameBefore) {
  TempDir dir;
  Descriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string text = "before";
  // A directory descriptor fails with EISDIR, and the string keeps what it held before.
  EXPECT_EQ(read_to_end(folder.get(), text), EISDIR);
  EXPECT_EQ(text, "before");
}

TEST(ReadPieces, StopsWhenTheReaderSaysSo) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Descriptor reading(pipe_ends[0]);
  Descriptor writing(pipe_ends[1]);
  ASSERT_EQ(write_all(writing.get(), "abcdefgh"), 0);
  writing.close_now();
  // A three-byte buffer splits the eight bytes into abc, def and gh. The callback returns false
  // after the second piece, so the first call stops there and the second call starts at g.
  char buffer[3];
  std::vector<std::string> pieces;
  ReadEnd stopped = read_pieces(reading.get(), buffer, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return pieces.size() < 2;
  });
  EXPECT_EQ(stopped.kind, ReadEnd::Kind::kStopped);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def"}));
  ReadEnd ended = read_pieces(reading.get(), buffer, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  EXPECT_EQ(ended.kind, ReadEnd::Kind::kEndOfFile);
  EXPECT_EQ(pieces.back(), "gh");
}

TEST(OwnedFile, OnlyARegularFileOfTheUserOpens) {
  TempDir dir;
  write_file(dir / "plain", "text");
  struct stat info {};
  Descriptor plain = open_owned_file(dir / "plain", info);
  ASSERT_GE(plain.get(), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  ASSERT_EQ(symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
  EXPECT_LT(open_owned_file(dir / "link", info).get(), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_LT(open_owned_file(dir / "fifo", info).get(), 0);
  EXPECT_LT(open_owned_file(dir.path(), info).get(), 0);
  EXPECT_LT(open_owned_file(dir / "missing", info).get(), 0);
}

TEST(AtomicWrite, KeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "settings.json";
  write_file(path, "old", 0640);
  ASSERT_TRUE(write_file_atomically(path, "new text").ok());
  EXPECT_EQ(read_file(path), "new text");
  // With no mode given, the new content keeps the old file's 0640. names_in shows that no
  // temporary file remains.
  EXPECT_EQ(mode_of(path), 0640u);
  ASSERT_TRUE(write_file_atomically(path, "given", 0600).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  // With umask 027, a new file with no mode given comes out 0640, so its mode follows the umask.
  mode_t old_mask = umask(027);
  ASSERT_TRUE(write_file_atomically(dir / "fresh", "x").ok());
  umask(old_mask);
  EXPECT_EQ(mode_of(dir / "fresh"), 0640u);
}

TEST(AtomicWrite, ReplacesALinkItselfNeverItsTarget) {
  TempDir dir;
  write_file(dir / "target", "precious", 0600);
  fs::create_symlink(dir / "target", dir / "config");
  // The link's name now holds a regular file with the new text, while the link's target keeps its
  // old content.
  ASSERT_TRUE(write_file_atomically(dir / "config", "written").ok());
  EXPECT_EQ(read_file(dir / "target"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "config"));
  EXPECT_EQ(read_file(dir / "config"), "written");
}

TEST(AtomicWrite, FailureLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "folder/inside");
  // Writing onto a directory fails with EISDIR, and only folder remains, so no temporary file is
  // left behind.
  auto onto_folder = write_file_atomically(dir / "folder", "x");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(numbered_error_text(onto_folder.failure()), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
  auto no_folder = write_file_atomically(dir / "missing/file", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(numbered_error_text(no_folder.failure()), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvark::system
