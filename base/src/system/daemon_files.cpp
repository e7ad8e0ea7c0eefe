#include "base/system/daemon_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/system/descriptor.h"
#include "base/system/file_io.h"
#include "base/text/decimal.h"
#include "base/text/unicode.h"

namespace tolvark::system {

std::string daemon_dir() {
  const char* dir = std::getenv(kDaemonDirEnvVar);
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

std::string lock_file_path(std::uint16_t port) { return fmt::format("{}/tolvark_{}.lock", daemon_dir(), port); }
std::string pid_file_path() { return daemon_dir() + "/tolvark.pid"; }
std::string log_file_path() { return daemon_dir() + "/tolvark.log"; }
std::string stop_marker_path(std::uint16_t port) { return fmt::format("{}/tolvark_{}.stopping", daemon_dir(), port); }

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  auto value = text::parse_unsigned(text::trim(text), UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> read_process_id_file(const std::string& path) {
  struct stat info {};
  Descriptor fd = open_owned_file(path, info);
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  if (read_to_end(fd.get(), text) != 0) return std::nullopt;
  return parse_process_id(text);
}

int open_daemon_log(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() >= 0) {
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && owned_regular_file(info)) {
      if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return -1;
      return fd.release();
    }
  } else {
    int open_error = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || owned_regular_file(info)) {
      errno = open_error;
      return -1;
    }
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

bool create_stop_marker(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  constexpr std::string_view kText = "stopping";
  return ::write(fd.get(), kText.data(), kText.size()) == static_cast<ssize_t>(kText.size());
}

}  // namespace tolvark::system
