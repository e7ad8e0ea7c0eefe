#include "system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"

namespace tolvark::cli {
namespace {

constexpr mode_t kPermissionBits = 07777;

Error error_of(int number) { return Error{system::numbered_error_text(number)}; }

Result<std::string> read_all(int fd) {
  std::string text;
  if (int error = system::read_to_end(fd, text); error != 0) return error_of(error);
  return text;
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

bool is_regular_file_itself(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<mode_t> file_mode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & kPermissionBits;
}

Result<Done> copy_to_new_file(const std::string& from, const std::string& to) {
  system::Descriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return error_of(errno);
  struct stat info {};
  if (fstat(source.get(), &info) != 0) return error_of(errno);
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  auto text = read_all(source.get());
  if (!text) return Error{text.error()};

  system::Descriptor copy(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return error_of(errno);
  int error = system::write_all(copy.get(), *text);
  if (error == 0 &&
      (fchmod(copy.get(), info.st_mode & kPermissionBits) != 0 || fsync(copy.get()) != 0 || !copy.close_now())) {
    error = errno;
  }
  if (error != 0) {
    unlink(to.c_str());
    return error_of(error);
  }
  return Done{};
}

}  // namespace tolvark::cli
