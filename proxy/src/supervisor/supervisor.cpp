#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/system/daemon_files.h"
#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/process.h"
#include "supervisor/port_lock.h"

namespace tolvark::proxy {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr int kStopPolls = 50;  // about 5 s of grace after SIGINT
// A child that fails this many times in a row within the window (it cannot
// be started, or ends with a failure: a taken port, a bad configuration) is
// not started again.
constexpr std::size_t kFailureLimit = 5;
constexpr auto kFailureWindow = 60s;

// The times of the latest failures, to tell a child that keeps failing at
// start-up from one that crashes now and then.
class FailureHistory {
 public:
  // Notes a failure now; true when the last kFailureLimit failures all fell
  // within kFailureWindow.
  bool note_and_give_up() {
    auto now = std::chrono::steady_clock::now();
    times_.push_back(now);
    if (times_.size() > kFailureLimit) times_.pop_front();
    return times_.size() == kFailureLimit && now - times_.front() <= kFailureWindow;
  }

 private:
  std::deque<std::chrono::steady_clock::time_point> times_;
};

// How supervision ended.
enum class Supervision { kStopped, kGaveUp };

// Shared between the supervision loop and the signal thread.
struct SupervisorState {
  std::atomic<bool> running{true};
  // Guards `child`: a child is reaped and forgotten under it, so the signal
  // thread never signals an identifier that may have been reused.
  std::mutex child_mutex;
  pid_t child = 0;
};

// The daemon log for a child's output, or the null device when the log
// cannot be opened. -1 only when neither can.
int open_child_log() {
  int fd = system::open_daemon_log(system::log_file_path());
  return fd >= 0 ? fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Blocks the stop signals in this thread (and the threads it starts) and
// starts the thread that waits for them. The error carries the system's text.
Result<bool> install_stop_handler(SupervisorState& state) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  // An ignored signal never reaches sigwait. A supervisor started in the
  // background may have inherited SIGINT or SIGTERM ignored, and must still
  // stop when asked; an ignored SIGHUP (nohup) stays ignored.
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
  }
  int rc = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  if (rc != 0) return Error{system::error_text(rc)};
  try {
    std::thread([&state, stops] {
      while (true) {
        int sig = 0;
        if (::sigwait(&stops, &sig) != 0) continue;
        state.running.store(false);
        std::lock_guard held(state.child_mutex);
        if (state.child != 0) system::send_signal(static_cast<std::uint64_t>(state.child), SIGINT);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error{e.code().message()};
  }
  return true;
}

// Sleeps about `total`, waking early when the running flag is cleared.
void pause_while_running(SupervisorState& state, std::chrono::milliseconds total) {
  for (auto waited = 0ms; waited < total && state.running.load(); waited += kPollInterval) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Asks without blocking whether the child ended; reaps and forgets it if so.
// Returns the waitpid result (0: still running) and its status.
pid_t poll_child(SupervisorState& state, int* status) {
  std::lock_guard held(state.child_mutex);
  pid_t r = ::waitpid(state.child, status, WNOHANG);
  if (r != 0) state.child = 0;
  return r;
}

// Interrupts the child, gives it about 5 s, then kills it.
void stop_child(SupervisorState& state, pid_t pid) {
  system::send_signal(static_cast<std::uint64_t>(pid), SIGINT);
  int status = 0;
  for (int i = 0; i < kStopPolls; ++i) {
    if (poll_child(state, &status) != 0) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  system::send_signal(static_cast<std::uint64_t>(pid), SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard held(state.child_mutex);
  state.child = 0;
}

Supervision supervise(SupervisorState& state, const std::string& exe, const ProxyOptions& options) {
  FailureHistory failures;
  system::ChildOptions launch;
  launch.program = exe;
  launch.args = child_arguments(options);
  launch.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  // A supervisor that dies (kill -9 say) must not leave its child holding
  // the port. SIGTERM rather than SIGKILL: the child closes its listeners at
  // once and lets the requests in hand finish, as on Ctrl-C. This thread
  // starts every child and lives until the supervisor ends.
  launch.parent_death_signal = SIGTERM;
  if (options.api_key) launch.env_changes.emplace_back(std::string(kApiKeyEnvVar), *options.api_key);

  while (state.running.load()) {
    pid_t pid = 0;
    std::optional<std::string> failure = "the null device cannot be opened";
    {
      // The child gets copies of these; ours close once it has started.
      system::Descriptor in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      system::Descriptor out(open_child_log());
      system::Descriptor err(open_child_log());
      launch.input = system::ChildStream::from(in.get());
      launch.output = system::ChildStream::from(out.get());
      launch.error = system::ChildStream::from(err.get());
      if (in.get() >= 0 && out.get() >= 0 && err.get() >= 0) {
        std::lock_guard held(state.child_mutex);
        auto started = system::spawn_child(launch);
        if (started.ok()) {
          pid = static_cast<pid_t>(started->id());
          state.child = pid;
          failure.reset();
        } else {
          failure = system::error_text(started.failure());
        }
      }
    }
    if (failure) {
      if (failures.note_and_give_up()) return Supervision::kGaveUp;
      say(fmt::format("[supervisor] Failed to start proxy: {}. Retrying in 5s...\n", *failure));
      pause_while_running(state, 5000ms);
      continue;
    }
    say(fmt::format("[supervisor] Proxy started (PID {})\n", pid));

    bool restart = false;
    while (state.running.load()) {
      int status = 0;
      pid_t r = poll_child(state, &status);
      if (r == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          say("[supervisor] Proxy exited cleanly. Stopping.\n");
          return Supervision::kStopped;
        }
        if (failures.note_and_give_up()) return Supervision::kGaveUp;
        say(fmt::format("[supervisor] Proxy (PID {}) crashed. Restarting in 1s...\n", pid));
        pause_while_running(state, 1000ms);
        restart = true;
        break;
      }
      if (r < 0) {
        say(fmt::format("[supervisor] Error waiting for proxy: {}. Restarting in 5s...\n", system::error_text(errno)));
        std::this_thread::sleep_for(5s);
        restart = true;
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    if (!restart) stop_child(state, pid);
  }
  return Supervision::kStopped;
}

}  // namespace

std::vector<std::string> child_arguments(const ProxyOptions& options) {
  std::vector<std::string> args{"--port", std::to_string(options.http_port), "--config", options.config_path};
  if (options.connect_port != 0) {
    args.insert(args.end(), {"--connect-port", std::to_string(options.connect_port)});
  } else {
    args.emplace_back("--no-connect");
  }
  if (options.shadow) args.emplace_back("--shadow");
  if (options.upstream_url) args.insert(args.end(), {"--upstream-url", *options.upstream_url});
  return args;
}

Result<bool> run_supervisor(const ProxyOptions& options) {
  auto fail = [](const std::string& message) { return Error{"Supervisor error: " + message}; };
  auto dir = system::checked_daemon_dir();
  if (!dir.ok()) return fail(dir.error());
  auto lock = PortLock::acquire(system::lock_file_path(options.http_port), options.http_port);
  if (!lock.ok()) return fail(lock.error());
  auto exe = system::current_executable_path();
  if (!exe.ok()) return fail("Cannot get exe path: " + system::error_text(exe.failure()));
  // Never freed: the signal thread may still hold it while the program exits.
  auto* state = new SupervisorState;
  auto handler = install_stop_handler(*state);
  if (!handler.ok()) return fail("Failed to set Ctrl+C handler: " + handler.error());
  if (supervise(*state, exe.value(), options) == Supervision::kGaveUp) {
    return fail(fmt::format("Proxy failed to start {} times in a row within {} seconds; giving up", kFailureLimit,
                            std::chrono::duration_cast<std::chrono::seconds>(kFailureWindow).count()));
  }
  lock.value().release();
  return true;
}

}  // namespace tolvark::proxy
