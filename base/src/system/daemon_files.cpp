#include "base/system/daemon_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"
#include "base/text/decimal.h"
#include "base/text/unicode.h"

namespace tolvark::system {

std::string daemon_dir_from(const char* override_dir, const char* runtime_dir, uid_t uid, const std::string& tmp) {
  if (override_dir != nullptr && *override_dir != '\0') return override_dir;
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    struct stat info {};
    if (::lstat(runtime_dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid) {
      std::string base(runtime_dir);
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      return (base == "/" ? std::string() : base) + "/tolvark";
    }
  }
  return fmt::format("{}/tolvark-{}", tmp, uid);
}

std::string daemon_dir() {
  return daemon_dir_from(std::getenv(kDaemonDirEnvVar), std::getenv("XDG_RUNTIME_DIR"), ::geteuid(), "/tmp");
}

namespace {

// "nobody (uid 65534)", or "uid 65534" for a user without a name.
std::string user_text(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

}  // namespace

Result<std::string> check_daemon_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{fmt::format("Cannot create the daemon directory {}: {}", dir, error_text(errno))};
  }
  return inspect_daemon_dir(dir);
}

Result<std::string> inspect_daemon_dir(const std::string& dir) {
  struct stat seen {};
  if (::lstat(dir.c_str(), &seen) != 0 && errno == ENOENT) return dir;
  // Opened without following a link, and judged by what was opened.
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    int open_error = errno;
    if (::lstat(dir.c_str(), &info) == 0) {
      const char* kind = S_ISLNK(info.st_mode) ? "a symbolic link" : "not a directory";
      return Error{fmt::format("Daemon directory {} is {}, owned by {}", dir, kind, user_text(info.st_uid))};
    }
    return Error{fmt::format("Cannot open the daemon directory {}: {}", dir, error_text(open_error))};
  }
  if (info.st_uid != ::geteuid()) {
    return Error{fmt::format("Daemon directory {} is owned by {}, not by this user", dir, user_text(info.st_uid))};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{fmt::format("Daemon directory {} can be written by other users (mode {:o}), owned by {}", dir,
                             info.st_mode & 07777, user_text(info.st_uid))};
  }
  return dir;
}

Result<std::string> checked_daemon_dir() { return check_daemon_dir(daemon_dir()); }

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
  if (fd.get() < 0 || info.st_dev != found.seen.st_dev || info.st_ino != found.seen.st_ino) return found;
  found.held = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  std::string text;
  // Far more than any process identifier; a read error leaves what came before it.
  constexpr std::size_t kReadLimit = 4096;
  read_to_end(fd.get(), text, kReadLimit);
  found.pid = parse_process_id(text);
  return found;
}

bool remove_if_same_file(const std::string& path, const struct stat& seen) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT;
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return true;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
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
