// The daemon files that the front end and the proxy's supervisor share: the
// per-port lock file, the PID file, the log and the per-port stop marker.
//
// They live in /tmp. The environment variable TOLVARK_DAEMON_DIR names
// another folder when set to a non-empty value, so that tests never touch
// the files of a real daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvark::system {

inline constexpr const char* kDaemonDirEnvVar = "TOLVARK_DAEMON_DIR";

// The file name of the proxy program. A process named in a lock or PID file is
// acted on only when it runs this program as this user.
inline constexpr std::string_view kProxyProgramName = "tolvark-proxy";

// "/tmp", or the folder named by TOLVARK_DAEMON_DIR.
std::string daemon_dir();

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
