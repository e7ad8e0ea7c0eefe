// What the commands share to run tolvark-proxy and talk to it: finding the
// program, starting it as a foreground child, waiting until it answers,
// probing a port, reading its admin endpoints, finding the process identifier
// of a running daemon and interrupting it. Every address is on 127.0.0.1.
//
// A process identifier named by a lock file, a PID file or a /health reply
// is acted on only when it is the tolvark-proxy of this user holding the
// port (or its supervisor), and a proxy child counts as ready only while it
// runs and holds the port's listener itself: both asked of
// system::port_listener, the one query of who holds a port.
//
// All functions block the calling thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/system/daemon_files.h"
#include "base/system/port_holder.h"
#include "base/system/process.h"
#include "cli_error.h"
#include "system/ctrl_c.h"
#include "system/http_get.h"

namespace tolvark::cli {

inline constexpr std::string_view kProxyProgramName = system::kProxyProgramName;
// The variable that hands the proxy its API key.
inline constexpr std::string_view kApiKeyEnvVar = "TOLVARK_API_KEY";

// Time limits, in one place.
inline constexpr std::chrono::seconds kProbeConnectLimit{1};
inline constexpr int kWrapReadyLimitSeconds = 60;
inline constexpr int kRunReadyLimitSeconds = 30;
inline constexpr std::chrono::seconds kDaemonReadyLimit{5};
inline constexpr std::chrono::milliseconds kReadyPollPeriod{500};
// How long a proxy child is given to stop after SIGINT, and then after SIGTERM.
inline constexpr system::StopGrace kProxyStopGrace{std::chrono::seconds(5), std::chrono::seconds(2)};
inline constexpr std::chrono::seconds kAdminRequestLimit{2};
inline constexpr std::chrono::seconds kReportRequestLimit{5};
inline constexpr std::chrono::milliseconds kInterruptPause{500};
// How many times (100 ms apart) a proxy that has just become ready is looked
// at for its tunnel.
inline constexpr int kTunnelLooks = 10;

// "http://127.0.0.1:<port>/health"
std::string health_url(std::uint16_t port);

// The proxy program: "tolvark-proxy" beside the running executable when
// anything exists there, else the first executable of that name on PATH.
CliResult<std::string> locate_proxy_executable();

// The same search from a given executable path and PATH value (null: unset).
CliResult<std::string> locate_proxy_executable_from(const std::string& executable_path, const char* path_env);

// The key for the proxy: `given` (--api-key), else TOLVARK_API_KEY when it is
// set to a non-empty text, else none.
std::optional<std::string> resolve_api_key(const std::optional<std::string>& given);

// The proxy's command line: "--port" P "--connect-port" C "--config" `config`,
// "--supervised" when asked, then "--upstream-url" and the URL when given. The
// API key goes to the child in its TOLVARK_API_KEY environment variable (the
// inherited one stays when `api_key` is none), never on its command line, so
// that no other user sees it in the process list. All streams are inherited.
system::ChildOptions proxy_child_options(const std::string& program, std::uint16_t port, std::uint16_t connect_port,
                                   const std::string& config, bool supervised,
                                   const std::optional<std::string>& upstream_url,
                                   const std::optional<std::string>& api_key);

// Starts the proxy as a foreground child (proxy_child_options, not supervised).
// Its standard output goes to the null device; input and error are the front
// end's. It leads a process group of its own (Ctrl+C in the terminal does not
// reach it) and gets SIGTERM when the front end dies. Prints the "Starting"
// line; the child is not waited for.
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
// Destroying a guard that holds a child stops it (stop_proxy_child). Move-only;
// not safe to share.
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
  // The child; only for a guard that holds one.
  system::ChildProcess& child() { return *child_; }
  // The child's process identifier, when the guard holds one.
  std::optional<std::uint32_t> child_id() const;

 private:
  std::optional<system::ChildProcess> child_;
  InterruptFlag interrupted_;
};

// Interrupts a proxy child and collects it: SIGINT, then SIGTERM and SIGKILL
// when it has not ended within kProxyStopGrace. Nothing for a collected child.
void stop_proxy_child(system::ChildProcess& child);

// How a proxy run in the foreground ended.
struct ForegroundEnd {
  system::ExitStatus status;
  bool interrupted = false;  // the front end got Ctrl+C, SIGTERM or SIGHUP and passed it on
};

// Runs a proxy in the foreground (`launch`'s program, arguments and streams)
// and waits for it to end. It leads a process group of its own and gets
// SIGTERM when the front end dies; Ctrl+C, SIGTERM and SIGHUP to the front end
// reach it as SIGINT, its own way to stop (stop_proxy_child). A start or wait
// failure is the error, worded as the system's error text.
CliResult<ForegroundEnd> run_foreground_proxy(system::ChildOptions launch);

// Starts watching Ctrl+C, SIGTERM and SIGHUP (watch_ctrl_c), checks that
// nothing holds the port or its tunnel port (ports_taken: the error names
// the holder), starts the proxy `program` (connect port = port + 1) and
// waits up to 60 s for it to be
// ready (wait_for_own_proxy_ready); when it is not, the child is stopped and
// the readiness error returned.
CliResult<ProxyGuard> start_proxy_at_and_wait(const std::string& program, std::uint16_t port, const std::string& config,
                                              const std::optional<std::string>& upstream_url,
                                              const std::optional<std::string>& api_key);

// True when something accepts a TCP connection on 127.0.0.1:port within 1 s.
bool probe_port(std::uint16_t port);

// Polls GET /health every 500 ms until a 2xx reply ("  Proxy ready on ..." is
// then printed) or until `limit_seconds` have passed: the error "Proxy did not
// become ready on port {} within {} seconds". Trusts whoever answers: for a
// proxy of the test's own only; commands use wait_for_own_proxy_ready.
CliStatus wait_for_proxy_ready(std::uint16_t port, int limit_seconds);

// Waits until the proxy `child` is ready on `port`: on every round (each
// `period`) the child must still run, must itself (or a process it started)
// hold the listener on 127.0.0.1:port (system::port_listener), and GET /health must
// answer with a 2xx status. Errors: a child that ended ends the wait at once
// with "Proxy exited with code {} before it was ready on port {}" (or "was
// ended by signal {}"), followed by who holds the port when anything does
// (PortUse::description), the child then collected; after `limit` "Proxy did not
// become ready on port {} within {} seconds", followed by what holds the port
// when that is someone else. Prints nothing.
CliStatus wait_for_own_proxy_ready(system::ChildProcess& child, std::uint16_t port, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds period = kReadyPollPeriod);

// The JSON body of a 2xx reply to GET `url`; nullopt when there is no reply,
// another status or a body that is not JSON.
std::optional<boost::json::value> fetch_admin_json(const HttpClient& client, const std::string& url);

// The identifier under "config" -> "pid" of a /health reply, when it is an
// unsigned 32-bit integer.
std::optional<std::uint32_t> health_reply_pid(const boost::json::value& reply);

// health_reply_pid of the proxy's /health on `port`; nullopt when it does not
// answer or names none (this system's proxy never does). The identifier is
// whatever the listener says: check it (is_own_proxy_on_port) before acting on it.
std::optional<std::uint32_t> probe_health_pid(std::uint16_t port);

// Who holds 127.0.0.1:port, asked of system::port_listener: the one answer
// to "is our proxy on this port" for every command. Files and replies may
// add detail to it, never overrule it.
struct PortUse {
  enum class Kind {
    kFree,       // nothing listens
    kOwnDaemon,  // a tolvark-proxy of this user whose parent is its supervisor
    kOwnProxy,   // a tolvark-proxy of this user run in the foreground
    kOther,      // anything else: another program, another user's server
    kUnknown,    // this system cannot tell
  };
  Kind kind = Kind::kFree;
  std::uint32_t proxy_pid = 0;       // kOwnDaemon, kOwnProxy
  std::uint32_t supervisor_pid = 0;  // kOwnDaemon
  // For a message, e.g. "port 8080 is held by a program of uid 65534, not a
  // tolvark-proxy of yours", or "cannot tell who holds port 8080: ...".
  std::string description;

  bool ours() const { return kind == Kind::kOwnDaemon || kind == Kind::kOwnProxy; }
};

PortUse port_use(std::uint16_t port);

// Says where the daemon files are when the directory in the shared folder was
// passed over for the fallback under the home, and why.
void note_daemon_dir();

// Says that the configuration file `config` was not found and the proxy
// starts with its defaults, unless it is the default name (whose absence is
// the usual case).
void note_missing_config(const std::string& config);

// `text` with its first letter in upper case, to open a sentence.
std::string capitalized(std::string text);

// Why a proxy cannot be started on `port` (and its tunnel on
// `connect_port`, unless 0): the first of them that something holds,
// described with what to do, e.g. "Port 8080 is held by the tolvark daemon
// (PID 4711); stop it (tolvark stop) or use --port". Nullopt when both are
// free.
std::optional<std::string> ports_taken(std::uint16_t port, std::uint16_t connect_port);

// Whether `pid` is the tolvark-proxy of this user holding 127.0.0.1:port, or
// the supervisor whose child holds it: the one identity rule for a PID taken
// from a lock file, a PID file or a /health reply.
using system::is_own_proxy_on_port;

// A lock or PID file and the process it names.
struct DaemonFile {
  std::string path;
  std::uint32_t pid = 0;
};

// The port's lock file, else the PID file, when the process it names counts
// for `port` (is_own_proxy_on_port), or, for the lock file, when its
// supervisor holds it under its advisory lock and is a tolvark-proxy of this
// user (its proxy may be between two starts). Only reads.
std::optional<DaemonFile> counting_daemon_file(std::uint16_t port);

// Removes the stale daemon files of `port`, each only when it is still the
// file that was judged (same inode, and for a lock file not held under an
// advisory lock), with a line that says why when one was removed: a lock file
// whose process does not count for the port (unless an advisory lock shows
// that its supervisor still runs), and a PID file that names no running
// tolvark-proxy of this user (one naming such a proxy on another port is
// left for that port).
void remove_stale_daemon_files(std::uint16_t port);

// The processes of a daemon that is being stopped: `leader` (the supervisor,
// or a proxy without one) and the processes it started that hold the port's
// listener, and the lock file that its supervisor removes when it ends.
struct DaemonProcesses {
  std::uint32_t leader = 0;
  std::vector<std::uint32_t> children;
  std::optional<std::string> lock_path;
};

// Notes the processes of the daemon led by `leader` on `port`, before it is
// asked to stop.
DaemonProcesses daemon_processes(std::uint32_t leader, std::uint16_t port, std::optional<std::string> lock_path);

// How long a stopping daemon is waited for: its proxy's grace to finish the
// requests in flight (5 s), then its supervisor's grace before it kills the
// proxy (5 s), and a margin.
struct StopWait {
  std::chrono::milliseconds limit{12000};
  std::chrono::milliseconds notice_after{1000};
  std::chrono::milliseconds period{50};
};

// Polls until no process of `daemon` runs and its lock file is gone; once
// `wait.notice_after` has passed, prints "  Waiting for the proxy daemon (PID
// {}) to finish...". True when it ended within `wait.limit`.
bool wait_for_daemon_end(const DaemonProcesses& daemon, const StopWait& wait);

// The CONNECT tunnel that proxy `pid` holds: `wanted` when it listens there,
// else the one port other than `http_port` it listens on; nullopt when it
// holds none (or this system cannot tell).
std::optional<std::uint16_t> tunnel_port_of(std::uint32_t pid, std::uint16_t http_port, std::uint16_t wanted);

// The CONNECT tunnel of our proxy `pid` on `port`, to hand out as
// HTTPS_PROXY and HTTP_PROXY: tunnel_port_of, looked for `looks` times 100 ms
// apart (a proxy that has just become ready binds its tunnel a moment after
// it first answers). Never `connect_port` merely because it was asked for:
// whoever else holds that port would get the agents' traffic. Says so when
// the tunnel is elsewhere or there is none.
std::optional<std::uint16_t> own_tunnel_port(std::uint32_t pid, std::uint16_t port, std::uint16_t connect_port,
                                             int looks = 1);

// Sends SIGINT to `pid` (nothing when it names no single process); when
// `wait` is set, then pauses 500 ms. Callers check first that `pid` is ours.
void interrupt_process(std::uint32_t pid, bool wait);

// Holds the stop marker at `path` ("stopping") while `stop` waits for the
// daemon (system::hold_stop_marker); removes it when done.
class StopMarker {
 public:
  explicit StopMarker(std::string path) : path_(std::move(path)), held_(system::hold_stop_marker(path_)) {}
  ~StopMarker() { system::release_stop_marker(path_, std::move(held_)); }
  StopMarker(const StopMarker&) = delete;
  StopMarker& operator=(const StopMarker&) = delete;

  bool held() const { return held_.get() >= 0; }

 private:
  std::string path_;
  system::Descriptor held_;
};

// A stop marker left by a `stop` that no longer runs: removed (saying so).
// True when a live `stop` holds the marker of `port`.
bool stop_in_progress(std::uint16_t port);

// The value of environment variable `variable` when set, else HOME (or ".")
// joined with `relative`.
std::string env_dir_or_home(const char* variable, std::string_view relative);

}  // namespace tolvark::cli
