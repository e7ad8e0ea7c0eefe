// Who is at the other end of a loopback connection: the local user that owns
// the peer's socket, as the kernel's socket diagnostics report it (the owner
// that `ss -e` shows). The proxy serves only the user who started it (and
// root): everything it holds, the provider key above all, is that user's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "base/system/socket_owner.h"

namespace tolvark::proxy {

// The user owning the socket at the other end of the TCP connection whose
// ends are `local` (ours) and `remote` (the peer's); nullopt when it cannot be
// told: the kernel knows no such socket, no process holds the peer's socket
// any more (a closed socket in TIME-WAIT carries no owner), asking failed, or
// the system has no socket diagnostics (anything but Linux). One netlink
// request and reply (NETLINK_SOCK_DIAG, an exact lookup by addresses and
// ports, see base/system/socket_owner.h). Safe from any thread.
std::optional<uid_t> peer_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote);

// True when the peer of the connected `socket` may be served: the owner of
// its socket is this process's effective user or root. False when the owner
// cannot be told.
bool is_served_peer(const boost::asio::ip::tcp::socket& socket);

// As is_served_peer, but an error when the lookup itself could not be made
// (no descriptor left for its netlink socket, say), as against a peer
// whose owner is not known (false).
Result<bool> check_served_peer(const boost::asio::ip::tcp::socket& socket);

// Finds the owner of the socket listening on 127.0.0.1 at a port, as
// system::loopback_listener_owner does.
using ListenerOwnerLookup = std::function<Result<std::optional<system::SocketOwner>>(std::uint16_t port)>;

// Whether the owner of a local connection can be told on this system, tried
// on the proxy's own listener at 127.0.0.1:`port`: true when `lookup` finds
// it owned by this process's effective user. Otherwise an error whose text
// is "Cannot verify the owner of local connections: " and the reason (the
// lookup's own error, the listener not found, or another owner named).
// Without a working lookup every peer would be refused.
Result<bool> verify_owner_lookup(std::uint16_t port,
                                 const ListenerOwnerLookup& lookup = system::loopback_listener_owner);

}  // namespace tolvark::proxy
