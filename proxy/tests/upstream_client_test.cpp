// The provider client on event loops: exchanges run on the calling
// coroutine's own loop, side by side, whichever thread runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "mock_provider.h"
#include "upstream_client.h"

namespace tolvark::proxy {
namespace {

namespace asio = boost::asio;
using testing::MockProvider;

MockProvider::Reply echo(const MockProvider::Request& request) {
  MockProvider::Reply reply;
  reply.content_type = "text/plain";
  reply.body = request.target + " " + request.body;
  return reply;
}

UpstreamRequest post(const std::string& url, std::string body) {
  UpstreamRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  return request;
}

// Runs `count` exchanges at once, each on a strand of one loop run by two
// threads, and gives what each got back (or its error) once the loop has run
// out of work.
std::vector<std::string> run_exchanges(const std::vector<UpstreamRequest>& requests) {
  asio::io_context loop;
  std::vector<std::string> outcomes(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(
        asio::make_strand(loop),
        [&, i]() -> asio::awaitable<void> {
          auto reply = co_await send_upstream(requests[i]);
          outcomes[i] = reply.ok() ? std::to_string(reply.value().status) + " " + reply.value().content_type + " " +
                                         reply.value().body
                                   : "error: " + reply.error();
        },
        asio::detached);
  }
  // run() returns only once no exchange, socket wait or timer is left.
  std::thread helper([&] { loop.run(); });
  loop.run();
  helper.join();
  return outcomes;
}

TEST(UpstreamClient, ManyExchangesAtOnceEachGetTheirOwnReply) {
  MockProvider provider(echo);
  std::vector<UpstreamRequest> requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Bodies from a few bytes to several upload pieces.
    std::string body(static_cast<std::size_t>(i) * 37'000 % 2'000'000 + 1, static_cast<char>('a' + i % 26));
    requests.push_back(post(provider.base_url() + "/v1/x" + std::to_string(i), body));
    expected.push_back("200 text/plain /v1/x" + std::to_string(i) + " " + body);
  }
  std::vector<std::string> outcomes = run_exchanges(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(outcomes[i].size(), expected[i].size()) << i;
    EXPECT_TRUE(outcomes[i] == expected[i]) << i << ": " << outcomes[i].substr(0, 80);
  }
}

TEST(UpstreamClient, FailuresSettleWithTheClientsMessage) {
  // A port bound and never listening refuses connections, and no other
  // process can take it while the test runs.
  int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(refused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(refused, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<UpstreamRequest> requests = {
      post("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/x", "{}"),
      post("ftp://127.0.0.1:1/v1/x", "{}"),
      post("gopher://127.0.0.1:1/v1/x", "{}"),
  };
  std::vector<std::string> outcomes = run_exchanges(requests);
  EXPECT_EQ(outcomes[0], "error: Couldn't connect to server");
  EXPECT_EQ(outcomes[1], "error: Unsupported protocol");
  EXPECT_EQ(outcomes[2], "error: Unsupported protocol");
  ::close(refused);
}

TEST(UpstreamClient, ALoopGoesWithAnExchangeInFlight) {
  MockProvider provider([](const MockProvider::Request& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return echo(request);
  });
  auto waiter = std::make_shared<int>(0);
  std::weak_ptr<int> watch = waiter;
  {
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [waiter = std::move(waiter), url = provider.base_url()]() -> asio::awaitable<void> {
          co_await send_upstream(post(url + "/v1/slow", "{}"));
          ADD_FAILURE() << "the exchange finished after its loop was gone";
        },
        asio::detached);
    loop.run_for(std::chrono::milliseconds(50));
  }
  // Destroying the loop destroyed the waiting coroutine and what it held.
  EXPECT_TRUE(watch.expired());
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(UpstreamClient, ClosedConnectionsLeaveNoDescriptorBehind) {
  MockProvider provider(echo);
  std::vector<std::size_t> after_closing;
  std::vector<std::size_t> after_keeping;
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          // The provider ends the connection after its reply.
          UpstreamRequest request = post(provider.base_url() + "/v1/x", "{}");
          request.headers.emplace_back("connection", "close");
          auto reply = co_await send_upstream(std::move(request));
          EXPECT_TRUE(reply.ok() && reply.value().status == 200);
          after_closing.push_back(open_descriptors());
        }
        for (int i = 0; i < 20; ++i) {
          auto reply = co_await send_upstream(post(provider.base_url() + "/v1/x", "{}"));
          EXPECT_TRUE(reply.ok() && reply.value().status == 200);
          after_keeping.push_back(open_descriptors());
        }
      },
      asio::detached);
  loop.run();
  // Nothing grows with the number of exchanges: closed connections are
  // gone, and a kept one is reused. (The provider's side of a connection is
  // in this process too, and may close a moment after its reply.)
  ASSERT_EQ(after_closing.size(), 20u);
  ASSERT_EQ(after_keeping.size(), 20u);
  EXPECT_LE(after_closing.back(), after_closing.front() + 1);
  EXPECT_LE(after_keeping.back(), after_keeping.front() + 1);
}

}  // namespace
}  // namespace tolvark::proxy
