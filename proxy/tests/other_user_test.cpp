// The proxy serves only the user who started it (and root). The owner of a
// connection's peer socket is looked up once per connection; another local
// user gets 403 on the HTTP port, over both protocols, and its connection ends
// at once, nothing more of it read; the CONNECT port closes it silently.
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "h2_client.h"
#include "http/message.h"
#include "http/router.h"
#include "http_client.h"
#include "mock_provider.h"
#include "peer_owner.h"
#include "proxy_process.h"
#include "raw_client.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr uid_t kNobody = 65534;
const std::string kRefusal = R"({"error":"This proxy serves only the user who started it"})";

// Connects to 127.0.0.1:`port`, writes `request` with the sending side left
// open, and reads until the server closes the connection (or `limit` bytes
// came). "[open]" is appended when it was still open after 10 s.
std::string until_closed(std::uint16_t port, const std::string& request, std::size_t limit = SIZE_MAX) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "[no connection]";
  }
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) received = "[write]";
  char chunk[4096];
  while (received.size() < limit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0) {
      received += "[open]";
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

const std::string kKeepAliveHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string connect_request(std::uint16_t target) {
  return "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// What another user sees, one text per attempt.
std::vector<std::string> attempts_of_another_user(std::uint16_t http_port, std::uint16_t connect_port) {
  std::vector<std::string> seen;
  seen.push_back(until_closed(http_port, kKeepAliveHealth));
  seen.push_back(send_raw(http_port, post_request("/admin/runtime-env", "application/json",
                                                  R"({"openai_base_url":"http://127.0.0.1:1"})"))
                     .raw);
  try {
    H2Client client(http_port);
    auto health = client.get("/health");
    auto change = client.submit("POST", "/admin/runtime-env", {{"content-type", "application/json"}},
                                R"({"openai_base_url":"http://127.0.0.1:1"})");
    client.pump_until([&] { return client.disconnected(); });
    seen.push_back(std::to_string(client.stream(health).status) + " " + client.stream(health).body);
    seen.push_back(std::to_string(client.stream(change).status) + " " + client.stream(change).body +
                   (client.disconnected() ? " [closed]" : " [open]"));
  } catch (const std::exception& e) {
    seen.push_back(e.what());
    seen.push_back(e.what());
  }
  seen.push_back(until_closed(connect_port, connect_request(http_port)));
  return seen;
}

// Runs `attempts` in a child process that has become `nobody` and gives the
// texts it returned.
std::vector<std::string> as_nobody(const std::function<std::vector<std::string>()>& attempts) {
  int report[2];
  if (::pipe(report) != 0) return {"[pipe]"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    std::string text;
    for (const auto& one : attempts()) text += one + '\0';
    for (std::size_t sent = 0; sent < text.size();) {
      ssize_t n = ::write(report[1], text.data() + sent, text.size() - sent);
      if (n <= 0) ::_exit(3);
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> seen;
  for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
    seen.push_back(text.substr(at, end - at));
  }
  return seen;
}

TEST(PeerOwner, IsThisUserForOurOwnConnectionAndUnknownOnceItsSocketIsClosed) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  EXPECT_EQ(peer_socket_owner(served.local_endpoint(), served.remote_endpoint()), ::geteuid());
  EXPECT_TRUE(is_served_peer(served));
  // The lookup is by both ends: the client's own view names the server's
  // socket, which this process owns as well.
  EXPECT_EQ(peer_socket_owner(client.local_endpoint(), client.remote_endpoint()), ::geteuid());
  // A connection that does not exist.
  tcp::endpoint nowhere(asio::ip::address_v4::loopback(), 1);
  EXPECT_EQ(peer_socket_owner(served.local_endpoint(), nowhere), std::nullopt);

  // Once the client has let go of its socket, what is left of it (FIN-WAIT,
  // TIME-WAIT) carries no owner.
  tcp::endpoint local = served.local_endpoint();
  tcp::endpoint remote = served.remote_endpoint();
  client.close();
  EXPECT_TRUE(eventually([&] { return !peer_socket_owner(local, remote).has_value(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(is_served_peer(served));
}

TEST(PeerOwner, IsTheOtherUserForAConnectionFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    // Holds the connection until the other side closes it.
    ::_exit(until_closed(port, "x") == "" ? 0 : 3);
  }
  tcp::socket served = listener.accept();
  char byte = 0;
  served.read_some(asio::buffer(&byte, 1));
  EXPECT_EQ(peer_socket_owner(served.local_endpoint(), served.remote_endpoint()), kNobody);
  EXPECT_FALSE(is_served_peer(served));
  served.close();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(OtherUsers, AreRefusedOnBothPortsAndTheOwnerIsStillServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  MockProvider provider([] {
    MockProvider::Reply reply;
    reply.body = kOpenAiReply;
    return reply;
  }());
  TempDir dir;
  const std::uint16_t port = free_port();
  const auto connect_port = static_cast<std::uint16_t>(port + 1);
  ProxyProcess proxy(dir, {"--port", std::to_string(port), "--connect-port", std::to_string(connect_port),
                           "--upstream-url", provider.base_url()});
  ASSERT_TRUE(proxy.wait_for_out("CONNECT proxy listening")) << proxy.out() << proxy.err();

  auto seen = as_nobody([&] { return attempts_of_another_user(port, connect_port); });
  ASSERT_EQ(seen.size(), 5u);
  // HTTP/1.1: 403 and the end of the connection, although it asked to be
  // kept open.
  auto kept_open = parse_reply(seen[0]);
  EXPECT_EQ(kept_open.status, 403) << seen[0];
  EXPECT_EQ(kept_open.headers["content-type"], "application/json");
  EXPECT_EQ(kept_open.headers["connection"], "close");
  EXPECT_EQ(kept_open.body, kRefusal);
  EXPECT_EQ(parse_reply(seen[1]).status, 403) << seen[1];
  EXPECT_EQ(parse_reply(seen[1]).body, kRefusal);
  // HTTP/2: the first stream is answered, the next is not, and the
  // connection ends.
  EXPECT_EQ(seen[2], "403 " + kRefusal);
  EXPECT_EQ(seen[3], "0  [closed]");
  // CONNECT: closed with nothing sent.
  EXPECT_EQ(seen[4], "");

  // The owner: served on both ports, and the refused settings change never
  // happened (the chat request still goes to the provider).
  EXPECT_EQ(send_raw(port, get_request("/health")).status, 200);
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(until_closed(connect_port, connect_request(port), established.size()), established);
  auto chat = send_raw(port, post_request("/v1/chat/completions", "application/json", R"({"messages":[]})"),
                       /*close_sending=*/false);
  EXPECT_EQ(chat.status, 200) << chat.raw;
  EXPECT_EQ(provider.requests().size(), 1u);
}

// The server as another user's connection meets it: every request gets the
// refusal.
http::Router refusing_router() {
  boost::json::object body;
  body["error"] = "This proxy serves only the user who started it";
  return http::Router::refusing_every_request(http::json_response(403, body));
}

// Another user's connection that sends nothing gets no idle time: it is
// closed at the head deadline, not kept for the idle one.
TEST(Refusal, SilentConnectionOfAnotherUserEndsAtTheHeadDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  http::ClientDeadlines deadlines;
  deadlines.head = std::chrono::milliseconds(300);
  deadlines.idle = std::chrono::seconds(30);
  RouteServer server(refusing_router(), deadlines);
  auto seen = as_nobody([port = server.port()] {
    auto started = std::chrono::steady_clock::now();
    std::string received = until_closed(port, "");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::vector<std::string>{received, std::to_string(took.count())};
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "");  // closed, not "[open]" after 10 s
  EXPECT_LT(std::stoi(seen[1]), 5000);
}

TEST(Refusal, Http1ConnectionEndsAtOnceWithoutReadingTheBody) {
  RouteServer server(refusing_router());
  // A body of 10 MB is declared and only its start is sent: nothing more of
  // it is waited for, nor read.
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 10000000\r\n\r\n" +
                  std::string(100, 'x')));
  // Closed without waiting for the body: a read of it would end only at the
  // body deadline (30 s), far beyond what wait_closed() waits.
  ASSERT_TRUE(client.wait_closed());
  auto reply = parse_reply(client.received());
  EXPECT_EQ(reply.status, 403) << client.received();
  EXPECT_EQ(reply.headers["connection"], "close");
  EXPECT_EQ(reply.body, kRefusal);
  // The rest of the body meets a closed connection instead of a reader.
  const std::string piece(64 * 1024, 'x');
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) refused = !client.send(piece);
  EXPECT_TRUE(refused);
}

TEST(Refusal, Http2AnswersTheFirstStreamThenSendsGoawayAndCloses) {
  RouteServer server(refusing_router());
  H2Client::Fields big_head;
  for (int i = 0; i < 7; ++i) big_head.emplace_back("x-big-" + std::to_string(i), std::string(10 * 1024, 'x'));
  struct Case {
    const char* name;
    std::function<std::int32_t(H2Client&)> first;
  };
  const Case cases[] = {
      // Its body never ends; it is answered all the same.
      {"open body",
       [](H2Client& client) {
         auto id = client.submit_open("POST", "/v1/chat/completions", {{"content-type", "application/json"}});
         client.send_body(id, std::string(1000, 'x'), false);
         return id;
       }},
      // A head over the limit is refused like any other.
      {"head over the limit", [&](H2Client& client) { return client.submit("GET", "/health", big_head); }},
  };
  for (const auto& c : cases) {
    H2Client client(server.port());
    auto first = c.first(client);
    auto second = client.get("/health");
    EXPECT_TRUE(client.pump_until([&] { return client.disconnected(); })) << c.name;
    EXPECT_EQ(client.stream(first).status, 403) << c.name;
    EXPECT_EQ(client.stream(first).body, kRefusal) << c.name;
    EXPECT_TRUE(client.stream(first).ended) << c.name;
    EXPECT_EQ(client.goaway_received(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)) << c.name;
    EXPECT_EQ(client.goaway_last_stream(), first) << c.name;
    EXPECT_EQ(client.stream(second).status, 0) << c.name;
  }
}

}  // namespace
}  // namespace tolvark::proxy::testing
