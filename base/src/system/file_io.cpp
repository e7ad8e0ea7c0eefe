/*
 * Reads and writes descriptors whole, retrying interrupted calls; checks that an opened file is a
 * regular file owned by the effective user; and replaces a file by writing a hidden temporary
 * beside it and renaming it over the target. read_pieces drives the reading loop and hands each
 * chunk to a callback, and read_to_end caps that loop at a byte limit. write_file_atomically keeps
 * an existing regular file's permission bits, or derives new ones from the process umask.
 */
#include "base/system/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tolvark::system {
namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

// The umask can only be read by setting it, so it is set to 0 and the old value is put straight
// back.
mode_t creation_mask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

ReadEnd read_pieces(int fd, std::span<char> buffer, const std::function<bool(std::string_view)>& take) {
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadEnd{ReadEnd::Kind::kFailed, errno};
    if (n == 0) return ReadEnd{};
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ReadEnd{ReadEnd::Kind::kStopped};
  }
}

int read_to_end(int fd, std::string& out, std::size_t limit) {
  if (limit == 0) return 0;
  char buffer[kReadChunkBytes];
  std::size_t left = limit;
  // The span is cut to the limit so a read never asks for more than can be kept; for example,
  // limit 100 reads at most 100 bytes rather than 16 KiB. The callback still trims each piece to
  // what is left and stops once left reaches 0.
  ReadEnd end = read_pieces(fd, std::span<char>(buffer, std::min(sizeof buffer, limit)), [&](std::string_view piece) {
    piece = piece.substr(0, left);
    out.append(piece);
    left -= piece.size();
    return left > 0;
  });
  // Stopping at the limit and reaching end of file both count as success (0); only a read failure
  // returns its errno.
  return end.kind == ReadEnd::Kind::kFailed ? end.error : 0;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: give up rather than spin
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool owned_regular_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == ::geteuid(); }

Descriptor open_owned_file(const std::string& path, struct stat& info) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NOFOLLOW refuses a symbolic link as the final component, and O_NONBLOCK keeps the open from
  // waiting on a special file before fstat rejects it as not regular.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !owned_regular_file(info)) return Descriptor();
  return fd;
}

Result<Done, SystemError> write_file_atomically(const std::string& path, std::string_view content,
                                                std::optional<mode_t> mode) {
  if (!mode) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      mode = info.st_mode & kPermissionBits;
    } else {
      // With no existing regular file, the mode is the one a new file would get; for example,
      // umask 022 gives 0644.
      mode = 0666 & ~creation_mask();
    }
  }
  std::filesystem::path target(path);
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".tolvark-XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600: nobody else can
  // read the text before it has its final bits.
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return SystemError{errno};
  auto fail = [&](int error) -> Result<Done, SystemError> {
    ::unlink(temporary.c_str());
    return SystemError{error};
  };
  if (int error = write_all(fd.get(), content); error != 0) return fail(error);
  // fsync comes before rename so the renamed file already holds the data on disk; close_now is
  // checked because a failing close can report a lost write.
  if (::fchmod(fd.get(), *mode) != 0 || ::fsync(fd.get()) != 0 || !fd.close_now()) return fail(errno);
  // rename replaces the target in one step, so readers see either the old content or the new.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return Done{};
}

}  // namespace tolvark::system
