/*
 * Takes a per-agent lock file in the daemon folder. take opens or creates the file, checks it,
 * flocks it without waiting, confirms that the path still names the locked file, and writes this
 * process's PID. The destructor unlinks the file.
 */
#include "system/wrap_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/system/daemon_files.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"

namespace tolvark::cli {
namespace {

// How often the path is opened again when the file held turns out to have
// been removed by the wrap that held it before.
constexpr int kOpenAttempts = 5;

CliError lock_failure(const std::string& path, std::string cause) {
  return error_with_cause(fmt::format("Failed to take the wrap lock {}", path), std::move(cause));
}

}  // namespace

CliResult<WrapLock> WrapLock::take(std::string_view agent) {
  // The directory is the user's own and checked, so no other user can hold
  // or replace the lock in it.
  auto dir = system::checked_daemon_dir();
  if (!dir) return CliError{dir.error(), {}};
  std::string path = (std::filesystem::path(dir.value()) / fmt::format("tolvark_wrap_{}.lock", agent)).string();
  // A pass repeats only when the locked file no longer sits at the path, as after a previous
  // holder's unlink; kOpenAttempts bounds how often this can happen.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    system::Descriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
      if (errno == ELOOP) return lock_failure(path, "it is a symbolic link");
      return lock_failure(path, system::numbered_error_text(errno));
    }
    struct stat held {};
    if (fstat(fd.get(), &held) != 0) return lock_failure(path, system::numbered_error_text(errno));
    if (!system::owned_regular_file(held)) return lock_failure(path, "it is not a regular file of this user");
    // EWOULDBLOCK means another process holds the lock; its PID is read from the file for the
    // message.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return lock_failure(path, system::numbered_error_text(errno));
      auto pid = system::read_process_id_file(path);
      return CliError{fmt::format("Another `tolvark wrap {}` is running ({}) and holds {}; this wrap changed nothing.",
                                  agent, pid ? fmt::format("PID {}", *pid) : std::string("PID unknown"), path),
                      {}};
    }
    struct stat named {};
    // Device and inode must match the descriptor's. A missing path or a different file means this
    // lock sits on a removed file, so the path is opened again.
    if (stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // Truncating first keeps digits of an earlier, longer PID from surviving.
    if (ftruncate(fd.get(), 0) != 0) return lock_failure(path, system::numbered_error_text(errno));
    if (int error = system::write_all(fd.get(), fmt::format("{}\n", getpid())); error != 0) {
      return lock_failure(path, system::numbered_error_text(error));
    }
    return WrapLock(std::move(fd), std::move(path));
  }
  return lock_failure(path, "it kept being replaced while this wrap tried to hold it");
}

// fd_ closes only after this body, so the file is unlinked while still locked; with a negative
// descriptor nothing is removed.
WrapLock::~WrapLock() {
  if (fd_.get() >= 0) unlink(path_.c_str());
}

}  // namespace tolvark::cli
