// Shutdown of the real program on SIGTERM, as on Ctrl-C: no new connections
// and no new requests, the requests in hand are answered (within the grace
// period; HTTP/1.1 with `Connection: close`, HTTP/2 under GOAWAY), exit
// status 0 as soon as they are.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "h2_client.h"
#include "http_client.h"
#include "mock_provider.h"
#include "proxy.h"
#include "proxy_process.h"
#include "raw_client.h"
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
          asked_.fetch_add(1);
          auto until = std::chrono::steady_clock::now() + hold;
          while (!released_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
          MockProvider::Reply reply;
          reply.body = kOpenAiReply;
          return reply;
        }) {}
  ~SlowProvider() { released_.store(true); }

  std::string base_url() const { return provider_.base_url(); }
  bool asked() const { return asked_.load() > 0; }
  int asked_count() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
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

TEST(Shutdown, SigtermAnswersTheRequestsTakenOverBothProtocolsAndTakesNoOther) {
  SlowProvider provider(1500ms);
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  // HTTP/1.1, both kept alive: one connection idle after a request, one with
  // a chat request in hand.
  const std::string body = R"({"messages":[]})";
  const std::string chat =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  RawClient idle(proxy.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_until("\"status\":\"ok\""));
  RawClient busy(proxy.port());
  ASSERT_TRUE(busy.send(chat));
  // HTTP/2: a chat stream in hand.
  H2Client h2(proxy.port());
  auto stream = h2.submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
  ASSERT_TRUE(h2.pump_until([&] { return provider.asked_count() == 2; }));

  auto signalled = std::chrono::steady_clock::now();
  proxy.process().signal(SIGTERM);
  // Closed at once, not at the end of the grace period.
  ASSERT_TRUE(idle.wait_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace / 2);

  ASSERT_TRUE(h2.pump_until([&] { return h2.disconnected(); }));
  EXPECT_EQ(h2.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(h2.goaway_last_stream(), stream);
  EXPECT_EQ(h2.stream(stream).status, 200);
  EXPECT_NE(h2.stream(stream).body.find(R"("content":"hello")"), std::string::npos) << h2.stream(stream).body;

  ASSERT_TRUE(busy.wait_closed());
  auto answered = parse_reply(busy.received());
  EXPECT_EQ(answered.status, 200) << busy.received();
  EXPECT_EQ(answered.headers["connection"], "close");
  // Gone as soon as both were answered (the provider takes 1.5 s), before
  // the grace period ends.
  EXPECT_EQ(proxy.process().wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kShutdownGrace - 250ms);
  EXPECT_EQ(provider.asked_count(), 2);
}

}  // namespace
}  // namespace tolvark::proxy::testing
