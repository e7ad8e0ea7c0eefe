// What the commands share to run tolvark-proxy and talk to it: finding the
// program, starting it as a foreground child, waiting until it answers,
// probing a port, reading its admin endpoints, finding the process identifier
// of a running daemon and interrupting it. Every address is on 127.0.0.1.
//
// All functions block the calling thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/system/process.h"
#include "cli_error.h"
#include "system/ctrl_c.h"
#include "system/http_get.h"

namespace tolvark::cli {

inline constexpr std::string_view kProxyProgramName = "tolvark-proxy";

// Time limits, in one place.
inline constexpr std::chrono::seconds kProbeConnectLimit{1};
inline constexpr int kWrapReadyLimitSeconds = 60;
inline constexpr int kRunReadyLimitSeconds = 30;
inline constexpr int kDaemonReadyAttempts = 10;
inline constexpr std::chrono::milliseconds kReadyPollPeriod{500};
inline constexpr std::chrono::seconds kAdminRequestLimit{2};
inline constexpr std::chrono::seconds kReportRequestLimit{5};
inline constexpr std::chrono::milliseconds kInterruptPause{500};

// "http://127.0.0.1:<port>/health"
std::string health_url(std::uint16_t port);

// The proxy program: "tolvark-proxy" beside the running executable when
// anything exists there, else the first executable of that name on PATH.
CliResult<std::string> locate_proxy_executable();

// The same search from a given executable path and PATH value (null: unset).
CliResult<std::string> locate_proxy_executable_from(const std::string& executable_path, const char* path_env);

// The proxy's command line: "--port" P "--connect-port" C "--config" `config`,
// "--supervised" when asked, then "--upstream-url" and the URL when given. The
// API key goes to the child in its TOLVARK_API_KEY environment variable (removed
// when there is none), never on its command line. All streams are inherited.
system::ChildOptions proxy_child_options(const std::string& program, std::uint16_t port, std::uint16_t connect_port,
                                   const std::string& config, bool supervised,
                                   const std::optional<std::string>& upstream_url,
                                   const std::optional<std::string>& api_key);

// Starts the proxy as a foreground child (proxy_child_options, not supervised).
// Its standard output goes to the null device; input and error are the front
// end's. Prints the "Starting" line; the child is not waited for.
CliResult<system::ChildProcess> spawn_proxy(std::uint16_t port, std::uint16_t connect_port, const std::string& config,
                                            const std::optional<std::string>& upstream_url,
                                            const std::optional<std::string>& api_key);

// spawn_proxy with a known program path.
CliResult<system::ChildProcess> spawn_proxy_at(const std::string& program, std::uint16_t port,
                                               std::uint16_t connect_port, const std::string& config,
                                               const std::optional<std::string>& upstream_url,
                                               const std::optional<std::string>& api_key);

// A started proxy child and the interrupt flag (Ctrl+C, SIGTERM, SIGHUP) of
// the command that owns it.
// Destroying a guard that holds a child interrupts it (with the 500 ms pause)
// and lets go of it without waiting. Move-only; not safe to share.
class ProxyGuard {
 public:
  ProxyGuard(std::optional<system::ChildProcess> child, InterruptFlag interrupted)
      : child_(std::move(child)), interrupted_(std::move(interrupted)) {}
  ProxyGuard(ProxyGuard&& other) noexcept
      : child_(std::exchange(other.child_, std::nullopt)), interrupted_(other.interrupted_) {}
  ProxyGuard& operator=(ProxyGuard&& other) = delete;
  ProxyGuard(const ProxyGuard&) = delete;
  ProxyGuard& operator=(const ProxyGuard&) = delete;
  ~ProxyGuard();

  const InterruptFlag& interrupted() const { return interrupted_; }
  // The child's process identifier, when the guard holds one.
  std::optional<std::uint32_t> child_id() const;

 private:
  std::optional<system::ChildProcess> child_;
  InterruptFlag interrupted_;
};

// Starts watching Ctrl+C, SIGTERM and SIGHUP (watch_ctrl_c), starts the proxy
// (connect port = port + 1) and waits up to 60 s for it to answer; when it
// does not, the child is interrupted and the readiness error returned.
CliResult<ProxyGuard> start_proxy_and_wait(std::uint16_t port, const std::string& config,
                                           const std::optional<std::string>& upstream_url,
                                           const std::optional<std::string>& api_key);

// start_proxy_and_wait with a known program path.
CliResult<ProxyGuard> start_proxy_at_and_wait(const std::string& program, std::uint16_t port, const std::string& config,
                                              const std::optional<std::string>& upstream_url,
                                              const std::optional<std::string>& api_key);

// True when something accepts a TCP connection on 127.0.0.1:port within 1 s.
bool probe_port(std::uint16_t port);

// Polls GET /health every 500 ms until a 2xx reply ("  Proxy ready on ..." is
// then printed) or until `limit_seconds` have passed: the error "Proxy did not
// become ready on port {} within {} seconds".
CliStatus wait_for_proxy_ready(std::uint16_t port, int limit_seconds);

// The JSON body of a 2xx reply to GET `url`; nullopt when there is no reply,
// another status or a body that is not JSON.
std::optional<boost::json::value> fetch_admin_json(const HttpClient& client, const std::string& url);

// The identifier under "config" -> "pid" of a /health reply, when it is an
// unsigned 32-bit integer.
std::optional<std::uint32_t> health_reply_pid(const boost::json::value& reply);

// health_reply_pid of the proxy's /health on `port`; nullopt when it does not
// answer or names none (this system's proxy never does).
std::optional<std::uint32_t> probe_health_pid(std::uint16_t port);

// The supervisor named by the port's lock file, when it is alive.
std::optional<std::uint32_t> read_live_pid(std::uint16_t port);

// The process named by the PID file, when it is alive.
std::optional<std::uint32_t> read_pid_file();

// Sends SIGINT to `pid` (nothing when it names no single process); when
// `wait` is set, then pauses 500 ms.
void interrupt_process(std::uint32_t pid, bool wait);

// Creates the stop marker at `path` with the text "stopping"; false on failure.
bool write_stop_marker(const std::string& path);

// The value of environment variable `variable` when set, else HOME (or ".")
// joined with `relative`.
std::string env_dir_or_home(const char* variable, std::string_view relative);

}  // namespace tolvark::cli
