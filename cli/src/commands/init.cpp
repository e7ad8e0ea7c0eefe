#include "commands/init.h"

#include <fcntl.h>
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
#include "base/system/error_text.h"
#include "base/text/utf8.h"
#include "console.h"
#include "proxy_control.h"
#include "system/http_get.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kInitTitle = "  ║         TOLVARK INIT                           ║";
constexpr std::string_view kDaemonBuildHint = "Build the front end and the proxy first with: make build";

ShellKind shell_kind_from_env() {
  const char* shell = std::getenv("SHELL");
  return shell_kind(shell && text::is_valid_utf8(shell) ? shell : "");
}

void print_export_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_output_line(line);
}

// The summary after a start or after finding a running proxy; `pid` is the
// identifier as shown.
void init_summary(const InitCommand& command, std::string_view pid, ShellKind shell,
                  const std::vector<std::string>& lines) {
  say("\n{}\n", title_box(kInitTitle));
  say("  Proxy running on http://127.0.0.1:{} (CONNECT: {}) — PID {}\n\n", command.port, command.connect_port, pid);
  say("  Set these env vars to route AI agents through Tolvark:\n\n");
  print_export_lines(lines);
  say("\n  Quick eval:   eval \"$(tolvark init)\"\n");
  say("  Profile:      add the exports above to {}\n", startup_file_name(shell));
  say("  Stop daemon:  tolvark stop\n");
  say("  Logs:         {}\n\n", system::log_file_path());
}

// The identifier, as shown, of a proxy already running on the port: the
// supervisor of its lock file, else the process of the PID file, else, when
// something answers GET /health with a 2xx status, the identifier its reply
// names or "unknown". Nullopt when none runs.
std::optional<std::string> find_running_proxy(std::uint16_t port) {
  if (auto pid = read_live_pid(port)) return std::to_string(*pid);
  if (auto pid = read_pid_file()) return std::to_string(*pid);
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return std::nullopt;
  auto reply = client->get(health_url(port));
  if (!reply || !is_success(*reply)) return std::nullopt;
  if (auto body = json::parse_json(reply->body)) {
    if (auto pid = health_reply_pid(*body)) return std::to_string(*pid);
  }
  return std::string("unknown");
}

// Up to 10 GET /health attempts, 500 ms apart; a warning when none succeeds.
void wait_for_daemon(std::uint16_t port) {
  auto client = HttpClient::create(kAdminRequestLimit);
  if (client) {
    for (int attempt = 0; attempt < kDaemonReadyAttempts; ++attempt) {
      auto reply = client->get(health_url(port));
      if (reply && is_success(*reply)) return;
      std::this_thread::sleep_for(kReadyPollPeriod);
    }
  }
  say("  [WARN] Proxy not ready after 5 seconds.\n");
  say("         Check {} for errors, or try: tolvark proxy --no-daemon\n", system::log_file_path());
}

CliStatus run_foreground(const InitCommand& command, ShellKind shell, const std::vector<std::string>& lines) {
  say("  Running proxy in foreground (--no-daemon)...\n");
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  system::ChildOptions launch = proxy_child_options(*program, command.port, command.connect_port, command.config, false,
                                              command.upstream_url, command.api_key);
  auto child = system::spawn_child(launch);
  if (!child) return CliError{system::numbered_error_text(child.failure()), {}};
  auto status = child->wait();
  if (!status) return CliError{system::numbered_error_text(status.failure()), {}};
  if (status->code && *status->code != 0) return CliError{fmt::format("Proxy exited with code {}", *status->code), {}};
  say("\n{}\n", title_box(kInitTitle));
  print_export_lines(lines);
  say("\n  Add these exports to {} to persist across sessions.\n", startup_file_name(shell));
  return Done{};
}

}  // namespace

ShellKind shell_kind(std::string_view shell) {
  if (shell.ends_with("fish")) return ShellKind::Fish;
  if (shell.ends_with("zsh")) return ShellKind::Zsh;
  return ShellKind::Bash;
}

std::vector<std::string> export_lines(ShellKind shell, std::uint16_t port, std::uint16_t connect_port) {
  auto line = [shell](std::string_view name, const std::string& value) {
    return shell == ShellKind::Fish ? fmt::format("set -x {} {}", name, value)
                                    : fmt::format("export {}={}", name, value);
  };
  return {line("ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", port)),
          line("OPENAI_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", port)),
          line("OPENAI_API_BASE", fmt::format("http://127.0.0.1:{}/v1", port)),
          "# HTTPS_PROXY catches agents that ignore the above (e.g. OpenCode Zen)",
          line("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", connect_port)),
          line("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", connect_port)),
          line("NO_PROXY", "localhost,127.0.0.1")};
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

CliStatus run_init(const InitCommand& command) {
  ShellKind shell = shell_kind_from_env();
  std::vector<std::string> lines = export_lines(shell, command.port, command.connect_port);
  if (command.no_daemon) return run_foreground(command, shell, lines);

  if (auto pid = find_running_proxy(command.port)) {
    say("  Proxy already running (PID {}) on port {}.\n", *pid, command.port);
    init_summary(command, *pid, shell, lines);
    return Done{};
  }
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  rotate_daemon_log(system::log_file_path());
  auto child = start_daemon(*program, command);
  if (!child) return std::move(child).failure();
  say("  Proxy daemon started (PID {}) with auto-restart\n", child->id());
  wait_for_daemon(command.port);
  init_summary(command, std::to_string(child->id()), shell, lines);
  return Done{};
}

}  // namespace tolvark::cli
