#include "connect.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "base/log/log.h"
#include "base/result.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "peer_owner.h"

namespace tolvark::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kLogTarget = "tolvark_proxy::connect";

constexpr std::string_view kConnectMethod = "CONNECT";
constexpr std::size_t kPeekBytes = 9;
constexpr std::string_view kEndOfHead = "\r\n\r\n";
// A head that has not ended once it is longer than this is refused.
constexpr std::size_t kMaxHeadBytes = 4096;
constexpr std::string_view kHeadTimedOut = "CONNECT request not complete in time";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t kCopyBufferBytes = 16 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);

// The two streams of an open tunnel and the signal that one direction has
// finished. Shared by handle_connect and its two copy tasks, which all run on
// the connection's strand, so it needs no lock.
struct Tunnel {
  Tunnel(tcp::socket client_stream, tcp::socket upstream_stream)
      : client(std::move(client_stream)),
        upstream(std::move(upstream_stream)),
        direction_done(client.get_executor(), asio::steady_timer::time_point::max()) {}

  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer direction_done;  // cancelled when the first direction ends
  bool a_direction_finished = false;
};

// Closes a client whose request head is not complete in time. Disarmed when
// it goes out of scope; must live on the strand of the socket it watches.
class HeadDeadline {
 public:
  HeadDeadline(tcp::socket& client, std::chrono::milliseconds time)
      : watch_(std::make_shared<Watch>(client, time)) {
    watch_->timer.async_wait([watch = watch_](error_code ec) {
      if (ec || watch->client == nullptr) return;
      watch->passed = true;
      error_code ignored;
      watch->client->close(ignored);
    });
  }
  ~HeadDeadline() {
    watch_->client = nullptr;
    watch_->timer.cancel();
  }
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  bool passed() const { return watch_->passed; }

 private:
  struct Watch {
    Watch(tcp::socket& socket, std::chrono::milliseconds time) : client(&socket), timer(socket.get_executor(), time) {}
    tcp::socket* client;  // null once disarmed
    asio::steady_timer timer;
    bool passed = false;
  };
  std::shared_ptr<Watch> watch_;
};

// One copy direction of `tunnel`; keeps the tunnel alive while it runs.
asio::awaitable<void> run_direction(std::shared_ptr<Tunnel> tunnel, tcp::socket& reader,
                                    tcp::socket& writer) {
  co_await copy_tunnel_half(reader, writer);
  tunnel->a_direction_finished = true;
  tunnel->direction_done.cancel();
}

// Waits until the client has sent data and checks, without consuming
// anything, that it begins with "CONNECT"; then reads the request head one
// byte at a time so that nothing behind it leaves the socket. Returns the
// head including its closing blank line. A head not complete within
// `head_time` fails, and the client is closed.
asio::awaitable<Result<std::string>> read_connect_head(tcp::socket& client, std::chrono::milliseconds head_time) {
  HeadDeadline deadline(client, head_time);
  auto failed = [&](const error_code& ec) {
    return Error{deadline.passed() ? std::string(kHeadTimedOut) : ec.message()};
  };
  error_code ec;
  std::array<char, kPeekBytes> peeked{};
  std::size_t available = co_await client.async_receive(
      asio::buffer(peeked), tcp::socket::message_peek, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    available = 0;
  } else if (ec) {
    co_return failed(ec);
  }
  if (available < kConnectMethod.size() ||
      std::string_view(peeked.data(), kConnectMethod.size()) != kConnectMethod) {
    co_return Error{"Not a CONNECT request"};
  }

  std::string head;
  head.reserve(kMaxHeadBytes);
  for (;;) {
    char byte = 0;
    co_await client.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return Error{"Connection closed while reading CONNECT request"};
    if (ec) co_return failed(ec);
    head.push_back(byte);
    if (head.ends_with(kEndOfHead)) co_return std::move(head);
    if (head.size() > kMaxHeadBytes) co_return Error{"CONNECT request too large"};
  }
}

// The first `limit` words of `line`, split at runs of Unicode white space.
// `line` must be valid UTF-8; the views point into it.
std::vector<std::string_view> leading_words(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size() && words.size() < limit) {
    std::size_t next = pos;
    if (text::is_white_space(text::decode_next(line, next))) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    pos = next;
    while (pos < line.size()) {
      next = pos;
      if (text::is_white_space(text::decode_next(line, next))) break;
      pos = next;
    }
    words.push_back(line.substr(start, pos - start));
  }
  return words;
}

// The target named by a CONNECT head: the second word of its first line.
// The first word and any words after the target are not examined.
Result<std::string> connect_target(std::string_view head) {
  const std::string decoded = text::to_valid_utf8(head);
  std::string_view line = decoded;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = leading_words(line, 2);
  if (words.size() < 2) return Error{fmt::format("Malformed CONNECT request: {}", line)};
  return std::string(words[1]);
}

// A decimal port number of 1 to 5 digits that fits in 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// `target` as a literal socket address ("192.0.2.1:443" or "[2001:db8::1]:443"),
// or nullopt when it is not one.
std::optional<tcp::endpoint> literal_endpoint(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// The address to connect to for `target`: a literal socket address as it is,
// anything else split at its last colon into a host name and a port and looked
// up through the system resolver, which Asio runs on its own thread. Only the
// first address of the answer is returned.
asio::awaitable<Result<tcp::endpoint>> resolve_target(std::string target) {
  if (auto literal = literal_endpoint(target)) co_return *literal;

  auto failed = [&](std::string_view why) {
    return Error{fmt::format("DNS resolution failed for {}: {}", target, why)};
  };
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return failed("missing port");
  const std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (!parse_port(port)) co_return failed("invalid port");
  // An empty host would make the resolver answer with a local address.
  if (host.empty()) co_return failed("empty host name");

  tcp::resolver resolver(co_await asio::this_coro::executor);
  error_code ec;
  const auto results = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec.message());
  if (results.empty()) co_return Error{fmt::format("No addresses found for {}", target)};
  co_return results.begin()->endpoint();
}

// An endpoint written as an IP address and port, IPv6 addresses in brackets.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Reads the client's CONNECT request, connects to its target and writes the
// success reply. Returns the connected upstream stream.
asio::awaitable<Result<tcp::socket>> open_tunnel(tcp::socket& client, std::chrono::milliseconds head_time) {
  auto head = co_await read_connect_head(client, head_time);
  if (!head) co_return Error{head.error()};
  auto target = connect_target(*head);
  if (!target) co_return Error{target.error()};
  auto endpoint = co_await resolve_target(*target);
  if (!endpoint) co_return Error{endpoint.error()};

  error_code ec;
  tcp::socket upstream(co_await asio::this_coro::executor);
  co_await upstream.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{fmt::format("Failed to connect to {}: {}", endpoint_text(*endpoint), ec.message())};

  co_await asio::async_write(client, asio::buffer(kEstablished), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  co_return std::move(upstream);
}

// Serves `client` when the owner of its socket is this process's user or
// root; closes it with nothing sent otherwise.
asio::awaitable<void> serve_connect_client(tcp::socket client, std::chrono::milliseconds head_time) {
  if (!is_served_peer(client)) {
    log::debug(kLogTarget, "CONNECT tunnel error: {}", "the client belongs to another user");
    co_return;
  }
  co_await handle_connect(std::move(client), head_time);
}

}  // namespace

asio::awaitable<void> accept_connect_loop(tcp::acceptor listener, async::ExecutorChooser choose,
                                         std::chrono::milliseconds head_time) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    error_code ec;
    // Named first: g++ 12 may destroy a temporary of a co_await twice.
    asio::any_io_executor loop = choose ? choose() : listener.get_executor();
    tcp::socket client = co_await listener.async_accept(asio::make_strand(loop),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      const auto executor = client.get_executor();
      asio::co_spawn(executor, serve_connect_client(std::move(client), head_time), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
    // Usually a passing shortage (of file descriptors, say): the connection
    // stays queued and is taken on the next try.
    log::error(kLogTarget, "CONNECT listener accept error: {}", ec.message());
    pause.expires_after(kAcceptRetryDelay);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> handle_connect(tcp::socket client, std::chrono::milliseconds head_time) {
  auto upstream = co_await open_tunnel(client, head_time);
  if (!upstream) {
    // Closing the client without a word is the whole answer to a bad request.
    log::debug(kLogTarget, "CONNECT tunnel error: {}", upstream.error());
    co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(upstream).value());
  asio::co_spawn(executor, run_direction(tunnel, tunnel->client, tunnel->upstream), asio::detached);
  asio::co_spawn(executor, run_direction(tunnel, tunnel->upstream, tunnel->client), asio::detached);
  if (!tunnel->a_direction_finished) {
    error_code ignored;
    co_await tunnel->direction_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> copy_tunnel_half(tcp::socket& reader, tcp::socket& writer) {
  std::array<char, kCopyBufferBytes> buffer;
  for (;;) {
    error_code read_error;
    const std::size_t n =
        co_await reader.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error));
    if (n > 0) {
      error_code write_error;
      co_await asio::async_write(writer, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, write_error));
      if (write_error) break;
    }
    if (read_error) break;
  }
  error_code ignored;
  writer.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tolvark::proxy
