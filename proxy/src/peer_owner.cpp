/*
 * Tells which local user owns the peer's socket on a loopback connection. Both asio endpoints are
 * converted to system::TcpEnd and passed to system::connected_socket_owner, with the peer's end
 * first. peer_socket_owner returns that uid. check_served_peer accepts this process's effective
 * user or root, and is_served_peer treats a lookup error as a refusal. verify_owner_lookup is a
 * start-up probe of the lookup on the proxy's own listener.
 */
#include "peer_owner.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tolvark::proxy {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Copies 4 bytes for IPv4 or 16 for IPv6 into the start of end.address, and the v6 flag says
// which; a v4-mapped IPv6 address stays v6.
system::TcpEnd end_of(const tcp::endpoint& endpoint) {
  system::TcpEnd end;
  end.v6 = endpoint.address().is_v6();
  end.port = endpoint.port();
  if (end.v6) {
    auto bytes = endpoint.address().to_v6().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  } else {
    auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  }
  return end;
}

}  // namespace

std::optional<uid_t> peer_socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  // The peer's socket is looked up from its own side: its own end is the
  // connection's remote end, its other end ours.
  auto found = system::connected_socket_owner(end_of(remote), end_of(local));
  if (!found || !*found) return std::nullopt;
  return (*found)->uid;
}

Result<bool> check_served_peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  // An endpoint that cannot be read, such as on an already closed socket, counts as an unknown
  // owner (false), not as an error.
  if (ec) return false;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return false;
  // The peer's socket is looked up from its own side.
  auto found = system::connected_socket_owner(end_of(remote), end_of(local));
  if (!found.ok()) return Error{found.error()};
  if (!found.value()) return false;
  uid_t owner = found.value()->uid;
  return owner == ::geteuid() || owner == 0;
}

bool is_served_peer(const tcp::socket& socket) {
  auto served = check_served_peer(socket);
  return served.ok() && served.value();
}

Result<bool> verify_owner_lookup(std::uint16_t port, const ListenerOwnerLookup& lookup) {
  auto fail = [](const std::string& reason) {
    return Error{"Cannot verify the owner of local connections: " + reason};
  };
  auto found = lookup(port);
  if (!found.ok()) return fail(found.error());
  if (!found.value()) return fail(fmt::format("the proxy's own listener on 127.0.0.1:{} was not found", port));
  uid_t uid = found.value()->uid;
  // Unlike check_served_peer, any owner other than geteuid() fails here, including root.
  if (uid != ::geteuid()) {
    return fail(fmt::format("the proxy's own listener on 127.0.0.1:{} is reported as owned by user {}, not {}", port,
                            uid, ::geteuid()));
  }
  return true;
}

}  // namespace tolvark::proxy
