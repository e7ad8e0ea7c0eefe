// What the proxy adds to a chat request: the same requests sent straight to a
// mock provider and through the real tolvark-proxy program in front of it,
// one keep-alive connection each, one request at a time.
//
// Conversations of 10, 100 and 500 tool calls (OpenAI dialect), results of
// 2 KiB, a few of the first ten larger (up to 20 KiB), so that 10 calls make
// about 50 KB and 500 calls about 1.2 MB. Results are source files, search
// listings, build logs and JSON listings in turn. As an agent does, the
// conversation is first sent turn by turn through the proxy (one new call per
// turn, in a session of its own); each measured request then re-sends the
// whole conversation whose last call is a new one.
//
// Counters: direct_p50_us, proxy_p50_us and added_p50_us (the difference of
// the two medians), proxy_p99_us, and body_bytes (size of a measured request).
//
// Targets (added_p50_us): 300 us at 10 calls, 3000 us at 500 calls.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "conversation.h"
#include "mock_provider.h"
#include "proxy_process.h"
#include "socket_send.h"
#include "static_upstream.h"

namespace {

using tolvark::bench::Conversation;
using tolvark::bench::result_size;
using tolvark::bench::result_text;
using tolvark::testing::MockProvider;
using tolvark::testing::ProxyProcess;
using tolvark::testing::TempDir;

// The provider and the proxy in front of it, for the whole run.
struct Stage {
  MockProvider provider{[] {
    MockProvider::Reply reply;
    reply.body = tolvark::bench::kChatReply;
    return reply;
  }()};
  TempDir dir;
  std::unique_ptr<ProxyProcess> proxy;
  std::uint16_t proxy_port = 0;

  Stage() {
    // Like the proxy, this process keeps freed megabyte blocks for reuse, so
    // that neither side's figures are made of page faults.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    provider.stop_recording();
    proxy = std::make_unique<ProxyProcess>(
        dir, std::vector<std::string>{"--port", "0", "--no-connect", "--upstream-url", provider.base_url()});
    if (!proxy->wait_for_out("HTTP API server listening")) throw std::runtime_error("the proxy did not start");
    proxy_port = proxy->http_port();
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs `body` and gives the reply's status.
  int post(const std::string& path, const std::string& body, const std::string& session) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!session.empty()) request += "X-Session-Id: " + session + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    if (!tolvark::testing::send_all(fd_, request)) throw std::runtime_error("write failed");
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) read_more();
    const std::string head = buffer_.substr(0, head_end);
    const int status = std::stoi(head.substr(9, 3));
    std::size_t length_at = head.find("ontent-Length: ");
    if (length_at == std::string::npos) length_at = head.find("ontent-length: ");
    if (length_at == std::string::npos) throw std::runtime_error("reply without a length");
    const std::size_t length = std::stoul(head.substr(length_at + 15));
    while (buffer_.size() < head_end + 4 + length) read_more();
    buffer_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  void read_more() {
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buffer_;
};

double percentile(std::vector<double> samples, double p) {
  const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return samples[index];
}

void BM_ChatRequest(benchmark::State& state, std::size_t calls) {
  static std::atomic<int> runs{0};
  Stage& s = stage();
  const std::string session = "bench-" + std::to_string(calls) + "-" + std::to_string(runs++);
  const std::string path = "/v1/chat/completions";
  Connection to_proxy(s.proxy_port);
  Connection direct(s.provider.port());

  // The conversation so far, sent turn by turn through the proxy.
  Conversation conversation;
  for (std::size_t i = 0; i + 1 < calls; ++i) {
    const std::string id = "call_" + std::to_string(i);
    const std::string file = "src/file_" + std::to_string(i) + ".rs";
    const std::string result = result_text(i, result_size(i));
    if (to_proxy.post(path, conversation.body_with(id, file, result), session) != 200) {
      state.SkipWithError("a turn was not answered 200");
      return;
    }
    conversation.add(id, file, result);
  }

  std::vector<double> through_proxy;
  std::vector<double> straight;
  std::size_t body_bytes = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    // A new last call each time, so the engine judges and compresses it; its
    // result is of each kind in turn.
    const std::string id = "call_last_" + std::to_string(round);
    const std::string file = "src/new_" + std::to_string(round) + ".rs";
    const std::string body = conversation.body_with(id, file, result_text(calls + round, result_size(calls - 1)));
    ++round;
    body_bytes = body.size();

    auto start = std::chrono::steady_clock::now();
    const int direct_status = direct.post(path, body, "");
    auto middle = std::chrono::steady_clock::now();
    const int proxy_status = to_proxy.post(path, body, session);
    auto end = std::chrono::steady_clock::now();
    if (direct_status != 200 || proxy_status != 200) {
      state.SkipWithError("a request was not answered 200");
      return;
    }
    straight.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    through_proxy.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  const double direct_p50 = percentile(straight, 0.5);
  const double proxy_p50 = percentile(through_proxy, 0.5);
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["proxy_p50_us"] = proxy_p50;
  state.counters["added_p50_us"] = proxy_p50 - direct_p50;
  state.counters["proxy_p99_us"] = percentile(through_proxy, 0.99);
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}

int register_benchmarks() {
  struct Size {
    std::size_t calls;
    int iterations;
  };
  for (const Size& size : {Size{10, 500}, Size{100, 300}, Size{500, 100}}) {
    const std::string name = "BM_ChatRequest/" + std::to_string(size.calls) + "_calls";
    benchmark::RegisterBenchmark(name.c_str(), BM_ChatRequest, size.calls)
        ->Iterations(size.iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return 0;
}

const int kRegistered = register_benchmarks();

}  // namespace
