// Who owns a local TCP socket, as the kernel's socket diagnostics report it
// (the owner and inode that `ss -e` shows). The proxy asks it of each peer it
// serves; the front end asks it of the listener its proxy child should hold.
// Safe from any thread: each lookup is one netlink request and its reply.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace tolvark::system {

// One end of a TCP connection: an IPv4 address (first four bytes of
// `address`, network order) or an IPv6 one, and a port.
struct TcpEnd {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The user that owns a socket and the socket's inode (the number in
// /proc/PID/fd's "socket:[inode]" links of every process that holds it).
struct SocketOwner {
  uid_t uid = 0;
  ino_t inode = 0;
};

// The owner of the connected socket whose own end is `own` and whose other
// end is `other`. Ok with nullopt when the kernel knows no such socket that a
// process still holds (a socket in TIME-WAIT carries no owner); an error, with
// the reason, when the lookup itself cannot be made (no socket diagnostics on
// this system, a refused netlink socket, no reply). Never waits beyond the
// kernel's own answer to the request (1 s at most).
Result<std::optional<SocketOwner>> connected_socket_owner(const TcpEnd& own, const TcpEnd& other);

// The owner of the socket listening on 127.0.0.1:`port`; nullopt and errors
// as above.
Result<std::optional<SocketOwner>> loopback_listener_owner(std::uint16_t port);

// A listening socket that a connection to 127.0.0.1:`port` can reach (bound
// to 127.0.0.1, to any IPv4 address or to any IPv6 address).
struct LoopbackListener {
  std::uint16_t port = 0;
  SocketOwner owner;
};

// Every such listener of the system, in the kernel's order. Errors as above;
// the reply is read in full, however many sockets listen.
Result<std::vector<LoopbackListener>> loopback_listeners();

}  // namespace tolvark::system
