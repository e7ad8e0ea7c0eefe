/*
 * Chooses and vets the per-user directory that holds the daemon's lock, pid, log and stop-marker
 * files, and handles those files by identity rather than by name. The directory comes from the
 * override variable if it is set, else /tmp/tolvark-<uid>, else <home>/.cache/tolvark when the
 * /tmp one exists but fails inspection. A file first seen with lstat is removed only while its
 * name still points at the same device and inode, under an exclusive flock on its directory. A
 * shared non-blocking flock that fails with EWOULDBLOCK reveals another holder's exclusive lock.
 */
#include "base/system/daemon_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"
#include "base/text/decimal.h"
#include "base/text/unicode.h"

namespace tolvark::system {

namespace {

// "nobody (uid 65534)", or "uid 65534" for a user without a name.
std::string user_text(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  // Any lookup failure, including an entry larger than this buffer, falls back to the bare uid.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

// The checks of inspect_daemon_dir, for the files of user `uid`.
Result<std::string> inspect_dir_for(const std::string& dir, uid_t uid) {
  struct stat seen {};
  // A missing directory passes so the caller can create it; other lstat failures go on to the
  // open.
  if (::lstat(dir.c_str(), &seen) != 0 && errno == ENOENT) return dir;
  // Opened without following a link, and judged by what was opened.
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // After a failed open, lstat says what sits at the path: O_NOFOLLOW refuses a link, and
  // O_DIRECTORY refuses anything else.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    int open_error = errno;
    if (::lstat(dir.c_str(), &info) == 0) {
      const char* kind = S_ISLNK(info.st_mode) ? "a symbolic link" : "not a directory";
      return Error{fmt::format("Daemon directory {} is {}, owned by {}", dir, kind, user_text(info.st_uid))};
    }
    return Error{fmt::format("Cannot open the daemon directory {}: {}", dir, error_text(open_error))};
  }
  if (info.st_uid != uid) {
    return Error{fmt::format("Daemon directory {} is owned by {}, not by this user", dir, user_text(info.st_uid))};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{fmt::format("Daemon directory {} can be written by other users (mode {:o}), owned by {}", dir,
                             info.st_mode & 07777, user_text(info.st_uid))};
  }
  return dir;
}

constexpr std::string_view kHomeCache = ".cache";
constexpr std::string_view kHomeDirName = "tolvark";

std::optional<std::string> absolute(const char* path) {
  // Trailing slashes go except for the root itself: "/home/ana//" becomes "/home/ana", and "/"
  // stays "/".
  if (path == nullptr || path[0] != '/') return std::nullopt;
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> daemon_home(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (auto home = absolute(found->pw_dir)) return home;
  }
  return absolute(std::getenv("HOME"));
}

DaemonDirChoice daemon_dir_from(const char* override_dir, uid_t uid, const std::string& tmp,
                                const std::optional<std::string>& home) {
  // A non-empty override is used without inspection; an empty one counts as unset.
  if (override_dir != nullptr && *override_dir != '\0') return {override_dir, std::nullopt};
  std::string shared = fmt::format("{}/tolvark-{}", tmp, uid);
  auto fit = inspect_dir_for(shared, uid);
  // The home fallback is taken only when the /tmp directory exists and fails inspection, and only
  // when a home is known; the failure reason goes along as passed_over.
  if (fit || !home) return {shared, std::nullopt};
  // Avoids "//.cache/tolvark" for a home of "/".
  std::string base = *home == "/" ? std::string() : *home;
  return {fmt::format("{}/{}/{}", base, kHomeCache, kHomeDirName), fit.error()};
}

DaemonDirChoice daemon_dir_choice() {
  const uid_t uid = ::geteuid();
  return daemon_dir_from(std::getenv(kDaemonDirEnvVar), uid, "/tmp", daemon_home(uid));
}

std::string daemon_dir() { return daemon_dir_choice().dir; }

Result<std::string> check_daemon_dir(const std::string& dir) {
  // The mode is still reduced by the umask; the inspection that follows checks owner and write
  // bits either way.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{fmt::format("Cannot create the daemon directory {}: {}", dir, error_text(errno))};
  }
  return inspect_daemon_dir(dir);
}

Result<std::string> inspect_daemon_dir(const std::string& dir) { return inspect_dir_for(dir, ::geteuid()); }

Result<std::string> checked_daemon_dir() {
  DaemonDirChoice choice = daemon_dir_choice();
  // Only .cache is created here, so the home itself must exist. Errors join both reasons with ";
  // and".
  if (choice.passed_over) {
    // The home's cache folder, made private when this makes it.
    std::string cache = std::filesystem::path(choice.dir).parent_path().string();
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{fmt::format("{}; and cannot create {}: {}", *choice.passed_over, cache, error_text(errno))};
    }
  }
  auto checked = check_daemon_dir(choice.dir);
  if (!checked && choice.passed_over) return Error{fmt::format("{}; and {}", *choice.passed_over, checked.error())};
  return checked;
}

// Each path resolves the directory again, so it follows the override variable as it is at the time
// of the call.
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

std::optional<ProcessIdFile> examine_process_id_file(const std::string& path) {
  ProcessIdFile found;
  if (::lstat(path.c_str(), &found.seen) != 0) return std::nullopt;
  struct stat info {};
  Descriptor fd = open_owned_file(path, info);
  // If the path was replaced between lstat and open, or is not an owned file, only seen is filled
  // in.
  if (fd.get() < 0 || info.st_dev != found.seen.st_dev || info.st_ino != found.seen.st_ino) return found;
  found.held = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  std::string text;
  // Far more than any process identifier; a read error leaves what came before it.
  constexpr std::size_t kReadLimit = 4096;
  read_to_end(fd.get(), text, kReadLimit);
  found.pid = parse_process_id(text);
  return found;
}

Removal remove_same_file(const std::string& path, const struct stat& seen, IfHeld if_held) {
  // Every removal through here holds the directory's lock from its check to
  // its unlink.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // If the directory cannot be opened, the removal goes ahead without the lock.
  Descriptor guard(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (guard.get() >= 0) {
    while (::flock(guard.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT ? Removal::kNotThere : Removal::kFailed;
  // A different inode at the name means the file that was seen is gone.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return Removal::kNotThere;
  if (if_held == IfHeld::kKeep) {
    // A file that took the number of one removed meanwhile is told apart by
    // its lock: a new lock file is held (exclusively) from before it is
    // published. A shared look, as the callers' own, does not count.
    struct stat info {};
    Descriptor fd = open_owned_file(path, info);
    if (fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return Removal::kHeld;
  }
  if (::unlink(path.c_str()) == 0) return Removal::kRemoved;
  return errno == ENOENT ? Removal::kNotThere : Removal::kFailed;
}

bool remove_if_same_file(const std::string& path, const struct stat& seen) {
  // Not there and held both count as success; only a failed lstat or unlink gives false.
  return remove_same_file(path, seen) != Removal::kFailed;
}

int open_daemon_log(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at the path. F_SETFL below sets the flags to
  // O_APPEND alone, which clears it again.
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
    // A missing path, or a failure on a file that passes owned_regular_file, is reported with
    // open's errno. Anything else there, like a file opened at 891 that fails the check, sends the
    // log to /dev/null.
    if (::lstat(path.c_str(), &info) != 0 || owned_regular_file(info)) {
      errno = open_error;
      return -1;
    }
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

namespace {

// Takes the exclusive lock on a stop marker. Anyone who looks at the marker
// (examine_stop_marker, a stale removal) holds a shared lock for an instant,
// while a live `stop` holds it throughout: a lock still taken after
// kMarkerLockWait is that stop's.
bool take_marker_lock(int fd) {
  constexpr auto kMarkerLockWait = std::chrono::milliseconds(100);
  constexpr auto kMarkerLockPause = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + kMarkerLockWait;
  // Polls every 5 ms for up to 100 ms; any error other than EWOULDBLOCK or EINTR fails at once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kMarkerLockPause);
  }
  return true;
}

}  // namespace

Descriptor hold_stop_marker(const std::string& path) {
  constexpr int kAttempts = 3;  // a marker removed by the stop that held it is made again
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat held {};
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !owned_regular_file(held)) return Descriptor();
    if (!take_marker_lock(fd.get())) return Descriptor();
    struct stat named {};
    // The lock may have been won on a file that a finishing stop already unlinked. The name then
    // points elsewhere or nowhere, and the next attempt creates a new marker.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    constexpr std::string_view kText = "stopping";
    if (::ftruncate(fd.get(), 0) != 0 || write_all(fd.get(), kText) != 0) return Descriptor();
    return fd;
  }
  return Descriptor();
}

void release_stop_marker(const std::string& path, Descriptor held) {
  struct stat mine {};
  // Removes the marker only while its name still points at the file held here.
  if (held.get() >= 0 && ::fstat(held.get(), &mine) == 0) remove_same_file(path, mine);
}

std::optional<StopMarkerState> examine_stop_marker(const std::string& path) {
  // The same look as at a lock file; the marker holds no number.
  auto found = examine_process_id_file(path);
  if (!found) return std::nullopt;
  return StopMarkerState{found->seen, found->held};
}

}  // namespace tolvark::system
