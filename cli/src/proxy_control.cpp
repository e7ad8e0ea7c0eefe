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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/admin_keys.h"
#include "base/json/reader.h"
#include "base/system/daemon_files.h"
#include "base/system/error_text.h"
#include "base/system/socket_owner.h"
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
  if (api_key) launch.env_changes.emplace_back(std::string(kApiKeyEnvVar), *api_key);
  return launch;
}

std::optional<std::string> resolve_api_key(const std::optional<std::string>& given) {
  if (given) return given;
  const char* inherited = std::getenv(std::string(kApiKeyEnvVar).c_str());
  if (inherited == nullptr || *inherited == '\0') return std::nullopt;
  return std::string(inherited);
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
  launch.new_process_group = true;
  launch.parent_death_signal = SIGTERM;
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
  if (child_) stop_proxy_child(*child_);
}

void stop_proxy_child(system::ChildProcess& child) { system::stop_child(child, SIGINT, kProxyStopGrace); }

std::optional<std::uint32_t> ProxyGuard::child_id() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

CliResult<ForegroundEnd> run_foreground_proxy(system::ChildOptions launch) {
  constexpr std::chrono::milliseconds kPollPeriod{100};
  InterruptFlag stopped = make_interrupt_flag();
  watch_ctrl_c(stopped);
  launch.new_process_group = true;
  launch.parent_death_signal = SIGTERM;
  auto child = system::spawn_child(launch);
  if (!child) return CliError{system::numbered_error_text(child.failure()), {}};
  auto ended = system::wait_unless_stopped(*child, *stopped, kPollPeriod);
  if (!ended) return CliError{system::numbered_error_text(ended.failure()), {}};
  if (*ended) return ForegroundEnd{**ended, false};
  auto stopped_status = system::stop_child(*child, SIGINT, kProxyStopGrace);
  if (!stopped_status) return CliError{system::numbered_error_text(stopped_status.failure()), {}};
  return ForegroundEnd{*stopped_status, true};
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
  auto ready = wait_for_own_proxy_ready(guard.child(), port, std::chrono::seconds(kWrapReadyLimitSeconds));
  if (!ready) return std::move(ready).failure();  // the guard stops the child on the way out
  say("  Proxy ready on http://127.0.0.1:{}\n", port);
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

ListenerCheck check_listener(std::uint16_t port, std::uint32_t owner) {
  using Kind = ListenerCheck::Kind;
  auto found = system::loopback_listener_owner(port);
  if (!found) {
#if defined(__linux__)
    return {Kind::kFailed, fmt::format("cannot tell who listens on it: {}", found.error())};
#else
    return {Kind::kUnchecked, {}};
#endif
  }
  if (!*found) return {Kind::kNone, {}};
  const system::SocketOwner& socket = **found;
  if (socket.uid != ::getuid()) {
    return {Kind::kStranger, fmt::format("port {} is held by a program of another user (uid {})", port, socket.uid)};
  }
  auto held = system::process_or_child_holds_socket(owner, socket.inode);
  if (!held) return {Kind::kUnchecked, {}};
  if (!*held) return {Kind::kStranger, fmt::format("port {} is held by another program", port)};
  return {Kind::kOurs, {}};
}

namespace {

// The error for a proxy child that ended before it was ready.
CliError ended_early(const system::ExitStatus& status, std::uint16_t port) {
  if (status.signal) {
    return CliError{fmt::format("Proxy was ended by signal {} before it was ready on port {}", *status.signal, port),
                    {}};
  }
  return CliError{fmt::format("Proxy exited with code {} before it was ready on port {}", status.code.value_or(0), port),
                  {}};
}

}  // namespace

CliStatus wait_for_own_proxy_ready(system::ChildProcess& child, std::uint16_t port, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds period) {
  using Kind = ListenerCheck::Kind;
  std::string url = health_url(port);
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return CliError{client.error(), {}};
  auto deadline = std::chrono::steady_clock::now() + limit;
  ListenerCheck last;
  while (true) {
    auto status = child.try_wait();
    if (!status) {
      return error_with_cause("Failed to check the proxy's status", system::numbered_error_text(status.failure()));
    }
    if (*status) return ended_early(**status, port);
    last = check_listener(port, child.id());
    if (last.kind == Kind::kOurs || last.kind == Kind::kUnchecked) {
      auto reply = client->get(url);
      if (reply && is_success(*reply)) return Done{};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(period);
  }
  std::string message = fmt::format("Proxy did not become ready on port {} within {} seconds", port,
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (!last.detail.empty()) message += ": " + last.detail;
  return CliError{std::move(message), {}};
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

std::optional<std::uint32_t> listener_of_other_user(std::uint16_t port) {
  auto found = system::loopback_listener_owner(port);
  if (!found || !*found || (*found)->uid == ::getuid()) return std::nullopt;
  return static_cast<std::uint32_t>((*found)->uid);
}

bool listener_is_own_proxy(std::uint16_t port, const SocketHoldersLookup& holders_of) {
  auto found = system::loopback_listener_owner(port);
  if (!found || !*found || (*found)->uid != ::getuid()) return false;
  auto holders = holders_of((*found)->inode);
  if (!holders) return false;  // who holds the socket is unknown
  for (std::uint32_t pid : *holders) {
    if (is_own_proxy(pid)) return true;
  }
  return false;
}

bool is_own_proxy(std::uint32_t pid) { return system::is_own_program_process(pid, kProxyProgramName); }

bool is_own_proxy_on_port(std::uint32_t pid, std::uint16_t port) {
  return is_own_proxy(pid) && check_listener(port, pid).kind == ListenerCheck::Kind::kOurs;
}

namespace {

std::optional<std::uint32_t> live_pid_from(const std::string& path) {
  auto pid = system::read_process_id_file(path);
  if (!pid || !system::send_signal(*pid, 0)) return std::nullopt;
  return pid;
}

void remove_if_stale(const std::string& path) {
  auto pid = system::read_process_id_file(path);
  if (!pid || !system::process_alive(*pid) || is_own_proxy(*pid)) return;
  if (std::remove(path.c_str()) == 0) {
    say("  Removed stale {}: PID {} is not a tolvark-proxy of this user.\n", path, *pid);
  } else {
    say("  Ignoring stale {}: PID {} is not a tolvark-proxy of this user.\n", path, *pid);
  }
}

}  // namespace

std::optional<std::uint32_t> read_live_pid(std::uint16_t port) { return live_pid_from(system::lock_file_path(port)); }

std::optional<std::uint32_t> read_pid_file() { return live_pid_from(system::pid_file_path()); }

std::optional<std::uint32_t> own_proxy_pid(const std::string& path) {
  auto pid = system::read_process_id_file(path);
  if (!pid || !is_own_proxy(*pid)) return std::nullopt;
  return pid;
}

void remove_stale_pid_files(std::uint16_t port) {
  remove_if_stale(system::lock_file_path(port));
  remove_if_stale(system::pid_file_path());
}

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
