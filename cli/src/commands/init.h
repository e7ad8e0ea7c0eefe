// `init` (also `start`): starts the proxy as a supervised background daemon,
// or in the foreground with --no-daemon, and prints the shell lines that route
// agents through it. Only those lines go to standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/system/process.h"
#include "cli_error.h"
#include "proxy_control.h"
#include "command_line.h"

namespace tolvark::cli {

enum class ShellKind { Bash, Zsh, Fish };

// From a SHELL value: one ending in "fish" is fish, else one ending in "zsh"
// is zsh, anything else (also empty) bash.
ShellKind shell_kind(std::string_view shell);

// The seven lines to add to a shell start-up file, for `port` (base URLs) and
// `connect_port` (proxy variables); without `connect_port`, the four without
// the proxy variables and their comment.
std::vector<std::string> export_lines(ShellKind shell, std::uint16_t port, std::optional<std::uint16_t> connect_port);

// The start-up file named to the user, such as "~/.bashrc". Never opened.
std::string_view startup_file_name(ShellKind shell);

// Logs of this size or more are rotated.
inline constexpr std::uint64_t kLogRotationBytes = 10'485'760;

// When the log at `log_path` has reached kLogRotationBytes: its copies .1-.4
// move one number up (the old .5 is lost) and the log becomes .1. Every
// rename failure is ignored; a smaller or missing log is left alone.
void rotate_daemon_log(const std::string& log_path);

// Starts `program` as the supervised daemon of `command`, its output appended
// to the daemon log. Errors come wrapped in "Failed to start supervised proxy
// daemon".
CliResult<system::ChildProcess> start_daemon(const std::string& program, const InitCommand& command);

// The whole command. The API key is --api-key, else TOLVARK_API_KEY. The
// daemon directory is checked (its error ends the command; a fallback under
// the home is named), a stop marker left by a `stop` that has ended is
// removed, and stale lock and PID files are removed (remove_stale_daemon_files).
// A proxy already running on the port (the port's listener is a
// tolvark-proxy of this user answering /health) is reported and nothing is
// started; a daemon that is being stopped (a live `stop` holds its marker) is
// waited for, up to `stopping.limit`, as is a daemon of ours that is starting
// or on its way out (its supervisor holds the lock), and then a new one is
// started. Before a start, a port or tunnel port held by anything else ends
// the command with an error that names its holder. A started daemon must be
// ready within 5 s (wait_for_own_proxy_ready, the daemon itself or its child
// holding the port); when it is not, or it ends, it is stopped and, when a
// daemon of ours started by another `init` meanwhile holds the port, that
// one is reported as running; else the reason and the lines this start added
// to the daemon log are shown, no export line is printed and the error is
// "Proxy daemon did not start on port {}". The proxy variables name the
// tunnel that our proxy holds (own_tunnel_port), whatever port was asked for,
// and are left out when it holds none.
CliStatus run_init(const InitCommand& command, const StopWait& stopping = {});

}  // namespace tolvark::cli
