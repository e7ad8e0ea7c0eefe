/*
 * Picks the folder for the daemon files from an environment variable, falling back to /tmp, and
 * builds the lock and log paths in it. It opens the log for appending only when it is a regular
 * file of this user, and otherwise opens the null device.
 */
#include "supervisor/daemon_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tolvark::proxy {

std::string daemon_dir() {
  const char* dir = std::getenv(std::string(kDaemonDirEnvVar).c_str());
  // Unset or empty gives "/tmp", so port 8080 locks "/tmp/tolvark_8080.lock".
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

std::string lock_file_path(std::uint16_t port) { return fmt::format("{}/tolvark_{}.lock", daemon_dir(), port); }

std::string log_file_path() { return daemon_dir() + "/tolvark.log"; }

int open_supervisor_log() {
  // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path.
  int fd = ::open(log_file_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    struct stat info {};
    bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    int flags = ::fcntl(fd, F_GETFL);
    // The descriptor is kept only once O_NONBLOCK is cleared, so later writes block normally.
    if (ours && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    ::close(fd);
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

int open_null_input() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace tolvark::proxy
