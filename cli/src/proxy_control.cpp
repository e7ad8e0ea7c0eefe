#include "proxy_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/admin_keys.h"
#include "base/json/reader.h"
#include "base/system/daemon_files.h"
#include "base/system/error_text.h"
#include "base/text/utf8.h"
#include "console.h"
#include "system/executable_lookup.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kSpawnBuildHint = "(build both programs first with: make build)";
constexpr std::string_view kLocateBuildHint = "Build it first with: make build";

}  // namespace

system::ChildOptions proxy_child_options(const std::string& program, std::uint16_t port, std::uint16_t connect_port,
                                   const std::string& config, bool supervised,
                                   const std::optional<std::string>& upstream_url,
                                   const std::optional<std::string>& api_key) {
  system::ChildOptions launch;
  launch.program = program;
  launch.args = {"--port", std::to_string(port), "--connect-port", std::to_string(connect_port), "--config", config};
  if (supervised) launch.args.push_back("--supervised");
  if (upstream_url) {
    launch.args.push_back("--upstream-url");
    launch.args.push_back(*upstream_url);
  }
  launch.env_changes.emplace_back("TOLVARK_API_KEY", api_key);
  return launch;
}

std::string health_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/health", port); }

CliResult<std::string> locate_proxy_executable() {
  auto self = system::current_executable_path();
  if (!self) return error_with_cause("Cannot determine executable path", system::numbered_error_text(self.failure()));
  return locate_proxy_executable_from(*self, std::getenv("PATH"));
}

CliResult<std::string> locate_proxy_executable_from(const std::string& executable_path, const char* path_env) {
  std::filesystem::path self(executable_path);
  if (!self.has_parent_path()) return CliError{"Cannot find executable directory", {}};
  std::string candidate = (self.parent_path() / kProxyProgramName).string();
  struct stat info {};
  if (stat(candidate.c_str(), &info) == 0) return candidate;
  if (auto found = find_on_path(kProxyProgramName, path_env)) return *found;
  return CliError{fmt::format("Cannot find tolvark-proxy binary. Expected at: {}. {}", candidate, kLocateBuildHint),
                  {}};
}

CliResult<system::ChildProcess> spawn_proxy(std::uint16_t port, std::uint16_t connect_port, const std::string& config,
                                            const std::optional<std::string>& upstream_url,
                                            const std::optional<std::string>& api_key) {
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  return spawn_proxy_at(*program, port, connect_port, config, upstream_url, api_key);
}

CliResult<system::ChildProcess> spawn_proxy_at(const std::string& program, std::uint16_t port,
                                               std::uint16_t connect_port, const std::string& config,
                                               const std::optional<std::string>& upstream_url,
                                               const std::optional<std::string>& api_key) {
  say("  Starting Tolvark proxy on port {} (CONNECT on {})...\n", port, connect_port);
  system::ChildOptions launch = proxy_child_options(program, port, connect_port, config, false, upstream_url, api_key);
  launch.output = system::ChildStream::null();
  auto child = system::spawn_child(launch);
  if (!child) {
    return error_with_cause(
        fmt::format("Failed to start proxy at {}. Check that the binary exists and is executable {}", program,
                    kSpawnBuildHint),
        system::numbered_error_text(child.failure()));
  }
  return std::move(child).value();
}

ProxyGuard::~ProxyGuard() {
  if (child_) interrupt_process(child_->id(), true);
}

std::optional<std::uint32_t> ProxyGuard::child_id() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

CliResult<ProxyGuard> start_proxy_and_wait(std::uint16_t port, const std::string& config,
                                           const std::optional<std::string>& upstream_url,
                                           const std::optional<std::string>& api_key) {
  auto program = locate_proxy_executable();
  if (!program) return std::move(program).failure();
  return start_proxy_at_and_wait(*program, port, config, upstream_url, api_key);
}

CliResult<ProxyGuard> start_proxy_at_and_wait(const std::string& program, std::uint16_t port, const std::string& config,
                                              const std::optional<std::string>& upstream_url,
                                              const std::optional<std::string>& api_key) {
  // Watching starts first, so that no signal can end the front end between
  // the start of the child and the guard that stops it.
  InterruptFlag interrupted = make_interrupt_flag();
  watch_ctrl_c(interrupted);
  auto child = spawn_proxy_at(program, port, static_cast<std::uint16_t>(port + 1), config, upstream_url, api_key);
  if (!child) return std::move(child).failure();
  ProxyGuard guard(std::move(child).value(), interrupted);
  auto ready = wait_for_proxy_ready(port, kWrapReadyLimitSeconds);
  if (!ready) return std::move(ready).failure();  // the guard stops the child on the way out
  return guard;
}

bool probe_port(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int limit_ms = static_cast<int>(std::chrono::milliseconds(kProbeConnectLimit).count());
    int ready;
    do {
      ready = poll(&waiting, 1, limit_ms);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

CliStatus wait_for_proxy_ready(std::uint16_t port, int limit_seconds) {
  std::string url = health_url(port);
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return CliError{client.error(), {}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client->get(url);
    if (reply && is_success(*reply)) {
      say("  Proxy ready on http://127.0.0.1:{}\n", port);
      return Done{};
    }
    std::this_thread::sleep_for(kReadyPollPeriod);
  }
  return CliError{fmt::format("Proxy did not become ready on port {} within {} seconds", port, limit_seconds), {}};
}

std::optional<boost::json::value> fetch_admin_json(const HttpClient& client, const std::string& url) {
  auto reply = client.get(url);
  if (!reply || !is_success(*reply)) return std::nullopt;
  auto value = json::parse_json(reply->body);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<std::uint32_t> health_reply_pid(const boost::json::value& reply) {
  const auto* object = reply.if_object();
  const auto* config = object ? object->if_contains(admin_keys::kConfig) : nullptr;
  const auto* config_object = config ? config->if_object() : nullptr;
  const auto* pid = config_object ? config_object->if_contains(admin_keys::kPid) : nullptr;
  if (!pid) return std::nullopt;
  if (const auto* value = pid->if_uint64(); value && *value <= UINT32_MAX) return static_cast<std::uint32_t>(*value);
  if (const auto* value = pid->if_int64(); value && *value >= 0 && *value <= UINT32_MAX) {
    return static_cast<std::uint32_t>(*value);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> probe_health_pid(std::uint16_t port) {
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return std::nullopt;
  auto reply = fetch_admin_json(*client, health_url(port));
  if (!reply) return std::nullopt;
  return health_reply_pid(*reply);
}

namespace {

std::optional<std::uint32_t> live_pid_from(const std::string& path) {
  auto pid = system::read_process_id_file(path);
  if (!pid || !system::send_signal(*pid, 0)) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::uint32_t> read_live_pid(std::uint16_t port) { return live_pid_from(system::lock_file_path(port)); }

std::optional<std::uint32_t> read_pid_file() { return live_pid_from(system::pid_file_path()); }

void interrupt_process(std::uint32_t pid, bool wait) {
  system::send_signal(pid, SIGINT);
  if (wait) std::this_thread::sleep_for(kInterruptPause);
}

bool write_stop_marker(const std::string& path) { return system::create_stop_marker(path); }

std::string env_dir_or_home(const char* variable, std::string_view relative) {
  const char* value = std::getenv(variable);
  if (value && text::is_valid_utf8(value)) return value;
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && text::is_valid_utf8(home) ? std::filesystem::path(home) : ".";
  return (base / relative).string();
}

}  // namespace tolvark::cli
