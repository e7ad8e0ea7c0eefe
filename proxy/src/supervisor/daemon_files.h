// Where a supervised proxy keeps its per-port lock file and its log file, and
// how the log is opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvark::proxy {

// Names another folder for the daemon files than /tmp (tests use it so that
// they never touch the files of a real daemon).
inline constexpr std::string_view kDaemonDirEnvVar = "TOLVARK_DAEMON_DIR";

// The folder of the daemon files: TOLVARK_DAEMON_DIR when set and not empty,
// else "/tmp".
std::string daemon_dir();

// "{dir}/tolvark_{port}.lock".
std::string lock_file_path(std::uint16_t port);

// "{dir}/tolvark.log".
std::string log_file_path();

// Opens the log file for appending, creating it with mode 0600 when missing,
// without following a symbolic link, and only when it is a regular file that
// belongs to this user; otherwise opens the null device. The descriptor is
// close-on-exec. -1 only when even the null device cannot be opened.
int open_supervisor_log();

// Opens the null device for reading (a child's standard input); close-on-exec.
int open_null_input();

}  // namespace tolvark::proxy
