// The proxy serves only the user who started it (and root). The owner of a
// connection's peer socket is looked up once per connection; another local
// user gets 403 on the HTTP port, over both protocols, and its connection ends
// at once, nothing more of it read; the CONNECT port closes it silently.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "base/system/descriptor.h"
#include "h2_client.h"
#include "h2_frames.h"
#include "http/message.h"
#include "http/other_users.h"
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

// A child process that has become `uid` (root stays root), has run
// `attempts` and reported the texts they returned. With `hold`, it keeps
// what the attempts left open (its descriptors) until release().
class ChildAs {
 public:
  ChildAs(uid_t uid, const std::function<std::vector<std::string>()>& attempts, bool hold = false) {
    int report[2];
    int release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      std::string text;
      for (const auto& one : attempts()) text += one + '\0';
      for (std::size_t sent = 0; sent < text.size();) {
        ssize_t n = ::write(report[1], text.data() + sent, text.size() - sent);
        if (n <= 0) ::_exit(3);
        sent += static_cast<std::size_t>(n);
      }
      ::close(report[1]);
      char byte;
      if (hold) while (::read(release[0], &byte, 1) > 0) {}
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
      seen_.push_back(text.substr(at, end - at));
    }
  }
  ~ChildAs() { release(); }
  ChildAs(const ChildAs&) = delete;
  ChildAs& operator=(const ChildAs&) = delete;

  const std::vector<std::string>& seen() const { return seen_; }

  // Lets the child end (closing what it held) and waits for it.
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

 private:
  pid_t pid_ = 0;
  int release_ = -1;
  std::vector<std::string> seen_;
};

// Runs `attempts` in a child process that has become `nobody` and gives the
// texts it returned.
std::vector<std::string> as_nobody(const std::function<std::vector<std::string>()>& attempts) {
  return ChildAs(kNobody, attempts).seen();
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

// A server of one route, GET /health.
std::vector<http::Route> health_routes() {
  std::vector<http::Route> routes;
  routes.push_back({"GET", "/health", http::BodyKind::kNone, [](http::Request) -> asio::awaitable<http::Response> {
                      co_return http::text_response(200, "ok");
                    }});
  return routes;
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

// Nothing of another user's header block is decoded: a block that could not
// be decoded, and one whose references to a large header table entry would
// cost a core to check, get the same refusal at once, then GOAWAY.
TEST(Refusal, Http2HeaderBlockOfAnotherUserIsNotDecoded) {
  RouteServer server(refusing_router());
  struct Case {
    const char* name;
    std::string block;
  };
  const Case cases[] = {
      // A reference to an entry that the header table does not have.
      {"a block that cannot be decoded", h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS,
                                                  1, "\xbf")},
      {"a reference bomb", h2_reference_bomb(1, "/health", 140'000)},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(h2_preface() + c.block)) << c.name;
    ASSERT_TRUE(client.wait_closed()) << c.name;
    auto frames = h2_frames_in(client.received());
    EXPECT_EQ(h2_data_on(frames, 1), kRefusal) << c.name;
    EXPECT_EQ(h2_goaway_code(frames), NGHTTP2_NO_ERROR) << c.name;
  }
}

// Connects to `port`, sends `first`, then `repeat` every `gap` (reading and
// dropping what comes) until the server closes the connection or kWaitLimit
// passes. Gives how many milliseconds it was open, or "[open]".
std::string open_for(std::uint16_t port, const std::string& first, const std::string& repeat,
                     std::chrono::milliseconds gap) {
  RawClient client(port);
  client.send(first);
  const auto until = RawClient::Clock::now() + RawClient::kWaitLimit;
  while (!client.closed() && RawClient::Clock::now() < until) {
    if (!repeat.empty()) client.send(repeat);
    client.drain();
    std::this_thread::sleep_for(gap);
  }
  if (!client.closed()) return "[open]";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(client.closed_after()).count());
}

// Another user's connection is closed at the end of its life from accept,
// whatever it sends or leaves unfinished, over both protocols; the head and
// idle deadlines, far longer here, play no part.
TEST(Refusal, ConnectionOfAnotherUserEndsWithItsLifeWhateverItSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  http::ClientDeadlines deadlines;
  deadlines.head = std::chrono::seconds(30);
  deadlines.body_idle = std::chrono::seconds(30);
  deadlines.idle = std::chrono::seconds(30);
  deadlines.other_user_life = std::chrono::milliseconds(1000);
  RouteServer server(refusing_router(), deadlines);
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += h2_ping();
  struct Case {
    const char* name;
    std::string first;
    std::string repeat;
    // Ended before its life: by the flood rule, or answered (403, GOAWAY)
    // as soon as its first header block begins.
    bool early;
  };
  const Case cases[] = {
      {"silent", "", "", false},
      {"an HTTP/1.1 head that never ends", "GET /health HTTP/1.1\r\n", "X-More: y\r\n", false},
      {"an unfinished header block", h2_preface() + h2_unfinished_headers(1), "", true},
      {"only SETTINGS", h2_preface(), h2_settings(), false},
      {"a PING now and then", h2_preface(), h2_ping(), false},
      {"a PING flood", h2_preface(), pings, true},
  };
  auto seen = as_nobody([&] {
    std::vector<std::string> open;
    for (const auto& c : cases) open.push_back(open_for(server.port(), c.first, c.repeat, std::chrono::milliseconds(20)));
    return open;
  });
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_NE(seen[i], "[open]") << c.name;
    int open_ms = std::stoi(seen[i]);
    if (!c.early) {
      EXPECT_GE(open_ms, 950) << c.name;
    }
    EXPECT_LT(open_ms, 3000) << c.name;
  }
}

// Opens `count` connections to `port` that send nothing and leaves them
// open; gives how many are still open a moment later.
std::string open_silent(std::uint16_t port, int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    held.push_back(fd);  // left open for the hold
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int open = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  return std::to_string(open);
}

TEST(OtherUsers, BeyondTheMostOpenANewOneIsClosedAtAcceptAndTheOwnerIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  http::ClientDeadlines deadlines;
  deadlines.other_user_life = std::chrono::seconds(30);
  RouteServer server(health_routes(), deadlines);
  const auto port = server.port();
  ChildAs nobody(
      kNobody,
      [port] {
        std::vector<std::string> seen{open_silent(port, static_cast<int>(http::kMaxOtherUserConnections))};
        RawClient one_more(port);
        one_more.wait_closed();
        seen.push_back(one_more.closed() ? "closed" : "[open]");
        seen.push_back(std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(one_more.closed_after()).count()));
        return seen;
      },
      /*hold=*/true);
  ASSERT_EQ(nobody.seen().size(), 3u);
  EXPECT_EQ(nobody.seen()[0], std::to_string(http::kMaxOtherUserConnections));
  EXPECT_EQ(nobody.seen()[1], "closed");
  EXPECT_LT(std::stoi(nobody.seen()[2]), 1000);

  // While they are held, the owner is served over both protocols.
  EXPECT_EQ(send_raw(port, get_request("/health")).status, 200);
  H2Client client(port);
  auto health = client.get("/health");
  ASSERT_TRUE(client.finish(health));
  EXPECT_EQ(client.stream(health).status, 200);
}

// The highest descriptor this process has open: the limit counts numbers,
// not descriptors.
int highest_descriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// With the server out of descriptors, the connection waiting to be accepted
// is not left in the backlog: the newest connection of another user makes
// room for it, and without one it is taken and closed at once.
TEST(OtherUsers, OutOfDescriptorsTheServerMakesRoomForTheConnectionWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    uid_t holder;       // who holds the server's descriptors
    bool owner_served;  // else: the owner's connection is closed
  };
  const Case cases[] = {
      {"another user holds them", kNobody, true},
      {"the owner holds them", 0, false},
  };
  for (const auto& c : cases) {
    http::ClientDeadlines deadlines;
    deadlines.other_user_life = std::chrono::seconds(30);
    RouteServer server(health_routes(), deadlines);
    const auto port = server.port();
    // Made before the limit is lowered: the owner's own connection.
    int owner = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(owner, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    low.rlim_cur = static_cast<rlim_t>(highest_descriptor() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
      ChildAs holder(
          c.holder,
          [port, original] {
            ::setrlimit(RLIMIT_NOFILE, &original);
            auto open = open_silent(port, 32);
            // Time for the server to be done with them all.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return std::vector<std::string>{open};
          },
          /*hold=*/true);
      ASSERT_EQ(holder.seen().size(), 1u) << c.name;
      // Whatever descriptors are left (the child's pipes took some for a
      // while) are taken too: the server has none.
      std::vector<system::Descriptor> taken;
      for (system::Descriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.get() >= 0;
           fd = system::Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
        taken.push_back(std::move(fd));
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      ASSERT_EQ(::connect(owner, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
      const std::string health = get_request("/health");
      ::send(owner, health.data(), health.size(), MSG_NOSIGNAL);
      pollfd p{owner, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << c.name << ": left waiting";
      char reply[256] = {};
      ssize_t n = ::recv(owner, reply, sizeof reply - 1, 0);
      if (c.owner_served) {
        EXPECT_TRUE(n > 0 && std::string(reply).starts_with("HTTP/1.1 200")) << c.name << ": " << reply;
      } else {
        EXPECT_LE(n, 0) << c.name << ": " << reply;
      }
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::close(owner);
  }
}

TEST(OtherUserConnections, AtMostTheLimitAreRegisteredAndTheNewestIsShedFirst) {
  asio::io_context io;
  auto others = std::make_shared<http::OtherUserConnections>(3);
  std::vector<int> ended;
  std::vector<std::shared_ptr<void>> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(others->enter(io.get_executor(), [&ended, i] { ended.push_back(i); }));
    ASSERT_NE(handles.back(), nullptr) << i;
  }
  EXPECT_EQ(others->enter(io.get_executor(), [] {}), nullptr);
  EXPECT_EQ(others->open(), 3u);

  // Shed newest first; a shed one counts until its handle goes.
  EXPECT_TRUE(others->end_newest());
  EXPECT_TRUE(others->end_newest());
  io.run();
  EXPECT_EQ(ended, (std::vector<int>{2, 1}));
  EXPECT_EQ(others->open(), 3u);
  EXPECT_EQ(others->enter(io.get_executor(), [] {}), nullptr);
  handles[2].reset();
  EXPECT_EQ(others->open(), 2u);
  auto again = others->enter(io.get_executor(), [] {});
  EXPECT_NE(again, nullptr);

  // The oldest that was never shed goes when its handle does; then none is
  // left to shed but the newest.
  handles[0].reset();
  handles[1].reset();
  EXPECT_EQ(others->open(), 1u);
  EXPECT_TRUE(others->end_newest());
  EXPECT_FALSE(others->end_newest());
  again.reset();
  EXPECT_EQ(others->open(), 0u);
}

}  // namespace
}  // namespace tolvark::proxy::testing
