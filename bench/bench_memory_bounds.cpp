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
//   60 MB of where it started;
// - 2,000 connections of another user (`nobody`) that leave an HTTP/2 header
//   block unfinished hold under 200 descriptors and 30 MB 10 s later, while
//   the owner's /health answers within 1 s every time;
// - a PING flood of another user on one connection costs under 1
//   CPU-second over 10 s (and the CPU of the same flood connecting again
//   whenever it is closed is printed);
// - HTTP/2 header blocks of another user from four processes for 15 s, each
//   putting a 4,000-byte field in the header table and naming it about
//   147,000 times, cost under 2 ms of CPU each (a connection of its own,
//   the 403 and the close) while the owner's /health answers within 100 ms
//   at the 99th percentile;
// - an HTTP/2 client of the owner that opens streams past the limit as fast
//   as it can for 15 s and reads nothing keeps the peak under 100 MB more
//   than where it started;
// - 200 MB of a chunk-size line that never ends keeps its peak within 20 MB
//   of where it started;
// - a 60 MiB provider reply of small numbers, a 63 MiB 500 reply of control
//   bytes, and a 60 MiB reply of as many values as its size allows, raise
//   its peak by under five times their size; the first two are answered in
//   under 128 KiB (with the CPU time each took printed);
// - 300 connections sending heads, or trailer sections, of 64 KiB of
//   4-byte fields keep the peak under 60 MB more than where it started;
// - a 2 MiB chat request of some 700,000 empty tool calls raises its peak
//   by under 32 times its size, about what reading it into a tree costs
//   (with the CPU time and the answer printed).
// The checks of another user need root (to act as `nobody`) and are skipped
// without it.
// Usage: bench_memory_bounds [<tolvark-proxy> [provider-replies]] (this
// build's by default; "provider-replies" runs that check and the last alone).
// Prints one line per bound; exits 1 when one does not hold.
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "h2_frames.h"
#include "mock_provider.h"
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

// A connection to 127.0.0.1:`port`; -1 when it cannot be made. With
// `limit`, connecting, sending and each read give up after it.
int connect_to(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(0)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && limit.count() > 0) {
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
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
int round_trip(std::uint16_t port, const std::string& request,
               std::chrono::seconds limit = std::chrono::seconds(0)) {
  int fd = connect_to(port, limit);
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

// `value` printed with `format`, which takes one double.
std::string figure(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string mb(double value) { return figure("%.1f MB", value); }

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


constexpr uid_t kNobody = 65534;

// Runs `work` in a child process that has become `nobody`, until
// stop_as_nobody(); -1 when it cannot be started.
pid_t start_as_nobody(const std::function<void()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    work();
    ::_exit(0);
  }
  return pid;
}

void stop_as_nobody(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// How many descriptors `pid` has open.
int open_descriptors(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// The CPU time `pid` has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: utime and stime are
  // the 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string seconds_text(double value) { return figure("%.2f s", value); }

void unfinished_header_blocks_of_another_user(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  const std::uint16_t port = proxy.port;
  const std::string opening = tolvark::testing::h2_preface() + tolvark::testing::h2_unfinished_headers(1);
  pid_t nobody = start_as_nobody([&] {
    std::vector<int> held;
    for (int i = 0; i < 2000; ++i) {
      int fd = connect_to(port, std::chrono::seconds(1));
      if (fd < 0) continue;
      send_all(fd, opening);
      held.push_back(fd);
    }
    ::pause();  // holds them until killed
  });
  // The owner's /health every 100 ms for 10 s.
  std::vector<double> latencies;
  int failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto asked = std::chrono::steady_clock::now();
    bool ok = round_trip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                         std::chrono::seconds(10)) == 200;
    latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    failed += ok ? 0 : 1;
    sleep_ms(100);
  }
  const int descriptors = open_descriptors(proxy.process->pid());
  const double held = proxy.resident_mb();
  stop_as_nobody(nobody);
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  const double worst = latencies.empty() ? 0 : latencies.back();
  report("2,000 unfinished HTTP/2 heads of another user: 10 s later", descriptors < 200 && held - start < 30,
         std::to_string(descriptors) + " descriptors, " + mb(start) + " -> " + mb(held) + " (+" + mb(held - start) +
             ")");
  report("  the owner's /health meanwhile: every one within 1 s", failed == 0 && worst < 1,
         std::to_string(latencies.size() - failed) + "/" + std::to_string(latencies.size()) +
             " answered, median " + seconds_text(median) + ", worst " + seconds_text(worst));
}

// A PING flood of another user for 10 s, reading what comes back, on one
// connection or (`reconnect`) on a new one whenever it is closed; gives the
// proxy's CPU time meanwhile.
double ping_flood_of_another_user(const Proxy& proxy, bool reconnect) {
  const std::uint16_t port = proxy.port;
  // Small batches, the acknowledgements read between them: the proxy is
  // never kept from sending them.
  std::string pings;
  for (int i = 0; i < 20; ++i) pings += tolvark::testing::h2_ping();
  const std::string opening = tolvark::testing::h2_preface();
  const double cpu_before = cpu_seconds(proxy.process->pid());
  pid_t nobody = start_as_nobody([&] {
    char sink[65536];
    do {
      int fd = connect_to(port, std::chrono::seconds(1));
      if (fd < 0) continue;
      bool open = send_all(fd, opening);
      while (open) {
        open = send_all(fd, pings);
        while (open) {
          ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
          if (n <= 0) break;
        }
      }
      ::close(fd);
    } while (reconnect);
    ::pause();
  });
  sleep_ms(10000);
  const double cpu = cpu_seconds(proxy.process->pid()) - cpu_before;
  stop_as_nobody(nobody);
  return cpu;
}

void ping_flood_on_one_connection(const Proxy& proxy) {
  const double cpu = ping_flood_of_another_user(proxy, false);
  report("a PING flood of another user for 10 s: < 1 CPU-second", cpu < 1, seconds_text(cpu) + " of CPU");
}

// A connect loop costs what it costs whatever it sends: a figure, no bound.
void ping_flood_reconnecting(const Proxy& proxy) {
  const double cpu = ping_flood_of_another_user(proxy, true);
  report("  the same, connecting again whenever closed (a figure)", true, seconds_text(cpu) + " of CPU");
}

// The owner's /health on a new connection every 20 ms until `until`: the
// seconds each took (10 s for one that failed).
std::vector<double> health_latencies(std::uint16_t port, std::chrono::steady_clock::time_point until) {
  std::vector<double> latencies;
  while (std::chrono::steady_clock::now() < until) {
    auto asked = std::chrono::steady_clock::now();
    bool ok = round_trip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                         std::chrono::seconds(10)) == 200;
    latencies.push_back(ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() : 10);
    sleep_ms(20);
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// The `fraction` quantile of sorted `values`; 0 for none.
double quantile(const std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void reference_bombs_of_another_user(const Proxy& proxy) {
  const std::uint16_t port = proxy.port;
  // HEADERS and 8 CONTINUATION frames, 147 KB.
  const std::string bomb =
      tolvark::testing::h2_preface() + tolvark::testing::h2_reference_bomb(1, "/health", 143'000);
  // Blocks sent, counted across the processes.
  auto* blocks = static_cast<std::atomic<long>*>(
      ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (blocks) std::atomic<long>(0);
  const double cpu_before = cpu_seconds(proxy.process->pid());
  std::vector<pid_t> bombers;
  for (int i = 0; i < 4; ++i) {
    bombers.push_back(start_as_nobody([&] {
      char sink[65536];
      while (true) {
        int fd = connect_to(port, std::chrono::seconds(10));
        if (fd < 0) continue;
        if (send_all(fd, bomb)) ++*blocks;
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
      }
    }));
  }
  const auto latencies = health_latencies(port, std::chrono::steady_clock::now() + std::chrono::seconds(15));
  const double cpu = cpu_seconds(proxy.process->pid()) - cpu_before;
  for (pid_t pid : bombers) stop_as_nobody(pid);
  const long sent = blocks->load();
  ::munmap(blocks, sizeof(std::atomic<long>));
  const double p50 = quantile(latencies, 0.5);
  const double p99 = quantile(latencies, 0.99);
  const double per_block = sent > 0 ? cpu / static_cast<double>(sent) : cpu;
  report("reference-bomb HTTP/2 heads of another user, 4 x 15 s: < 2 ms each", per_block < 0.002,
         seconds_text(cpu) + " of CPU for " + std::to_string(sent) + " blocks of 147 KB, " +
             figure("%.2f ms", per_block * 1000) + " each");
  report("  the owner's /health meanwhile: p99 within 100 ms", p99 < 0.1,
         std::to_string(latencies.size()) + " asked, p50 " + figure("%.1f ms", p50 * 1000) + ", p99 " +
             figure("%.1f ms", p99 * 1000) + ", worst " + figure("%.1f ms", latencies.empty() ? 0 : latencies.back() * 1000));
}

void refused_streams_of_a_client_that_reads_nothing(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  tolvark::testing::restart_peak_resident(proxy.process->pid());
  int fd = connect_to(proxy.port);
  // The preface, without acknowledging the proxy's SETTINGS; then complete
  // GET /health streams, as fast as they can go, never reading.
  std::string pending = tolvark::testing::h2_preface();
  std::uint32_t next = 1;
  std::size_t sent = 0;
  bool open = fd >= 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (open && std::chrono::steady_clock::now() < until) {
    if (pending.empty()) {
      for (int i = 0; i < 1000 && next < 0x7fffffff; ++i, next += 2) pending += tolvark::testing::h2_get(next, "/health");
    }
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      pending.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      open = false;
    } else {
      sleep_ms(1);
    }
  }
  const double peak = proxy.peak_mb();
  if (fd >= 0) ::close(fd);
  report("streams past the limit from a client that reads nothing, 15 s: peak < +100 MB", peak - start < 100,
         mb(start) + " -> peak " + mb(peak) + " (+" + mb(peak - start) + "), " + mb(static_cast<double>(sent) / kMB) +
             " sent, " + (open ? "still open" : "closed by the proxy"));
}

// 200 MB of a chunk-size line that never ends, on one connection: the proxy
// answers 400 and closes long before; what it holds meanwhile is bounded.
void endless_chunk_size_line(const Proxy& proxy) {
  const double start = proxy.resident_mb();
  int fd = connect_to(proxy.port, std::chrono::seconds(5));
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1";
  const std::string piece(64 * 1024, '0');
  constexpr std::size_t kTotal = 200'000'000;
  std::size_t sent = 0;
  if (fd >= 0 && send_all(fd, head)) {
    while (sent < kTotal && send_all(fd, piece)) sent += piece.size();
  }
  char reply[64] = {};
  if (fd >= 0) ::recv(fd, reply, sizeof reply - 1, 0);
  const double peak = proxy.peak_mb();
  if (fd >= 0) ::close(fd);
  report("200 MB of endless chunk-size line: peak < +20 MB", peak - start < 20,
         figure("%.1f MB taken, ", sent / kMB) + "answered " + std::to_string(std::atoi(reply + 9)) + ", " +
             mb(start) + " -> peak " + mb(peak) + " (+" + mb(peak - start) + ")");
}

// --- A provider's hostile replies ---

// Sends `request` on a new connection and reads the whole reply; gives its
// status (0 when none came) and the bytes after its head.
std::pair<int, std::size_t> status_and_body_bytes(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return {0, 0};
  std::string head;
  std::size_t total = 0;
  if (send_all(fd, request)) {
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
      if (head.size() < 4096) head.append(chunk, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  const std::size_t head_end = head.find("\r\n\r\n");
  if (head.size() < 12 || head_end == std::string::npos) return {0, 0};
  return {std::atoi(head.c_str() + 9), total - head_end - 4};
}

// A 60 MiB 200 reply whose extra member is an array of small numbers, and a
// 63 MiB 500 reply of control bytes, each answered 502 in under 128 KiB, and
// a 60 MiB reply with as many values as its size allows, passed on: each
// through a fresh proxy, with the proxy's CPU time, its peak rise (under five
// times the reply) and the size of its answer.
void hostile_provider_replies(const std::string& program) {
  const std::string chat = tolvark::bench::kChatReply;
  std::string small_values = chat.substr(0, chat.size() - 1) + R"(,"extra":[0)";
  small_values.reserve(60u << 20);
  while (small_values.size() < (60u << 20) - 2) small_values += ",0";
  small_values += "]}";
  // As many values as a reply of its size may hold: one per 16 bytes.
  std::string allowed_values = chat.substr(0, chat.size() - 1) + R"(,"extra":[0)";
  allowed_values.reserve(60u << 20);
  while (allowed_values.size() < (60u << 20) - 16) allowed_values += ",12345678901234";
  allowed_values += "]}";
  struct Shape {
    const char* name;
    const char* model;
    int status;
    const std::string* body;
    std::size_t answer_limit;
  };
  const std::string control_bytes(63u << 20, '\x01');
  const std::size_t kErrorLimit = 128 * 1024;
  const Shape shapes[] = {
      {"60 MiB reply of small values: 502", "small-values", 200, &small_values, kErrorLimit},
      {"63 MiB 500 reply of control bytes: 502", "control-bytes", 500, &control_bytes, kErrorLimit},
      {"60 MiB reply of 16-byte values: 200", "allowed-values", 200, &allowed_values, allowed_values.size() + 1024}};
  tolvark::testing::MockProvider provider([&](const tolvark::testing::MockProvider::Request& request) {
    tolvark::testing::MockProvider::Reply reply;
    reply.body = chat;
    for (const Shape& shape : shapes) {
      if (request.body.find(shape.model) == std::string::npos) continue;
      reply.status = shape.status;
      reply.body = *shape.body;
    }
    return reply;
  });
  provider.stop_recording();
  for (const Shape& shape : shapes) {
    TempDir dir;
    Launch launch;
    launch.program = program;
    ProxyProcess process(dir, {"--port", "0", "--no-connect", "--upstream-url", provider.base_url()}, launch);
    if (!process.wait_for_out("HTTP API server listening")) throw std::runtime_error("the proxy did not start");
    const std::uint16_t port = process.http_port();
    const std::string ordinary = tolvark::bench::conversation_body(1);
    round_trip(port, chat_head(ordinary.size()) + ordinary);
    tolvark::testing::restart_peak_resident(process.pid());
    const double start = tolvark::testing::resident_bytes(process.pid()) / kMB;
    const double cpu = cpu_seconds(process.pid());
    const std::string body = std::string(R"({"model":")") + shape.model + R"(","messages":[]})";
    const auto [status, answer_bytes] = status_and_body_bytes(port, chat_head(body.size()) + body);
    const double used = cpu_seconds(process.pid()) - cpu;
    const double rise = tolvark::testing::peak_resident_bytes(process.pid()) / kMB - start;
    // The reply is held as text, and read into a tree only up to a few times its size.
    const double rise_limit = 5.0 * static_cast<double>(shape.body->size()) / kMB;
    report((std::string(shape.name) + " within 5x its size, answer bounded").c_str(),
           rise < rise_limit && answer_bytes <= shape.answer_limit,
           "answered " + std::to_string(status) + " with " + std::to_string(answer_bytes) + " bytes, CPU " +
               seconds_text(used) + ", peak " + mb(start) + " + " + mb(rise));
  }
}

// 300 connections, each sending 64 KiB of header (or trailer) fields of four
// bytes and staying open: each field the parser took would cost far more
// than its bytes.
void short_fields(const Proxy& proxy, const char* bound, const std::string& start_of_request) {
  const double start = proxy.resident_mb();
  std::string request = start_of_request;
  while (request.size() < 64 * 1024) request += "a:\r\n";
  request += "\r\n";
  std::vector<int> connections;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(proxy.port);
    if (fd >= 0 && send_all(fd, request)) connections.push_back(fd);
  }
  sleep_ms(2000);
  const double peak = proxy.peak_mb();
  for (int fd : connections) ::close(fd);
  report(bound, peak - start < 60,
         std::to_string(connections.size()) + " sent, " + mb(start) + " -> peak " + mb(peak) + " (+" +
             mb(peak - start) + ")");
}

void heads_of_short_fields(const Proxy& proxy) {
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n";
  short_fields(proxy, "300 heads of 64 KiB of 4-byte fields: peak < +60 MB", head);
}

void trailers_of_short_fields(const Proxy& proxy) {
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  short_fields(proxy, "300 trailer sections of 4-byte fields: peak < +60 MB", head);
}

// A 2 MiB request whose one assistant message holds `{}` calls up to the
// body limit, through a fresh proxy: its peak rise (under 32 times the body:
// its tree takes 16 bytes a value, as does the stack that builds it), its
// CPU time and the status and size of its answer.
void request_of_empty_calls(const std::string& program) {
  tolvark::bench::StaticUpstream upstream;
  Proxy proxy(program, upstream);
  const std::string ordinary = tolvark::bench::conversation_body(1);
  round_trip(proxy.port, chat_head(ordinary.size()) + ordinary);
  std::string body = R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{})";
  while (body.size() + 3 + 4 <= kMaxBody) body += ",{}";
  body += "]}]}";
  const pid_t pid = proxy.process->pid();
  tolvark::testing::restart_peak_resident(pid);
  const double start = proxy.resident_mb();
  const double cpu = cpu_seconds(pid);
  const auto [status, answer_bytes] = status_and_body_bytes(proxy.port, chat_head(body.size()) + body);
  const double used = cpu_seconds(pid) - cpu;
  const double rise = proxy.peak_mb() - start;
  report("2 MiB request of empty tool calls within 32x its size", rise < 32.0 * static_cast<double>(body.size()) / kMB,
         "answered " + std::to_string(status) + " with " + std::to_string(answer_bytes) + " bytes, CPU " +
             seconds_text(used) + ", peak " + mb(start) + " + " + mb(rise));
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
  std::vector<void (*)(const Proxy&)> checks{declared_but_not_sent, full_bodies_closed, many_sessions, huge_reply,
                                             load_of_large_bodies, refused_streams_of_a_client_that_reads_nothing};
  checks.push_back(endless_chunk_size_line);
  checks.push_back(heads_of_short_fields);
  checks.push_back(trailers_of_short_fields);
  if (::geteuid() == 0) {
    checks.push_back(unfinished_header_blocks_of_another_user);
    checks.push_back(ping_flood_on_one_connection);
    checks.push_back(ping_flood_reconnecting);
    checks.push_back(reference_bombs_of_another_user);
  } else {
    std::printf("skip the checks of another user: they need root\n");
  }
  // "provider-replies" after the program runs that check alone.
  if (argc > 2 && std::string(argv[2]) == "provider-replies") checks.clear();
  for (auto check : checks) {
    Proxy proxy(program, upstream);
    // A first request, so that what every request sets up once counts in
    // the starting size.
    const std::string body = tolvark::bench::conversation_body(1);
    round_trip(proxy.port, chat_head(body.size()) + body);
    check(proxy);
  }
  hostile_provider_replies(program);
  request_of_empty_calls(program);
  return failures == 0 ? 0 : 1;
}
