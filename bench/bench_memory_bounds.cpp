// The proxy's memory bounds, each checked on a fresh tolvark-proxy program
// in front of a static provider in this process, with its resident size read
// from /proc:
// - 500 connections that declare a 2 MiB body and send 1 byte of it grow it
//   by under 30 MB;
// - 300 full 2 MiB bodies at once, once answered and closed, leave it within
//   40 MB of where it started within 5 s;
// - 6,000 sessions keep it under 150 MB;
// - a 300 MB provider reply keeps its peak under 500 MB;
// - 5 s after 5 s of load of 500-call bodies on 64 connections it is within
//   60 MB of where it started.
// Usage: bench_memory_bounds [<tolvark-proxy>] (this build's by default).
// Prints one line per bound; exits 1 when one does not hold.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "process_memory.h"
#include "proxy_process.h"
#include "socket_send.h"
#include "static_upstream.h"
#include "wrk_load.h"

namespace {

using tolvark::testing::Launch;
using tolvark::testing::ProxyProcess;
using tolvark::testing::send_all;
using tolvark::testing::TempDir;

constexpr double kMB = 1e6;
constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

// A fresh proxy in front of `upstream`, stopped when destroyed.
struct Proxy {
  TempDir dir;
  std::unique_ptr<ProxyProcess> process;
  std::uint16_t port = 0;

  Proxy(const std::string& program, const tolvark::bench::StaticUpstream& upstream) {
    Launch launch;
    launch.program = program;
    process = std::make_unique<ProxyProcess>(
        dir, std::vector<std::string>{"--port", "0", "--no-connect", "--upstream-url", upstream.base_url()}, launch);
    if (!process->wait_for_out("HTTP API server listening")) throw std::runtime_error("the proxy did not start");
    port = process->http_port();
  }

  double resident_mb() const { return tolvark::testing::resident_bytes(process->pid()) / kMB; }
  double peak_mb() const { return tolvark::testing::peak_resident_bytes(process->pid()) / kMB; }
};

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The head of a chat POST declaring `length` body bytes, with `extra` fields.
std::string chat_head(std::size_t length, const std::string& extra = "") {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\n" +
         extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends `request` on a new connection and reads the reply until the proxy
// closes; gives the reply's status (0 when none came).
int round_trip(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  std::string reply;
  if (send_all(fd, request)) {
    char chunk[65536];
    while (true) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (reply.size() < 64) reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Runs `work(i)` for i in [0, count) on `threads` threads.
void in_parallel(int count, int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) work(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

// Watches the resident size for up to `limit`, every 100 ms, until it is at
// most `target` MB; gives the last size read.
double settle(const Proxy& proxy, double target, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  double now = proxy.resident_mb();
  while (now > target && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = proxy.resident_mb();
  }
  return now;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int failures = 0;

void report(const char* bound, bool held, const std::string& figures) {
  std::printf("%-4s %-58s %s\n", held ? "ok" : "FAIL", bound, figures.c_str());
  std::fflush(stdout);
  if (!held) ++failures;
}

std::string mb(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", value);
  return text;
}

void declared_but_not_sent(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  std::vector<int> connections;
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(proxy.port);
    if (fd >= 0 && send_all(fd, chat_head(kMaxBody) + "{")) connections.push_back(fd);
  }
  sleep_ms(1000);
  const double held = proxy.resident_mb();
  for (int fd : connections) ::close(fd);
  report("500 connections declaring 2 MiB, sending 1 byte: < +30 MB", held - start < 30,
         std::to_string(connections.size()) + " open, " + mb(start) + " -> " + mb(held) + " (+" +
             mb(held - start) + ")");
}

void full_bodies_closed(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  const std::string body = head + std::string(kMaxBody - head.size() - tail.size(), 'x') + tail;
  const std::string request = chat_head(body.size()) + body;
  std::atomic<int> answered{0};
  in_parallel(300, 300, [&](int) { answered += round_trip(proxy.port, request) == 200; });
  const double peak = proxy.peak_mb();
  auto closed_at = std::chrono::steady_clock::now();
  const double after = settle(proxy, start + 40, std::chrono::seconds(5));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
  report("300 full 2 MiB bodies, closed: within 40 MB of start in 5 s", after - start <= 40,
         std::to_string(answered.load()) + " answered 200, " + mb(start) + " -> peak " + mb(peak) + " -> " +
             mb(after) + " after " + std::to_string(seconds).substr(0, 4) + " s");
}

void many_sessions(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  const std::string body = tolvark::bench::conversation_body(1);
  std::atomic<int> answered{0};
  in_parallel(6000, 8, [&](int i) {
    const std::string head = chat_head(body.size(), "X-Session-Id: bench-session-" + std::to_string(i) + "\r\n");
    answered += round_trip(proxy.port, head + body) == 200;
  });
  const double now = proxy.resident_mb();
  report("6,000 sessions: < 150 MB", now < 150,
         std::to_string(answered.load()) + " answered 200, " + mb(start) + " -> " + mb(now) + ", peak " +
             mb(proxy.peak_mb()));
}

void huge_reply(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  const std::string body = std::string(R"({"model":")") + tolvark::bench::kHugeReplyModel +
                           R"(","messages":[{"role":"user","content":"hello"}]})";
  const int status = round_trip(proxy.port, chat_head(body.size()) + body);
  const double peak = proxy.peak_mb();
  report("300 MB provider reply: peak < 500 MB", peak < 500,
         "answered " + std::to_string(status) + ", " + mb(start) + " -> peak " + mb(peak));
}

void load_of_large_bodies(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  proxy.dir.write("500_calls.json", tolvark::bench::conversation_body(500));
  auto figures = tolvark::bench::run_wrk(proxy.port, "/v1/chat/completions", proxy.dir / "500_calls.json",
                                         proxy.dir / "post.lua", 64, 5);
  const double peak = proxy.peak_mb();
  sleep_ms(3000);
  const double after_3s = proxy.resident_mb();
  sleep_ms(2000);
  const double after = proxy.resident_mb();
  report("64 connections of 500-call bodies: within 60 MB of start 5 s after", after - start <= 60,
         (figures.ok ? std::to_string(static_cast<int>(figures.requests_per_second)) + " req/s, "
                     : "wrk failed, ") +
             mb(start) + " -> peak " + mb(peak) + " -> " + mb(after_3s) + " at 3 s -> " + mb(after));
  if (!figures.ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : TOLVARK_PROXY_EXE;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  tolvark::bench::StaticUpstream upstream;
  std::printf("bench_memory_bounds: %s\n", program.c_str());
  for (auto check : {declared_but_not_sent, full_bodies_closed, many_sessions, huge_reply, load_of_large_bodies}) {
    Proxy proxy(program, upstream);
    // A first request, so that what every request sets up once counts in
    // the starting size.
    const std::string body = tolvark::bench::conversation_body(1);
    round_trip(proxy.port, chat_head(body.size()) + body);
    check(proxy);
  }
  return failures == 0 ? 0 : 1;
}
