// The real program's exchanges with a provider that is slow to answer, or
// never does: an agent that goes away (its HTTP/1.1 connection closed, its
// HTTP/2 stream reset or connection dropped) takes its provider connection
// with it, while an agent that sends its next request early still gets both
// replies.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "h2_client.h"
#include "http_client.h"
#include "mock_provider.h"
#include "proxy_process.h"
#include "running_proxy.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kChatBody = R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})";

std::string chat_request(bool keep_alive = true) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(kChatBody.size()) + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n" +
         kChatBody;
}

// A connection of an agent that keeps its sending side open, as HTTP
// clients do.
class AgentConnection {
 public:
  explicit AgentConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads until the received bytes hold `text` `count` times.
  std::string read_until_seen(const std::string& text, int count) {
    auto seen = [&] {
      int found = 0;
      for (std::size_t at = received_.find(text); at != std::string::npos; at = received_.find(text, at + 1)) ++found;
      return found >= count;
    };
    char chunk[16384];
    while (!seen()) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      received_.append(chunk, n);
    }
    return received_;
  }
  void close() { socket_.close(); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
};

MockProvider::Reply silent() {
  MockProvider::Reply reply;
  reply.no_answer = true;
  return reply;
}

TEST(ProviderExchange, AnAgentThatClosesOrResetsItsConnectionReleasesTheProviderConnection) {
  MockProvider provider(silent());
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  constexpr int kAgents = 6;
  std::vector<std::unique_ptr<AgentConnection>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<AgentConnection>(proxy.port()));
    agents.back()->send(chat_request());
  }
  ASSERT_TRUE(eventually([&] { return provider.requests().size() == kAgents; }));
  EXPECT_EQ(provider.open_connections(), kAgents);
  for (int i = 0; i < kAgents; ++i) i % 2 == 0 ? agents[i]->close() : agents[i]->reset();
  // The provider would be waited on for many minutes.
  EXPECT_TRUE(eventually([&] { return provider.open_connections() == 0; }, 5s));
  EXPECT_EQ(proxy.get("/health").status, 200);
}

TEST(ProviderExchange, ANextRequestSentEarlyIsNoClose) {
  std::atomic<int> arrived{0};
  std::atomic<bool> release{false};
  MockProvider provider([&](const MockProvider::Request&) {
    ++arrived;
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);
    MockProvider::Reply reply;
    reply.body = kOpenAiReply;
    return reply;
  });
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  AgentConnection agent(proxy.port());
  agent.send(chat_request());
  ASSERT_TRUE(eventually([&] { return arrived == 1; }));
  // The next request comes while the first one waits for the provider.
  agent.send(get_request("/health"));
  std::this_thread::sleep_for(200ms);
  release = true;
  std::string received = agent.read_until_seen("HTTP/1.1 200 OK", 2);
  ASSERT_EQ(received.find("HTTP/1.1 502"), std::string::npos) << received;
  std::size_t first = received.find("HTTP/1.1 200 OK");
  std::size_t second = received.find("HTTP/1.1 200 OK", first + 1);
  ASSERT_NE(second, std::string::npos) << received;
  EXPECT_NE(received.substr(first, second - first).find("hello"), std::string::npos);
  EXPECT_NE(received.substr(second).find("tolvark-proxy"), std::string::npos);
}

TEST(ProviderExchange, AnAgentThatResetsItsStreamOrDropsItsConnectionReleasesTheProviderConnection) {
  MockProvider provider(silent());
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  H2Client::Fields json = {{"content-type", "application/json"}};
  {
    H2Client client(proxy.port());
    auto abandoned = client.submit("POST", "/v1/chat/completions", json, kChatBody);
    ASSERT_TRUE(client.pump_until([&] { return provider.requests().size() == 1; }));
    client.reset(abandoned);
    ASSERT_TRUE(client.pump_until([&] { return provider.open_connections() == 0; }));
    // The connection goes on serving.
    auto health = client.get("/health");
    ASSERT_TRUE(client.finish(health));
    EXPECT_EQ(client.stream(health).status, 200);

    // The next stream is left open when the connection goes.
    client.submit("POST", "/v1/chat/completions", json, kChatBody);
    ASSERT_TRUE(client.pump_until([&] { return provider.open_connections() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return provider.open_connections() == 0; }, 5s));
}

}  // namespace
}  // namespace tolvark::proxy::testing
