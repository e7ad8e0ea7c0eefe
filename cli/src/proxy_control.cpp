/*
 * Starts, watches and stops tolvark-proxy for the commands. It finds the program, builds its
 * command line, and spawns it either in the foreground or as a child owned by a ProxyGuard. It
 * then polls until the child is ready. Readiness and identity both rest on system::port_listener:
 * a child is ready only while it runs and it (or its child) holds the listener, and /health is
 * asked only then. The daemon-file helpers examine lock, PID and stop-marker files and remove one
 * only while it is still the file that was examined. start_proxy_at_and_wait installs its signal
 * watch before spawning, so the guard can stop the child on every exit.
 */
#include "proxy_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
#include "base/text/utf8.h"
#include "command_line.h"
#include "console.h"
#include "system/executable_lookup.h"
#include "terminal_text.h"

namespace tolvark::cli {
namespace {

// Put in parentheses at the end of the spawn-failure message; the next hint ends the not-found
// message.
constexpr std::string_view kSpawnBuildHint = "(build both programs first with: make build)";
constexpr std::string_view kLocateBuildHint = "Build it first with: make build";

// Who holds the port, for the terminal: the holders' program names are
// whatever their owners called the files, another user's as well.
std::string holder_text(const system::PortListener& listener) { return printable_text(listener.describe()); }

}  // namespace

system::ChildOptions proxy_child_options(const std::string& program, std::uint16_t port, std::uint16_t connect_port,
                                   const std::string& config, bool supervised,
                                   const std::optional<std::string>& upstream_url,
                                   const std::optional<std::string>& api_key) {
  system::ChildOptions launch;
  launch.program = program;
  // Ports go as decimal text; the config path is passed even when no such file exists, since
  // note_missing_config only warns.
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
  // An explicit --api-key wins even when it is empty; only the inherited variable is tested for
  // emptiness.
  if (given) return given;
  const char* inherited = std::getenv(std::string(kApiKeyEnvVar).c_str());
  // An empty TOLVARK_API_KEY counts as unset, so no key is taken from it.
  if (inherited == nullptr || *inherited == '\0') return std::nullopt;
  return std::string(inherited);
}

std::string health_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/health", port); }

CliResult<std::string> locate_proxy_executable() {
  auto self = system::current_executable_path();
  // The running executable's own path is the starting point; without it no search is made and the
  // system error text is the cause.
  if (!self) return error_with_cause("Cannot determine executable path", system::numbered_error_text(self.failure()));
  return locate_proxy_executable_from(*self, std::getenv("PATH"));
}

CliResult<std::string> locate_proxy_executable_from(const std::string& executable_path, const char* path_env) {
  std::filesystem::path self(executable_path);
  // A bare file name has no parent directory; the error is returned at once and PATH is not
  // searched either.
  if (!self.has_parent_path()) return CliError{"Cannot find executable directory", {}};
  std::string candidate = (self.parent_path() / kProxyProgramName).string();
  struct stat info {};
  // stat only tests existence: any entry there, executable or not, is chosen over PATH.
  if (stat(candidate.c_str(), &info) == 0) return candidate;
  if (auto found = find_on_path(kProxyProgramName, path_env)) return *found;
  return CliError{fmt::format("Cannot find tolvark-proxy binary. Expected at: {}. {}", candidate, kLocateBuildHint),
                  {}};
}

CliResult<system::ChildProcess> spawn_proxy(std::uint16_t port, std::uint16_t connect_port, const std::string& config,
                                            const std::optional<std::string>& upstream_url,
                                            const std::optional<std::string>& api_key) {
  // A lookup error is returned unchanged, before anything is printed or started.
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
  // Output goes to the null device. The own process group keeps terminal Ctrl+C from reaching the
  // child, so only the front end sends it SIGINT. The parent-death signal covers a front end that
  // dies without stopping it.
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

// A guard whose child was moved out holds nullopt and stops nothing, so only the last owner stops
// the proxy.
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
  // The flag is watched before the spawn, so a Ctrl+C during startup is recorded and acted on by
  // the wait below.
  InterruptFlag stopped = make_interrupt_flag();
  watch_ctrl_c(stopped);
  launch.new_process_group = true;
  launch.parent_death_signal = SIGTERM;
  auto child = system::spawn_child(launch);
  if (!child) return CliError{system::numbered_error_text(child.failure()), {}};
  // Polls every 100 ms. A status means the child ended on its own; an empty inner value means
  // `stopped` was set first.
  auto ended = system::wait_unless_stopped(*child, *stopped, kPollPeriod);
  if (!ended) return CliError{system::numbered_error_text(ended.failure()), {}};
  if (*ended) return ForegroundEnd{**ended, false};
  // Interrupted: the child gets SIGINT (then harsher signals after the grace) and is collected;
  // that final status is reported with interrupted = true.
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
  // 16-bit arithmetic: port 8080 gives 8081, and port 65535 wraps to 0, which ports_taken then
  // skips.
  const auto connect_port = static_cast<std::uint16_t>(port + 1);
  // Checked before spawning, so an occupied port is reported with its holder and no child is
  // started.
  if (auto taken = ports_taken(port, connect_port)) return CliError{*taken, {}};
  note_missing_config(config);
  auto child = spawn_proxy_at(program, port, connect_port, config, upstream_url, api_key);
  if (!child) return std::move(child).failure();
  // From here the guard owns the child; each return below either hands the guard out or destroys
  // it, and destroying it stops the child.
  ProxyGuard guard(std::move(child).value(), interrupted);
  // 60 s limit, with the default 500 ms period between rounds.
  auto ready = wait_for_own_proxy_ready(guard.child(), port, std::chrono::seconds(kWrapReadyLimitSeconds));
  if (!ready) return std::move(ready).failure();  // the guard stops the child on the way out
  say("  Proxy ready on http://127.0.0.1:{}\n", port);
  // The returned guard now owns the child; the local one is left empty and stops nothing.
  return guard;
}

bool probe_port(std::uint16_t port) {
  // Non-blocking, so connect returns at once and poll bounds the wait; close-on-exec keeps the
  // descriptor out of children.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Any error other than EINPROGRESS (e.g. a refusal reported at once) leaves connected false
  // without waiting.
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int limit_ms = static_cast<int>(std::chrono::milliseconds(kProbeConnectLimit).count());
    int ready;
    // poll is restarted when a signal interrupts it, so EINTR is not taken as a failure.
    do {
      ready = poll(&waiting, 1, limit_ms);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // Writable alone does not mean connected: SO_ERROR tells a completed connection (0) from a
    // refused one, and ready == 0 is the 1 s timeout.
    connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  // Reached on every path after socket succeeded, so the descriptor is always closed.
  close(fd);
  return connected;
}

CliStatus wait_for_proxy_ready(std::uint16_t port, int limit_seconds) {
  std::string url = health_url(port);
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return CliError{client.error(), {}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  // The deadline is checked before each request, and each failed round sleeps 500 ms, so a 30 s
  // limit gives about 30 s / (request time + 500 ms) attempts.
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

namespace {

// The error for a proxy child that ended before it was ready.
CliError ended_early(const system::ExitStatus& status, std::uint16_t port) {
  // A signal takes precedence; otherwise the exit code is used, with 0 when the status carries
  // none.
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
  std::string url = health_url(port);
  auto client = HttpClient::create(kAdminRequestLimit);
  if (!client) return CliError{client.error(), {}};
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string holder;  // who holds the port when it is not the child
  // Each round checks, in order, that the child still runs, then who listens, then /health. Health
  // is asked only when the listener is the child or its descendant, so a 2xx from another server
  // never counts.
  while (true) {
    // try_wait does not block. Empty means the child still runs; a status ends the wait at once,
    // whatever the deadline.
    auto status = child.try_wait();
    if (!status) {
      return error_with_cause("Failed to check the proxy's status", system::numbered_error_text(status.failure()));
    }
    if (*status) {
      CliError early = ended_early(**status, port);
      // Most often because something took the port first: say what.
      if (PortUse use = port_use(port); use.kind != PortUse::Kind::kFree) early.message += ": " + use.description;
      return early;
    }
    auto listener = system::port_listener(port);
    // Cleared each round, so the timeout message names only what the last round saw.
    holder.clear();
    if (!listener) {
      // A failed listener query is kept for the timeout message but does not end the wait.
      holder = fmt::format("cannot tell who listens on port {}: {}", port, listener.error());
    } else if (*listener && !(*listener)->held_by_or_child_of(child.id())) {
      holder = holder_text(**listener);
    } else if (*listener) {
      auto reply = client->get(url);
      if (reply && is_success(*reply)) return Done{};
    }
    // The deadline is checked after a round, so one full round runs even with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(period);
  }
  std::string message = fmt::format("Proxy did not become ready on port {} within {} seconds", port,
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (!holder.empty()) message += ": " + holder;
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
  // Each step gives null when the shape differs (not an object, key missing), so a malformed reply
  // ends in nullopt rather than an exception.
  const auto* config = object ? object->if_contains(admin_keys::kConfig) : nullptr;
  const auto* config_object = config ? config->if_object() : nullptr;
  const auto* pid = config_object ? config_object->if_contains(admin_keys::kPid) : nullptr;
  if (!pid) return std::nullopt;
  // boost::json may store the number as uint64 or int64; both are taken if within
  // 0..4,294,967,295. So 4294967296 or -1 give nullopt, and so does a double such as 4711.0.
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

// Removes the daemon file `path`, as found in `seen`, and says why; says
// nothing when it was gone, replaced or taken meanwhile.
void remove_stale(const std::string& path, const struct stat& seen, const std::string& why) {
  // kKeep leaves a file held under an advisory lock alone. kNotThere and kHeld mean it was
  // removed, replaced or taken since it was examined, and nothing is said.
  switch (system::remove_same_file(path, seen, system::IfHeld::kKeep)) {
    case system::Removal::kRemoved: say("  Removed stale {}: {}.\n", path, why); break;
    case system::Removal::kFailed: say("  Ignoring stale {}: {} ({}).\n", path, why, system::error_text(errno)); break;
    case system::Removal::kNotThere:
    case system::Removal::kHeld: break;
  }
}

std::string not_ours_on_port(std::uint32_t pid, std::uint16_t port) {
  return fmt::format("PID {} is not a tolvark-proxy of this user on port {}", pid, port);
}

}  // namespace

namespace {

// A lock file that its supervisor holds under its advisory lock and that
// names a tolvark-proxy of this user: that supervisor runs, also while its
// proxy is between two starts and holds no port.
bool held_by_own_supervisor(const system::ProcessIdFile& lock) {
  return lock.held && lock.pid && system::is_own_program_process(*lock.pid, kProxyProgramName);
}

}  // namespace

std::optional<DaemonFile> counting_daemon_file(std::uint16_t port) {
  const std::string lock = system::lock_file_path(port);
  // The lock file is tried first; one that names no PID is passed over.
  if (auto found = system::examine_process_id_file(lock); found && found->pid) {
    // A held lock with its own supervisor counts even when nothing listens on the port, e.g. while
    // the supervisor restarts its proxy.
    if (held_by_own_supervisor(*found) || is_own_proxy_on_port(*found->pid, port)) return DaemonFile{lock, *found->pid};
  }
  const std::string pid_file = system::pid_file_path();
  // pid_file_path takes no port, so the PID file counts only when its process holds this very
  // port.
  if (auto found = system::examine_process_id_file(pid_file); found && found->pid) {
    if (is_own_proxy_on_port(*found->pid, port)) return DaemonFile{pid_file, *found->pid};
  }
  return std::nullopt;
}

void remove_stale_daemon_files(std::uint16_t port) {
  const std::string lock = system::lock_file_path(port);
  // A lock still held under its advisory lock is never removed, whatever it names.
  if (auto found = system::examine_process_id_file(lock); found && !found->held) {
    if (!found->pid) {
      remove_stale(lock, found->seen, "it names no process");
    } else if (!is_own_proxy_on_port(*found->pid, port)) {
      remove_stale(lock, found->seen, not_ours_on_port(*found->pid, port));
    }
  }
  const std::string pid_file = system::pid_file_path();
  if (auto found = system::examine_process_id_file(pid_file)) {
    if (!found->pid) {
      remove_stale(pid_file, found->seen, "it names no process");
    } else if (!system::is_own_program_process(*found->pid, kProxyProgramName)) {
      remove_stale(pid_file, found->seen, fmt::format("PID {} is not a tolvark-proxy of this user", *found->pid));
    }
  }
}

DaemonProcesses daemon_processes(std::uint32_t leader, std::uint16_t port, std::optional<std::string> lock_path) {
  DaemonProcesses daemon{leader, {}, std::move(lock_path)};
  // A failed or empty listener query leaves children empty, so only the leader and the lock file
  // are waited for.
  if (auto listener = system::port_listener(port); listener && *listener) {
    for (const auto& holder : (*listener)->holders) {
      // Only direct children of the leader that hold the listener are noted; the leader itself is
      // already tracked as `leader`.
      if (holder.pid != leader && holder.parent_pid == leader) daemon.children.push_back(holder.pid);
    }
  }
  return daemon;
}

bool wait_for_daemon_end(const DaemonProcesses& daemon, const StopWait& wait) {
  auto ended = [&daemon] {
    if (system::process_running(daemon.leader)) return false;
    for (std::uint32_t child : daemon.children) {
      if (system::process_running(child)) return false;
    }
    struct stat info {};
    // lstat, so a dangling symbolic link at lock_path still counts as present.
    return !daemon.lock_path || ::lstat(daemon.lock_path->c_str(), &info) != 0;
  };
  const auto start = std::chrono::steady_clock::now();
  bool noticed = false;
  // ended() is checked before any timing, so a daemon already gone returns true without sleeping.
  while (!ended()) {
    auto waited = std::chrono::steady_clock::now() - start;
    // With the defaults, the notice appears after 1 s, checks run every 50 ms, and the wait gives
    // up at 12 s; a daemon that ends at 700 ms prints nothing.
    if (waited >= wait.limit) return false;
    if (!noticed && waited >= wait.notice_after) {
      say("  Waiting for the proxy daemon (PID {}) to finish...\n", daemon.leader);
      noticed = true;
    }
    std::this_thread::sleep_for(wait.period);
  }
  return true;
}

std::optional<std::uint16_t> tunnel_port_of(std::uint32_t pid, std::uint16_t http_port, std::uint16_t wanted) {
  auto ports = system::listening_ports_of(pid);
  if (!ports) return std::nullopt;
  std::vector<std::uint16_t> others;
  for (std::uint16_t port : *ports) {
    // `wanted` wins only when it differs from http_port: ports {8080, 8081} with http 8080 and
    // wanted 8081 give 8081.
    if (port == wanted && port != http_port) return port;
    if (port != http_port) others.push_back(port);
  }
  // Otherwise exactly one other port is accepted: {8080, 9000} gives 9000, while {8080, 9000,
  // 9001} gives nullopt because none can be chosen.
  if (others.size() == 1) return others.front();
  return std::nullopt;
}

std::optional<std::uint16_t> own_tunnel_port(std::uint32_t pid, std::uint16_t port, std::uint16_t connect_port,
                                             int looks) {
  constexpr std::chrono::milliseconds kTunnelLookPeriod{100};
  auto tunnel = tunnel_port_of(pid, port, connect_port);
  // The first look is made at once; looks = 1 never sleeps, and looks = 10 sleeps at most 9 × 100
  // ms.
  for (int look = 1; !tunnel && look < looks; ++look) {
    std::this_thread::sleep_for(kTunnelLookPeriod);
    tunnel = tunnel_port_of(pid, port, connect_port);
  }
  // The messages only inform; the returned value is the same either way.
  if (!tunnel) {
    say("  The proxy on port {} has no CONNECT tunnel: HTTPS_PROXY and HTTP_PROXY are not set.\n", port);
  } else if (*tunnel != connect_port) {
    say("  Its CONNECT tunnel is on port {}.\n", *tunnel);
  }
  return tunnel;
}

void interrupt_process(std::uint32_t pid, bool wait) {
  system::send_signal(pid, SIGINT);
  // A fixed pause that does not check whether the process has ended.
  if (wait) std::this_thread::sleep_for(kInterruptPause);
}

bool stop_in_progress(std::uint16_t port) {
  const std::string marker = system::stop_marker_path(port);
  auto found = system::examine_stop_marker(marker);
  // No marker found means no stop is running.
  if (!found) return false;
  // Held by a live stop; an unheld marker is left over and removed below, so this query may print
  // a line.
  if (found->held) return true;
  remove_stale(marker, found->seen, "the stop that wrote it has ended");
  return false;
}

PortUse port_use(std::uint16_t port) {
  PortUse use;
  auto listener = system::port_listener(port);
  if (!listener) {
    use.kind = PortUse::Kind::kUnknown;
    use.description = fmt::format("cannot tell who holds port {}: {}", port, listener.error());
    return use;
  }
  // Nothing listens: kind stays kFree and description stays empty.
  if (!*listener) return use;
  use.description = holder_text(**listener);
  const system::PortHolder* proxy = (*listener)->own_proxy();
  // Without an own proxy among the holders the port is kOther, whatever else listens there.
  if (!proxy) {
    use.kind = PortUse::Kind::kOther;
    return use;
  }
  use.proxy_pid = proxy->pid;
  // A supervisor makes it kOwnDaemon, otherwise kOwnProxy; both record the proxy's PID.
  if (auto supervisor = (*listener)->own_supervisor()) {
    use.kind = PortUse::Kind::kOwnDaemon;
    use.supervisor_pid = *supervisor;
  } else {
    use.kind = PortUse::Kind::kOwnProxy;
  }
  return use;
}

void note_daemon_dir() {
  system::DaemonDirChoice choice = system::daemon_dir_choice();
  if (choice.passed_over) say("  {}; the daemon files are in {} instead.\n", *choice.passed_over, choice.dir);
}

void note_missing_config(const std::string& config) {
  struct stat info {};
  // The default name skips the check without touching the file system; any other path that stat
  // cannot reach is reported.
  if (config == kDefaultConfig || ::stat(config.c_str(), &info) == 0) return;
  say("  Config file {} not found: the proxy starts with its defaults.\n", config);
}

std::string capitalized(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127; only the first byte is
  // changed.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<std::string> ports_taken(std::uint16_t port, std::uint16_t connect_port) {
  // `port` is checked before `connect_port`, so the first conflict found is the one reported.
  for (std::uint16_t wanted : {port, connect_port}) {
    // 0 means no tunnel port to check, as when port 65535 wraps.
    if (wanted == 0) continue;
    PortUse use = port_use(wanted);
    if (use.kind == PortUse::Kind::kFree) continue;
    std::string text = capitalized(use.description);
    if (use.kind == PortUse::Kind::kOwnDaemon) return text + "; stop it (tolvark stop) or use --port";
    if (use.kind == PortUse::Kind::kOwnProxy) return text + "; end it or use --port";
    // An unknown holder gets no hint, since nothing is known to stop; any other holder, e.g.
    // another program, gets "; use --port".
    if (use.kind == PortUse::Kind::kUnknown) return text;
    return text + "; use --port";
  }
  return std::nullopt;
}

std::string env_dir_or_home(const char* variable, std::string_view relative) {
  const char* value = std::getenv(variable);
  // A set variable that is not valid UTF-8 is ignored like an unset one.
  if (value && text::is_valid_utf8(value)) return value;
  const char* home = std::getenv("HOME");
  // Without a usable HOME the result is relative to the current directory, e.g. "." joined with
  // "tolvark" gives "./tolvark".
  std::filesystem::path base = home && text::is_valid_utf8(home) ? std::filesystem::path(home) : ".";
  return (base / relative).string();
}

}  // namespace tolvark::cli
