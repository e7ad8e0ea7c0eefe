#include "system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "system/descriptor.h"

namespace tolvark::cli {
namespace {

constexpr mode_t kPermissionBits = 07777;

Error last_error() { return Error{system_error_text(errno)}; }

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> read_all(int fd) {
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

mode_t creation_mask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

Result<std::optional<std::string>> read_file_if_present(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot stall the open.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return last_error();
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return last_error();
  if (S_ISDIR(info.st_mode)) return Error{system_error_text(EISDIR)};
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

Result<Done> write_file_atomically(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  if (!mode) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      mode = info.st_mode & kPermissionBits;
    } else {
      mode = 0666 & ~creation_mask();
    }
  }
  std::filesystem::path target(path);
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".tolvark-XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600: nobody else can
  // read the text before it has its final bits.
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  auto fail = [&]() -> Result<Done> {
    Error error = last_error();
    unlink(temporary.c_str());
    return error;
  };
  if (!write_all(fd.get(), content) || fchmod(fd.get(), *mode) != 0 || fsync(fd.get()) != 0 || !fd.close_now()) {
    return fail();
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) return fail();
  return Done{};
}

Result<Done> copy_to_new_file(const std::string& from, const std::string& to) {
  Descriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return last_error();
  struct stat info {};
  if (fstat(source.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  auto text = read_all(source.get());
  if (!text) return Error{text.error()};

  Descriptor copy(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return last_error();
  if (!write_all(copy.get(), *text) || fchmod(copy.get(), info.st_mode & kPermissionBits) != 0 ||
      fsync(copy.get()) != 0 || !copy.close_now()) {
    Error error = last_error();
    unlink(to.c_str());
    return error;
  }
  return Done{};
}

}  // namespace tolvark::cli
