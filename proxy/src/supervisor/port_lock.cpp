/*
 * Takes a per-port lock file by publishing it whole: the process identifier is written and synced
 * into a draft, and the draft is hard-linked to the lock path. A failed link means a file is
 * already there. `examine` then judges that file live or stale, and a stale one is removed before
 * another try. The returned PortLock keeps the locked descriptor, and release removes the path
 * only while it still names that same file.
 */
#include "supervisor/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/system/daemon_files.h"
#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"
#include "base/system/process.h"

namespace tolvark::proxy {

namespace {

// Only a stale file that cannot be removed causes a pause, so the waiting adds up to at most 20 ×
// 25 ms = 500 ms.
constexpr int kMaxAttempts = 20;
constexpr std::chrono::milliseconds kRetryPause{25};
// What is read of a lock file: far more than any process identifier.
constexpr std::size_t kLockFileReadLimit = 4096;

// Files are identified by device and inode, not by path, so a file swapped in under the same name
// counts as another file.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void sync_to_disk(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return;
#endif
  ::fsync(fd);
}

// What is found at the lock path.
struct Found {
  // kGone: nothing is at the path, and the caller simply tries again. kStale: the file was
  // removed. kStuck: its removal failed.
  enum class Kind { kGone, kLive, kStale, kStuck } kind = Kind::kGone;
  std::uint32_t pid = 0;
  int error = 0;  // kStuck: why the stale file could not be removed
};

Found examine(const std::string& path) {
  Found found;
  struct stat seen {};
  // lstat does not follow a link. Comparing its result with that of the opened file catches a path
  // that changed between the two calls.
  if (::lstat(path.c_str(), &seen) != 0) return found;  // gone meanwhile
  struct stat info {};
  system::Descriptor fd = system::open_owned_file(path, info);
  if (fd.get() >= 0 && same_file(info, seen)) {
    // A shared try fails with EWOULDBLOCK only while another descriptor holds the exclusive lock
    // that `publish` takes.
    bool held = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // A read error leaves what came before it, which is then judged.
    std::string text;
    system::read_to_end(fd.get(), text, kLockFileReadLimit);
    auto pid = system::parse_process_id(text);
    // A number proves nothing: the process it names must be a proxy of ours.
    if (held || (pid && system::is_own_program_process(*pid, system::kProxyProgramName))) {
      found.kind = Found::Kind::kLive;
      // A held file with no readable identifier is reported as PID 0.
      found.pid = pid.value_or(0);
      return found;
    }
  }
  found.kind = Found::Kind::kStale;
  // Only the file seen by lstat is removed, judged by device and inode, and errno records why the
  // removal failed.
  if (system::remove_same_file(path, seen, system::IfHeld::kKeep) == system::Removal::kFailed) {
    found.kind = Found::Kind::kStuck;
    found.error = errno;
  }
  return found;
}

// The outcome of one try to publish our lock file.
struct Publish {
  enum class Kind { kTaken, kExists, kWriteFailed, kFailed } kind = Kind::kFailed;
  system::Descriptor fd;  // kTaken: the published file, under our advisory lock
  int error = 0;
};

Publish publish(const std::string& path) {
  Publish out;
  // The process identifier keeps concurrent takers on separate drafts, for example
  // "/tmp/tolvark_8080.lock.4242.tmp".
  std::string draft = fmt::format("{}.{}.tmp", path, ::getpid());
  system::Descriptor fd;
  for (int i = 0; i < 2 && fd.get() < 0; ++i) {
    fd = system::Descriptor(::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Only the first EEXIST leads to an unlink and one more try; a second failure is returned.
    if (fd.get() < 0 && errno == EEXIST && i == 0) ::unlink(draft.c_str());  // left by a dead namesake
  }
  if (fd.get() < 0) {
    out.error = errno;
    return out;
  }
  ::flock(fd.get(), LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
  if (int error = system::write_all(fd.get(), fmt::format("{}\n", ::getpid())); error != 0) {
    out.kind = Publish::Kind::kWriteFailed;
    out.error = error;
    ::unlink(draft.c_str());
    return out;
  }
  sync_to_disk(fd.get());
  // link, unlike rename, never replaces an existing file: it fails with EEXIST. That failure is
  // how a rival's file is detected.
  int linked = ::link(draft.c_str(), path.c_str());
  // errno is saved before the unlink below can overwrite it.
  int link_error = errno;
  ::unlink(draft.c_str());
  if (linked == 0) {
    out.kind = Publish::Kind::kTaken;
    out.fd = std::move(fd);
    return out;
  }
  out.kind = link_error == EEXIST ? Publish::Kind::kExists : Publish::Kind::kFailed;
  out.error = link_error;
  return out;
}

}  // namespace

Result<PortLock> PortLock::acquire(const std::string& path, std::uint16_t port) {
  int last_error = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Publish published = publish(path);
    switch (published.kind) {
      case Publish::Kind::kTaken:
        return PortLock(path, std::move(published.fd));
      case Publish::Kind::kWriteFailed:
        return Error{fmt::format("Failed to write PID: {}", system::error_text(published.error))};
      case Publish::Kind::kFailed:
        return Error{fmt::format("Failed to acquire lock: {}", system::error_text(published.error))};
      case Publish::Kind::kExists:
        break;
    }
    // kGone and kStale fall through to the next attempt at once.
    Found found = examine(path);
    if (found.kind == Found::Kind::kLive) {
      return Error{fmt::format("Another proxy is already running on port {} (PID {})", port, found.pid)};
    }
    if (found.kind == Found::Kind::kStuck) {
      last_error = found.error;
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  // This is reached after 20 attempts. It reports the last removal error when there was one, and
  // otherwise notes that another process kept recreating the file.
  return Error{fmt::format("Failed to acquire lock: {}", last_error != 0 ? system::error_text(last_error)
                                                                         : std::string("lock file keeps coming back"))};
}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
  if (this != &other) {
    // Our own file is released before we take over the other's path and descriptor.
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PortLock::~PortLock() { release(); }

void PortLock::release() {
  if (fd_.get() < 0) return;
  struct stat mine {};
  // A failed fstat skips the removal, but the descriptor is still dropped.
  if (::fstat(fd_.get(), &mine) == 0) system::remove_if_same_file(path_, mine);
  fd_ = system::Descriptor();
}

}  // namespace tolvark::proxy
