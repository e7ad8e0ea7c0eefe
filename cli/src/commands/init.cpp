#include "commands/init.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/system/daemon_files.h"
#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"
#include "base/text/utf8.h"
#include "console.h"
#include "proxy_control.h"
#include "system/http_get.h"
#include "terminal_text.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kInitTitle = "  ║         TOLVARK INIT                           ║";
constexpr std::string_view kDaemonBuildHint = "Build the front end and the proxy first with: make build";
// The supervisor gives its own child 5 s after SIGINT.
constexpr system::StopGrace kDaemonStopGrace{std::chrono::seconds(7), std::chrono::seconds(2)};

ShellKind shell_kind_from_env() {
  const char* shell = std::getenv("SHELL");
  return shell_kind(shell && text::is_valid_utf8(shell) ? shell : "");
}

void print_export_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_output_line(line);
}

// The summary after a start or after finding a running proxy; `pid` is the
// identifier as shown.
void init_summary(const InitCommand& command, std::string_view pid, std::optional<std::uint16_t> tunnel,
                  ShellKind shell) {
  const std::vector<std::string> lines = export_lines(shell, command.port, tunnel);
  say("\n{}\n", title_box(kInitTitle));
  const std::string connect = tunnel ? fmt::format("CONNECT: {}", *tunnel) : std::string("no CONNECT tunnel");
  say("  Proxy running on http://127.0.0.1:{} ({}) — PID {}\n\n", command.port, connect, pid);
  say("  Set these env vars to route AI agents through Tolvark:\n\n");
  print_export_lines(lines);
  say("\n  Quick eval:   eval \"$(tolvark init)\"\n");
  say("  Profile:      add the exports above to {}\n", startup_file_name(shell));
  say("  Stop daemon:  tolvark stop\n");
  say("  Logs:         {}\n\n", system::log_file_path());
}

// True when the lock file of `port` is held by a supervisor of ours: a
// daemon that is starting, restarting its proxy or on its way out.
bool supervisor_holds_lock(std::uint16_t port) {
  auto found = system::examine_process_id_file(system::lock_file_path(port));
  return found && found->held && found->pid && system::is_own_program_process(*found->pid, kProxyProgramName);
}

bool health_answers(std::uint16_t port) {
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return false;
  auto reply = client->get(health_url(port));
  return reply && is_success(*reply);
}

// Our proxy running on `port`: the port's listener is a tolvark-proxy of
// this user and it answers GET /health with a 2xx status. While the port's
// lock is held by a supervisor of ours, or our proxy holds the port but does
// not answer yet, waits for it up to `limit`. Nullopt when none runs, or none
// came within `limit`.
std::optional<PortUse> running_proxy(std::uint16_t port, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kLookPeriod{100};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    PortUse use = port_use(port);
    if (use.ours() && health_answers(port)) return use;
    const bool coming = use.ours() || (use.kind == PortUse::Kind::kFree && supervisor_holds_lock(port));
    if (!coming || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kLookPeriod);
  }
}

// Waits for a daemon of ours that a live `stop` is stopping on `port`: its
// lock file names a running tolvark-proxy of this user (the supervisor, which
// no longer needs to hold the port while its proxy finishes). Done at once
// when there is none; the error when it is still there after `wait.limit`.
CliStatus wait_for_stopping_daemon(std::uint16_t port, const StopWait& wait) {
  const std::string lock = system::lock_file_path(port);
  auto found = system::examine_process_id_file(lock);
  if (!found || !found->pid || !system::is_own_program_process(*found->pid, kProxyProgramName)) return Done{};
  say("  Proxy daemon (PID {}) on port {} is stopping.\n", *found->pid, port);
  if (!wait_for_daemon_end(daemon_processes(*found->pid, port, lock), wait)) {
    return CliError{fmt::format("Proxy daemon (PID {}) on port {} is still stopping after {} seconds", *found->pid,
                                port, std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count()),
                    {}};
  }
  return Done{};
}

// What is shown of the daemon log after a failed start: its last lines.
constexpr std::size_t kLogTailLines = 10;
constexpr std::size_t kLogTailBytes = 4096;

// Prints the last lines that this start added to the daemon log (from byte
// `start` on), without the terminal's colour codes, or why they cannot be
// shown.
void show_log_tail(const std::string& log_path, off_t start) {
  struct stat info {};
  system::Descriptor fd = system::open_owned_file(log_path, info);
  if (fd.get() < 0) {
    if (::lstat(log_path.c_str(), &info) == 0) {
      say("  {} is not a regular file of this user: the daemon's output was not kept.\n", log_path);
    } else {
      say("  {} cannot be read.\n", log_path);
    }
    return;
  }
  // A log that shrank meanwhile (rotated, truncated) holds only this start's lines.
  off_t from = info.st_size >= start ? start : 0;
  if (info.st_size - from > static_cast<off_t>(kLogTailBytes)) from = info.st_size - static_cast<off_t>(kLogTailBytes);
  ::lseek(fd.get(), from, SEEK_SET);
  std::string text;
  system::read_to_end(fd.get(), text, kLogTailBytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) {
    say("  {} holds nothing from this start.\n", log_path);
    return;
  }
  std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  say("  Last lines of {}:\n", log_path);
  for (std::size_t i = first; i < lines.size(); ++i) say("    {}\n", without_terminal_codes(lines[i]));
}

// Shows why the daemon did not start, once it has been stopped, and gives
// the command's error.
CliStatus daemon_failed(const CliError& why, std::uint16_t port, off_t log_start) {
  std::string log_path = system::log_file_path();
  say("  [ERROR] {}\n", one_line(why));
  show_log_tail(log_path, log_start);
  say("  The daemon was stopped. Check {} for errors, or try: tolvark init --no-daemon\n", log_path);
  return CliError{fmt::format("Proxy daemon did not start on port {}", port), {}};
}

CliStatus run_foreground(const InitCommand& command, ShellKind shell) {
  say("  Running proxy in foreground (--no-daemon)...\n");
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  if (auto taken = ports_taken(command.port, command.connect_port)) return CliError{*taken, {}};
  note_missing_config(command.config);
  auto ended = run_foreground_proxy(proxy_child_options(*program, command.port, command.connect_port, command.config,
                                                        false, command.upstream_url, command.api_key));
  if (!ended) return std::move(ended).failure();
  const system::ExitStatus& status = ended->status;
  if (status.code && *status.code != 0) return CliError{fmt::format("Proxy exited with code {}", *status.code), {}};
  say("\n{}\n", title_box(kInitTitle));
  print_export_lines(export_lines(shell, command.port, command.connect_port));
  say("\n  Add these exports to {} to persist across sessions.\n", startup_file_name(shell));
  return Done{};
}

}  // namespace

ShellKind shell_kind(std::string_view shell) {
  if (shell.ends_with("fish")) return ShellKind::Fish;
  if (shell.ends_with("zsh")) return ShellKind::Zsh;
  return ShellKind::Bash;
}

std::vector<std::string> export_lines(ShellKind shell, std::uint16_t port, std::optional<std::uint16_t> connect_port) {
  auto line = [shell](std::string_view name, const std::string& value) {
    return shell == ShellKind::Fish ? fmt::format("set -x {} {}", name, value)
                                    : fmt::format("export {}={}", name, value);
  };
  std::vector<std::string> lines{line("ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", port)),
                                 line("OPENAI_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", port)),
                                 line("OPENAI_API_BASE", fmt::format("http://127.0.0.1:{}/v1", port))};
  if (connect_port) {
    lines.push_back("# HTTPS_PROXY catches agents that ignore the above (e.g. OpenCode Zen)");
    lines.push_back(line("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", *connect_port)));
    lines.push_back(line("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", *connect_port)));
  }
  lines.push_back(line("NO_PROXY", "localhost,127.0.0.1"));
  return lines;
}

std::string_view startup_file_name(ShellKind shell) {
  switch (shell) {
    case ShellKind::Fish: return "~/.config/fish/config.fish";
    case ShellKind::Zsh: return "~/.zshrc";
    case ShellKind::Bash: break;
  }
  return "~/.bashrc";
}

void rotate_daemon_log(const std::string& log_path) {
  std::error_code error;
  auto size = std::filesystem::file_size(log_path, error);
  if (error || size < kLogRotationBytes) return;
  for (int copy = 4; copy >= 1; --copy) {
    std::rename(fmt::format("{}.{}", log_path, copy).c_str(), fmt::format("{}.{}", log_path, copy + 1).c_str());
  }
  std::rename(log_path.c_str(), (log_path + ".1").c_str());
}

CliResult<system::ChildProcess> start_daemon(const std::string& program, const InitCommand& command) {
  constexpr std::string_view kFailed = "Failed to start supervised proxy daemon";
  std::string log_path = system::log_file_path();
  int log = system::open_daemon_log(log_path);
  if (log < 0) {
    return wrap_error(std::string(kFailed), error_with_cause(fmt::format("Failed to open log file {}", log_path),
                                                             system::numbered_error_text(errno)));
  }
  int log_copy = fcntl(log, F_DUPFD_CLOEXEC, 0);
  if (log_copy < 0) {
    int clone_error = errno;
    close(log);
    return wrap_error(std::string(kFailed),
                      error_with_cause("Failed to clone log file handle", system::numbered_error_text(clone_error)));
  }
  system::ChildOptions launch = proxy_child_options(program, command.port, command.connect_port, command.config, true,
                                              command.upstream_url, command.api_key);
  // In a session of its own: started through eval "$(tolvark init)" it would
  // otherwise share the interactive shell's process group and be interrupted
  // by every Ctrl+C typed at the prompt.
  launch.new_session = true;
  launch.input = system::ChildStream::null();
  launch.output = system::ChildStream::from(log);
  launch.error = system::ChildStream::from(log_copy);
  auto child = system::spawn_child(launch);
  close(log);
  close(log_copy);
  if (!child) {
    return wrap_error(std::string(kFailed),
                      error_with_cause(fmt::format("Failed to start proxy at {}. {}", program, kDaemonBuildHint),
                                       system::numbered_error_text(child.failure())));
  }
  return std::move(child).value();
}

CliStatus run_init(const InitCommand& given, const StopWait& stopping) {
  InitCommand command = given;
  command.api_key = resolve_api_key(given.api_key);
  ShellKind shell = shell_kind_from_env();
  if (command.no_daemon) return run_foreground(command, shell);

  auto dir = system::checked_daemon_dir();
  if (!dir) return CliError{dir.error(), {}};
  note_daemon_dir();
  if (stop_in_progress(command.port)) {
    auto stopped = wait_for_stopping_daemon(command.port, stopping);
    if (!stopped) return stopped;
  }
  remove_stale_daemon_files(command.port);
  // The tunnel handed out is the one our proxy holds: another program may
  // hold the one asked for.
  auto already = [&](const PortUse& use) {
    const std::uint32_t pid = use.kind == PortUse::Kind::kOwnDaemon ? use.supervisor_pid : use.proxy_pid;
    say("  Proxy already running (PID {}) on port {}.\n", pid, command.port);
    init_summary(command, std::to_string(pid), own_tunnel_port(use.proxy_pid, command.port, command.connect_port),
                 shell);
    return Done{};
  };
  // A daemon on its way out (its stop was cut short) is waited for as a
  // stopping one.
  if (auto running = running_proxy(command.port, stopping.limit)) return already(*running);
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  if (auto taken = ports_taken(command.port, command.connect_port)) return CliError{*taken, {}};
  note_missing_config(command.config);
  std::string log_path = system::log_file_path();
  rotate_daemon_log(log_path);
  struct stat log_before {};
  off_t log_start = ::lstat(log_path.c_str(), &log_before) == 0 ? log_before.st_size : 0;
  auto child = start_daemon(*program, command);
  if (!child) return std::move(child).failure();
  say("  Proxy daemon started (PID {}) with auto-restart\n", child->id());
  auto ready = wait_for_own_proxy_ready(*child, command.port, kDaemonReadyLimit);
  if (!ready) {
    system::stop_child(*child, SIGINT, kDaemonStopGrace);
    // Another `init` started at the same time may have won the port: its
    // daemon is the one running.
    if (auto running = running_proxy(command.port, kDaemonReadyLimit)) return already(*running);
    return daemon_failed(ready.failure(), command.port, log_start);
  }
  PortUse started = port_use(command.port);
  std::optional<std::uint16_t> tunnel;
  if (started.ours()) tunnel = own_tunnel_port(started.proxy_pid, command.port, command.connect_port, kTunnelLooks);
  init_summary(command, std::to_string(child->id()), tunnel, shell);
  return Done{};
}

}  // namespace tolvark::cli
