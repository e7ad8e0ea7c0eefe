// The proxy program gives the memory of finished large requests back to the
// system by itself, with no later request needed to set that off.
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"
#include "mock_provider.h"
#include "process_memory.h"
#include "proxy_process.h"
#include "running_proxy.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

constexpr std::size_t kMiB = 1 << 20;

// A chat request of `size` bytes: one user message of filler text.
std::string chat_body(std::size_t size) {
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ProxyMemory, LargeRequestsLeaveNoMemoryBehind) {
#if !defined(TOLVARK_PROXY_ON_JEMALLOC)
  GTEST_SKIP() << "a sanitizer build runs the proxy on the sanitizer's allocator, which keeps freed memory";
#endif
  MockProvider provider(200, kOpenAiReply);
  provider.stop_recording();
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  const pid_t pid = proxy.process().pid();
  // One small request first, so that what every request sets up once counts
  // in the starting size.
  auto first = proxy.post("/v1/chat/completions", chat_body(1024));
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::size_t start = resident_bytes(pid);
  ASSERT_GT(start, 0u);

  // Bodies of 2 MiB, the largest accepted, many at once on threads of the
  // proxy's own: each is read, parsed and written out again.
  const std::string body = chat_body(2 * kMiB);
  constexpr int kClients = 24;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { statuses[i] = proxy.post("/v1/chat/completions", body).status; });
  }
  for (auto& client : clients) client.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  const std::size_t peak = peak_resident_bytes(pid);
  // Else the check below would show nothing.
  ASSERT_GT(peak, start + 40 * kMiB) << "the load took too little memory to tell";

  // Freed pages are kept while requests keep coming, and handed back once
  // none has come for a second: all but a little of what the load took (the
  // allocator keeps some caches and metadata) is gone well within 6 s. Kept
  // pages would leave nearly all.
  std::size_t now = 0;
  EXPECT_TRUE(eventually(
      [&] {
        now = resident_bytes(pid);
        return now < start + (peak - start) / 4;
      },
      std::chrono::seconds(6)))
      << "resident MiB: " << start / kMiB << " at start, " << peak / kMiB << " at the peak, " << now / kMiB
      << " 6 s after the load";
}

}  // namespace
}  // namespace tolvark::proxy::testing
