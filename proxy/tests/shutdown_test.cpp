// Shutdown of the real program on SIGTERM, as on Ctrl-C: no new connections,
// the requests in hand finish (within the grace period), exit status 0.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "mock_provider.h"
#include "proxy.h"
#include "proxy_process.h"
#include "running_proxy.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

using namespace std::chrono_literals;

// A provider that holds each request until it is released (or `hold` has
// passed), saying when one has come.
class SlowProvider {
 public:
  explicit SlowProvider(std::chrono::milliseconds hold)
      : provider_([this, hold](const MockProvider::Request&) {
          asked_.store(true);
          auto until = std::chrono::steady_clock::now() + hold;
          while (!released_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
          MockProvider::Reply reply;
          reply.body = kOpenAiReply;
          return reply;
        }) {}
  ~SlowProvider() { released_.store(true); }

  std::string base_url() const { return provider_.base_url(); }
  bool asked() const { return asked_.load(); }

 private:
  std::atomic<bool> asked_{false};
  std::atomic<bool> released_{false};
  MockProvider provider_;
};

TEST(Shutdown, SigtermLetsTheRequestInHandFinishAndTakesNoNewConnections) {
  SlowProvider provider(2s);
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto reply = std::async(std::launch::async, [&] { return proxy.post("/v1/chat/completions", R"({"messages":[]})"); });
  ASSERT_TRUE(eventually([&] { return provider.asked(); }));

  proxy.process().signal(SIGTERM);
  ASSERT_TRUE(proxy.process().wait_for_out("Shutting down..."));
  // The listener closes while the request is still waiting for the provider.
  EXPECT_TRUE(eventually([&] { return send_raw(proxy.port(), get_request("/health")).status == 0; }, 1s));
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);

  auto answered = reply.get();
  EXPECT_EQ(answered.status, 200) << answered.raw;
  EXPECT_NE(answered.body.find(R"("content":"hello")"), std::string::npos) << answered.body;
  EXPECT_EQ(proxy.process().wait_exit(), 0);
}

TEST(Shutdown, ARequestThatDoesNotFinishIsGivenUpAfterTheGracePeriod) {
  SlowProvider provider(60s);
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto reply = std::async(std::launch::async, [&] { return proxy.post("/v1/chat/completions", R"({"messages":[]})"); });
  ASSERT_TRUE(eventually([&] { return provider.asked(); }));

  auto signalled = std::chrono::steady_clock::now();
  proxy.process().signal(SIGTERM);
  EXPECT_EQ(proxy.process().wait_exit(), 0);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, kShutdownGrace - 100ms);
  EXPECT_EQ(reply.get().status, 0);  // closed without a reply
}

}  // namespace
}  // namespace tolvark::proxy::testing
