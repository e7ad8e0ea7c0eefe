/*
 * Implements the front end's small-file reads and writes on top of the base descriptor and
 * atomic-write helpers. Reads open non-blocking, then check the file type on the open descriptor
 * before reading the whole file. write_user_file checks the path with lstat and resolves a link
 * through write_destination. It then replaces the file atomically, or rewrites it in place through
 * write_in_place when the file has several hard links. Failures become Error values with the
 * system text for the error number.
 */
#include "system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"

namespace tolvark::cli {
namespace {

// The permission bits including setuid, setgid and sticky; used to compare and report a file's
// mode.
constexpr mode_t kPermissionBits = 07777;
// A copy never carries the setuid, setgid or sticky bits of its original.
constexpr mode_t kCopiedPermissionBits = 0777;

Error error_of(int number) { return Error{system::numbered_error_text(number)}; }

Result<std::string> read_all(int fd) {
  std::string text;
  if (int error = system::read_to_end(fd, text); error != 0) return error_of(error);
  return text;
}

// Where a write to `path` goes: `path` itself, or the file its symbolic
// link leads to. Refuses a link that leads nowhere.
Result<std::string> write_destination(const std::string& path, const struct stat& link_info) {
  if (!S_ISLNK(link_info.st_mode)) return path;
  std::error_code error;
  // canonical resolves the whole chain of links and fails when the final target is missing, so a
  // dangling link reaches the error branches below.
  std::filesystem::path target = std::filesystem::canonical(path, error);
  if (!error) return target.string();
  std::error_code unreadable;
  std::string named = std::filesystem::read_symlink(path, unreadable).string();
  if (error == std::errc::no_such_file_or_directory)
    return Error{fmt::format("{} is a symbolic link to {}, which does not exist", path, named)};
  return Error{fmt::format("{} is a symbolic link to {}, which cannot be followed: {}", path, named,
                           system::numbered_error_text(error.value()))};
}

// Writes `content` into the regular file at `path`, whose status is `known`,
// in place: the file keeps its inode, so every hard link to it sees the new
// text. The space is reserved before the first byte changes, so a full disk
// refuses the write with the file as it was; a later failure puts the old
// text back as far as the system lets it.
Result<Done> write_in_place(const std::string& path, const struct stat& known, std::string_view content,
                            std::optional<mode_t> mode) {
  // O_NOFOLLOW refuses a link put in place of `path` since it was checked; O_NONBLOCK keeps a FIFO
  // from stalling the open.
  system::Descriptor fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return error_of(errno);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return error_of(errno);
  // Matching device and inode against the earlier stat detects that another file took this name
  // between the checks.
  if (info.st_dev != known.st_dev || info.st_ino != known.st_ino || !system::owned_regular_file(info))
    return Error{fmt::format("{} changed while it was being written", path)};
  std::string old;
  // The old text is kept in memory so it can be written back if the new text cannot be written in
  // full.
  if (int error = system::read_to_end(fd.get(), old); error != 0) return error_of(error);
  if (!content.empty()) {
    // posix_fallocate returns the error number instead of setting errno. It may already have grown
    // the file, so ftruncate shrinks it back to old.size().
    if (int error = posix_fallocate(fd.get(), 0, static_cast<off_t>(content.size())); error != 0) {
      (void)!ftruncate(fd.get(), static_cast<off_t>(old.size()));
      return error_of(error);
    }
  }
  // Rewrites from offset 0, then cuts the file to the text's length and flushes it. For example,
  // 10 bytes replacing 40 leave a 10-byte file. Returns 0, or the errno of the first step that
  // failed.
  auto put = [&](std::string_view text) {
    if (lseek(fd.get(), 0, SEEK_SET) != 0) return errno;
    if (int error = system::write_all(fd.get(), text); error != 0) return error;
    if (ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return errno;
    return fsync(fd.get()) == 0 ? 0 : errno;
  };
  if (int error = put(content); error != 0) {
    // The outcome of restoring is ignored; the reported error is the one from writing the new
    // content.
    put(old);
    return error_of(error);
  }
  if (mode && (info.st_mode & kPermissionBits) != *mode && fchmod(fd.get(), *mode) != 0) return error_of(errno);
  return Done{};
}

}  // namespace

Result<std::optional<std::string>> read_file_if_present(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot stall the open.
  system::Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error_of(errno);
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return error_of(errno);
  if (S_ISDIR(info.st_mode)) return error_of(EISDIR);
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  auto text = read_all(fd.get());
  if (!text) return Error{text.error()};
  return std::optional<std::string>(std::move(text).value());
}

Result<Done> copy_to_new_file(const std::string& from, const std::string& to) {
  system::Descriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return error_of(errno);
  struct stat info {};
  if (fstat(source.get(), &info) != 0) return error_of(errno);
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  auto text = read_all(source.get());
  if (!text) return Error{text.error()};

  // O_CREAT with O_EXCL fails if anything, a link included, is already at `to`. Mode 0600 keeps
  // the partial copy private until fchmod sets its final bits.
  system::Descriptor copy(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return error_of(errno);
  int error = system::write_all(copy.get(), *text);
  if (error == 0 &&
      (fchmod(copy.get(), info.st_mode & kCopiedPermissionBits) != 0 || fsync(copy.get()) != 0 || !copy.close_now())) {
    error = errno;
  }
  if (error != 0) {
    unlink(to.c_str());
    return error_of(error);
  }
  return Done{};
}

Result<std::optional<OwnedFile>> read_owned_file(const std::string& path) {
  system::Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<OwnedFile>();
    // With O_NOFOLLOW, opening a symbolic link fails with ELOOP, which gets its own message.
    if (errno == ELOOP) return Error{"it is a symbolic link"};
    return error_of(errno);
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return error_of(errno);
  if (!S_ISREG(info.st_mode)) return Error{"it is not a regular file"};
  if (!system::owned_regular_file(info)) return Error{"it belongs to another user"};
  auto text = read_all(fd.get());
  if (!text) return Error{text.error()};
  return std::optional<OwnedFile>(OwnedFile{std::move(text).value(), info.st_mode & kPermissionBits});
}

Result<Done> write_user_file(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  std::string destination = path;
  struct stat info {};
  // lstat examines a link at `path` itself rather than its target; ENOENT falls through to
  // creating a new file.
  if (lstat(path.c_str(), &info) == 0) {
    auto followed = write_destination(path, info);
    if (!followed) return Error{followed.error()};
    destination = std::move(followed).value();
    // For a link, `info` now describes the file it leads to, and the checks below apply to that
    // file.
    if (destination != path && stat(destination.c_str(), &info) != 0) return error_of(errno);
    std::string named =
        destination == path ? path : fmt::format("{} (where the symbolic link {} leads)", destination, path);
    if (!system::owned_regular_file(info)) return Error{fmt::format("{} is not a regular file of this user", named)};
    if ((info.st_mode & S_IWUSR) == 0) return Error{fmt::format("{} has no write permission for its owner", named)};
    // Atomic replacement would give the file a new inode and cut it off from its other names, so
    // such a file is rewritten in place.
    if (info.st_nlink > 1) return write_in_place(destination, info, content, mode);
  } else if (errno != ENOENT) {
    return error_of(errno);
  }
  auto written = system::write_file_atomically(destination, content, mode);
  if (!written) return error_of(written.failure().number);
  return Done{};
}

}  // namespace tolvark::cli
