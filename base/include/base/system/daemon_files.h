// The daemon files that the front end and the proxy's supervisor share: the
// per-port lock file, the PID file, the log and the per-port stop marker.
//
// They live in a directory of the user's own, never in a folder that other
// users can write to: $XDG_RUNTIME_DIR/tolvark when XDG_RUNTIME_DIR names a
// directory of this user, else /tmp/tolvark-<uid>. The environment variable
// TOLVARK_DAEMON_DIR names another directory when set to a non-empty value
// (tests use it so as never to touch the files of a real daemon); it is
// checked the same way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvark::system {

inline constexpr const char* kDaemonDirEnvVar = "TOLVARK_DAEMON_DIR";

// The file name of the proxy program. A process named in a lock or PID file is
// acted on only when it runs this program as this user.
inline constexpr std::string_view kProxyProgramName = "tolvark-proxy";

// Where the daemon files live (see above). Only the path: nothing is
// created or checked; use checked_daemon_dir() before writing there.
std::string daemon_dir();

// The same choice from given values: `override_dir` (TOLVARK_DAEMON_DIR),
// `runtime_dir` (XDG_RUNTIME_DIR; used only when it is an absolute path
// naming a directory, not a link, owned by `uid`), `uid`, and the shared
// temporary folder `tmp` ("/tmp"). Null or empty texts count as unset.
std::string daemon_dir_from(const char* override_dir, const char* runtime_dir, uid_t uid, const std::string& tmp);

// Makes sure `dir` is fit to hold daemon files: creates it with mode 0700
// when it is missing (its parent must exist), then checks that it is a
// directory (not a symbolic link) owned by this process's user that neither
// its group nor other users can write to. The error names the directory,
// what is wrong and its owner, e.g. "Daemon directory /tmp/tolvark-0 is owned
// by nobody (uid 65534), not by this user". Never changes an existing one.
Result<std::string> check_daemon_dir(const std::string& dir);

// check_daemon_dir(daemon_dir()).
Result<std::string> checked_daemon_dir();

// The checks of check_daemon_dir without creating anything: a missing `dir`
// passes (it is created when first used). For reports that only read.
Result<std::string> inspect_daemon_dir(const std::string& dir);

std::string lock_file_path(std::uint16_t port);    // tolvark_<port>.lock
std::string pid_file_path();                       // tolvark.pid
std::string log_file_path();                       // tolvark.log
std::string stop_marker_path(std::uint16_t port);  // tolvark_<port>.stopping

// A process identifier as written in a lock or PID file: white space around
// it is trimmed, the rest must be an unsigned 32-bit decimal number (an
// optional "+" and digits).
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// Reads and parses a lock or PID file. The file is opened without following
// a symbolic link and read only when it is a regular file owned by the
// user; nullopt for anything else or any read error.
std::optional<std::uint32_t> read_process_id_file(const std::string& path);

// What is found at a lock or PID file's path.
struct ProcessIdFile {
  struct stat seen {};                // the file as found, not followed
  std::optional<std::uint32_t> pid;  // when it is a regular file of this user holding a number
  bool held = false;                 // an advisory lock is on it: its supervisor still runs
};

// Looks at the lock or PID file at `path`; nullopt when nothing is there.
std::optional<ProcessIdFile> examine_process_id_file(const std::string& path);

// Removes `path` only when it is still the file described by `seen` (same
// device and inode), so that a file put there meanwhile (a new
// supervisor's lock) is never removed. True when it is gone or no longer
// that file; false, with errno set, when removing failed.
bool remove_if_same_file(const std::string& path, const struct stat& seen);

// Opens the daemon log for appending: never through a symbolic link, created
// with mode 0600 when missing. When something at the path is not a regular
// file owned by the user, the null device is opened instead. The descriptor
// is close-on-exec; -1 with errno set when neither can be opened (nothing at
// the path, or a file of the user, that cannot be opened, also gives -1).
int open_daemon_log(const std::string& path);

// Creates `path` exclusively (never through a link, never over an existing
// file) and writes "stopping" to it. False when that fails.
bool create_stop_marker(const std::string& path);

}  // namespace tolvark::system
