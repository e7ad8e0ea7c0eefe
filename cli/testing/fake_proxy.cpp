// A stand-in for tolvark-proxy in the front end's tests. It reads the same
// flags, takes the lock file like the supervisor when run with --supervised,
// answers GET /health and the admin routes it is given on 127.0.0.1, and
// stops cleanly on SIGINT.
//
// It works only in the daemon directory the real programs choose, and only
// when TOLVARK_DAEMON_DIR names it, or FAKE_PROXY_ANY_DIR is set by a test
// that runs it as a user of its own (never a real user's files), and
// reports what it saw, one JSON object per line, to the file named by
// FAKE_PROXY_RECORD: how it was started ("event": "start", with its
// arguments, API key, signal state, session, process group and inherited
// descriptors) and whether the
// stop marker existed when it was interrupted ("event": "interrupted").
//
// Run with --supervised it is a supervisor and its child, as the real one:
// the first process takes the lock file and starts a second that listens;
// on SIGINT the first passes it on, waits for the second, and then records.
// The listening process also listens on --connect-port when it can.
// FAKE_PROXY_DRAIN_MS: how long the listening process takes to end after
// SIGINT, as a proxy finishing a request in flight does.
//
// FAKE_PROXY_SAY: a line it writes to standard error first.
// FAKE_PROXY_MODE: "serve" (default), "deaf" (never listens), "mute" (accepts
// connections and closes them unanswered), "exit:N" (ends at once with status
// N). FAKE_PROXY_HEALTH: the /health body. FAKE_PROXY_STATS,
// FAKE_PROXY_ATTRIBUTION and FAKE_PROXY_LEARNING: the bodies of /admin/stats,
// /admin/attribution and /admin/learning (404 when unset). In every body the
// text "{pid}" stands for the fake's own process identifier.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <chrono>
#include <vector>

#include "base/system/daemon_files.h"

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) { g_interrupted.store(true); }

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void record(const std::string& line) {
  std::string path = env_or("FAKE_PROXY_RECORD", "");
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

bool signal_is_default(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

bool any_signal_blocked() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) return true;
  }
  return false;
}

std::string extra_descriptors() {
  std::string list = "[";
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "null";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd < 3 || fd == own) continue;
    if (list.size() > 1) list += ",";
    list += std::to_string(fd);
  }
  closedir(dir);
  return list + "]";
}

void record_start(int argc, char** argv) {
  std::string args = "[";
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "," : "") + quoted(argv[i]);
  args += "]";
  const char* key = std::getenv("TOLVARK_API_KEY");
  record("{\"event\":\"start\",\"pid\":" + std::to_string(getpid()) + ",\"program\":" + quoted(argv[0]) +
         ",\"args\":" + args + ",\"api_key\":" + (key ? quoted(key) : "null") +
         ",\"signals_blocked\":" + (any_signal_blocked() ? "true" : "false") +
         ",\"sigint_default\":" + (signal_is_default(SIGINT) ? "true" : "false") +
         ",\"sigpipe_default\":" + (signal_is_default(SIGPIPE) ? "true" : "false") + ",\"session_leader\":" +
         (getsid(0) == getpid() ? "true" : "false") +
         ",\"group_leader\":" + (getpgid(0) == getpid() ? "true" : "false") + ",\"extra_fds\":" + extra_descriptors() + "}");
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// `body` with every "{pid}" replaced by this process's identifier.
std::string with_own_pid(std::string body) {
  const std::string placeholder = "{pid}";
  const std::string pid = std::to_string(getpid());
  for (std::size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at + pid.size())) {
    body.replace(at, placeholder.size(), pid);
  }
  return body;
}

// The reply body configured for the request's route; nullopt for a 404.
std::optional<std::string> route_body(const std::string& request) {
  struct Route {
    const char* request_line;
    const char* body_variable;
    const char* fallback;
  };
  static const Route kRoutes[] = {
      {"GET /health ", "FAKE_PROXY_HEALTH", "{\"status\":\"ok\"}"},
      {"GET /admin/stats ", "FAKE_PROXY_STATS", nullptr},
      {"GET /admin/attribution ", "FAKE_PROXY_ATTRIBUTION", nullptr},
      {"GET /admin/learning ", "FAKE_PROXY_LEARNING", nullptr},
  };
  for (const auto& route : kRoutes) {
    if (!request.starts_with(route.request_line)) continue;
    const char* body = std::getenv(route.body_variable);
    if (body) return with_own_pid(body);
    if (route.fallback) return std::string(route.fallback);
    return std::nullopt;
  }
  return std::nullopt;
}

void answer(int client) {
  std::string request;
  char buffer[1024];
  pollfd waiting{client, POLLIN, 0};
  while (request.find("\r\n\r\n") == std::string::npos && poll(&waiting, 1, 2000) == 1) {
    ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::optional<std::string> found = route_body(request);
  std::string body = found ? *found : "{\"error\":\"not found\"}";
  std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < reply.size();) {
    ssize_t n = write(client, reply.data() + sent, reply.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (env_or("TOLVARK_DAEMON_DIR", "").empty() && env_or("FAKE_PROXY_ANY_DIR", "").empty()) {
    std::fputs("fake proxy: TOLVARK_DAEMON_DIR or FAKE_PROXY_ANY_DIR must be set\n", stderr);
    return 2;
  }
  std::string dir = tolvark::system::daemon_dir();
  record_start(argc, argv);
  if (const char* say = std::getenv("FAKE_PROXY_SAY")) std::fprintf(stderr, "%s\n", say);
  std::string mode = env_or("FAKE_PROXY_MODE", "serve");
  if (mode.starts_with("exit:")) {
    std::printf("fake proxy exiting\n");
    return std::atoi(mode.c_str() + 5);
  }

  int port = 8080;
  int connect_port = 0;
  bool supervised = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--supervised") supervised = true;
    if ((arg == "--port" || arg == "--connect-port" || arg == "--config" || arg == "--upstream-url") && i + 1 < argc) {
      if (arg == "--port") port = std::atoi(argv[i + 1]);
      if (arg == "--connect-port") connect_port = std::atoi(argv[i + 1]);
      ++i;
    }
  }

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  std::string lock = dir + "/tolvark_" + std::to_string(port) + ".lock";
  std::string marker = dir + "/tolvark_" + std::to_string(port) + ".stopping";
  if (supervised) {
    // Published as the supervisor does: written and held before it appears.
    std::string draft = lock + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    std::string pid = std::to_string(getpid()) + "\n";
    ssize_t written = write(fd, pid.data(), pid.size());
    (void)written;
    flock(fd, LOCK_EX | LOCK_NB);  // held while it lives, as the supervisor's
    int linked = link(draft.c_str(), lock.c_str());
    unlink(draft.c_str());
    if (linked != 0) {
      std::fprintf(stderr, "fake proxy: lock %s is taken\n", lock.c_str());
      return 1;
    }
    pid_t server = fork();
    if (server < 0) {
      unlink(lock.c_str());
      return 1;
    }
    if (server > 0) {
      // The supervisor: waits for its server, passing SIGINT on.
      int status = 0;
      bool passed_on = false;
      bool marker_present = false;
      while (waitpid(server, &status, WNOHANG) == 0) {
        if (g_interrupted.load() && !passed_on) {
          marker_present = access(marker.c_str(), F_OK) == 0;
          kill(server, SIGINT);
          passed_on = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (passed_on) {
        record("{\"event\":\"interrupted\",\"pid\":" + std::to_string(getpid()) +
               ",\"marker_present\":" + (marker_present ? "true" : "false") + "}");
      }
      unlink(lock.c_str());
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
  }

  int listener = mode == "deaf" ? -1 : listen_on(port);
  if (mode != "deaf" && listener < 0) {
    std::fprintf(stderr, "fake proxy: cannot listen on port %d\n", port);
    return 1;
  }
  int tunnel = mode == "deaf" || connect_port == 0 ? -1 : listen_on(connect_port);
  std::printf("fake proxy listening on %d\n", port);
  std::fflush(stdout);

  bool mute = mode == "mute";
  while (!g_interrupted.load()) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, listener < 0 ? 0 : 1, 100) == 1) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        if (!mute) answer(client);
        close(client);
      }
    }
  }
  if (listener >= 0) close(listener);
  if (tunnel >= 0) close(tunnel);
  int drain_ms = std::atoi(env_or("FAKE_PROXY_DRAIN_MS", "0").c_str());
  if (drain_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(drain_ms));
  if (!supervised) {
    bool marker_present = access(marker.c_str(), F_OK) == 0;
    record("{\"event\":\"interrupted\",\"pid\":" + std::to_string(getpid()) +
           ",\"marker_present\":" + (marker_present ? "true" : "false") + "}");
  }
  return 0;
}
