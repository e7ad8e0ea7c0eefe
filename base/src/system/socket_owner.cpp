/*
 * Looks up TCP sockets through the Linux socket-diagnostics netlink interface. It can find the
 * owning uid and inode of one connection, the listener that a loopback connection to a port would
 * reach, or every listener reachable from 127.0.0.1. Each query opens a fresh netlink socket
 * through send_request, sends one inet_diag_req_v2, and parses the reply as a stream of nlmsghdr
 * messages carrying inet_diag_msg records. Addresses are held as TcpEnd values, and plain folds
 * IPv4-mapped IPv6 addresses to IPv4 before any comparison, so a dual-stack socket matches its
 * IPv4 form. On other systems every public lookup returns an error.
 */
#include "base/system/socket_owner.h"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#endif

namespace tolvark::system {

namespace {

using Lookup = Result<std::optional<SocketOwner>>;

#if defined(__linux__)

// A reply that does not come at once never comes: the kernel answers within
// the request's own system call.
constexpr timeval kReplyWait{1, 0};

// An IPv4 address mapped into IPv6 (a dual-stack socket) as the IPv4 end.
TcpEnd plain(TcpEnd end) {
  // The first twelve bytes of an IPv4-mapped IPv6 address, as in ::ffff:a.b.c.d.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (end.v6 && std::memcmp(end.address.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(end.address.data(), end.address.data() + 12, 4);
    std::memset(end.address.data() + 4, 0, 12);
    end.v6 = false;
  }
  return end;
}

TcpEnd end_of(std::uint8_t family, const __be32 words[4], __be16 port) {
  TcpEnd end;
  end.v6 = family == AF_INET6;
  std::memcpy(end.address.data(), words, end.v6 ? 16 : 4);
  // The kernel reports ports in network byte order.
  end.port = ntohs(port);
  return plain(end);
}

bool same(const TcpEnd& a, const TcpEnd& b) {
  TcpEnd x = plain(a), y = plain(b);
  return x.v6 == y.v6 && x.port == y.port && x.address == y.address;
}

// Opens a socket-diagnostics socket and sends the kernel `request` with the
// netlink `flags`; the socket on which the answer comes, or the error.
Result<Descriptor> send_request(const inet_diag_req_v2& request, std::uint16_t flags) {
  Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Error{"no socket diagnostics: " + error_text(errno)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyWait, sizeof kReplyWait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  // One netlink message whose length covers both the header and the request.
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = flags;
  ask.request = request;
  // A zeroed nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return Error{"socket diagnostics refused the request: " + error_text(errno)};
  }
  return fd;
}

// Asks the kernel for the TCP socket whose source is `source` and whose
// destination is `destination`, and returns the owner of the first socket in
// the reply that `wanted` accepts.
template <class Accept>
Lookup ask_kernel(const TcpEnd& source, const TcpEnd& destination, Accept wanted) {
  inet_diag_req_v2 request{};
  request.sdiag_family = source.v6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted here; the wanted callback narrows the match.
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(source.port);
  request.id.idiag_dport = htons(destination.port);
  std::memcpy(request.id.idiag_src, source.address.data(), 16);
  std::memcpy(request.id.idiag_dst, destination.address.data(), 16);
  // With no cookie, the kernel finds the socket by its addresses and ports alone.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto sent = send_request(request, NLM_F_REQUEST);
  if (!sent) return Error{sent.error()};
  const Descriptor fd = std::move(sent).value();
  // A single-socket query gets its answer in one datagram, so only one recv is made.
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
  if (n < 0) return Error{"socket diagnostics gave no answer: " + error_text(errno)};
  auto length = static_cast<unsigned>(n);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    // An error message too short to hold nlmsgerr is not read as an error; it falls to the type
    // check below, which ends the loop.
    if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr failure;
      std::memcpy(&failure, NLMSG_DATA(message), sizeof failure);
      // ENOENT is the kernel's "no such socket".
      if (failure.error == -ENOENT) return std::optional<SocketOwner>{};
      return Error{"socket diagnostics failed: " + error_text(-failure.error)};
    }
    // Any other message type ends the scan, and the lookup then reports no owner.
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(message), sizeof found);
    // Entries with inode 0 are passed over, since no open file can be traced to them.
    if ((found.idiag_family == AF_INET || found.idiag_family == AF_INET6) && found.idiag_inode != 0 &&
        wanted(found)) {
      return std::optional<SocketOwner>{SocketOwner{static_cast<uid_t>(found.idiag_uid), found.idiag_inode}};
    }
  }
  return std::optional<SocketOwner>{};
}

// True when a connection to 127.0.0.1 reaches a listener bound to `end`.
bool reachable_from_loopback(const TcpEnd& end) {
  static constexpr std::array<std::uint8_t, 16> kAny{};
  TcpEnd local = plain(end);
  if (local.v6) return local.address == kAny;
  return (local.address[0] == 127 && local.address[1] == 0 && local.address[2] == 0 && local.address[3] == 1) ||
         std::equal(local.address.begin(), local.address.begin() + 4, kAny.begin());
}

// Asks the kernel for every listening TCP socket of `family` and adds those
// a connection to 127.0.0.1 reaches to `out`.
Result<bool> dump_listeners(std::uint8_t family, std::vector<LoopbackListener>& out) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  // Listening sockets only, selected as a bit mask of TCP states.
  request.idiag_states = 1u << TCP_LISTEN;
  auto sent = send_request(request, NLM_F_REQUEST | NLM_F_DUMP);
  if (!sent) return Error{sent.error()};
  const Descriptor fd = std::move(sent).value();
  // A dump arrives over several datagrams, so recv repeats until NLMSG_DONE or an empty read.
  alignas(nlmsghdr) char reply[16384];
  while (true) {
    ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n < 0) return Error{"socket diagnostics gave no answer: " + error_text(errno)};
    if (n == 0) return true;
    auto length = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) {
        nlmsgerr failure{};
        // An error message too short for nlmsgerr still ends the dump, with error 0.
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) std::memcpy(&failure, NLMSG_DATA(message), sizeof failure);
        return Error{"socket diagnostics failed: " + error_text(-failure.error)};
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        // Unlike in ask_kernel, unknown or short messages are skipped, so one odd entry does not
        // end the dump.
        continue;
      }
      inet_diag_msg found;
      std::memcpy(&found, NLMSG_DATA(message), sizeof found);
      // The state is checked again although the request asked only for listeners.
      if (found.idiag_state != TCP_LISTEN || found.idiag_inode == 0) continue;
      TcpEnd local = end_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport);
      if (!reachable_from_loopback(local)) continue;
      out.push_back(LoopbackListener{local.port, SocketOwner{static_cast<uid_t>(found.idiag_uid), found.idiag_inode}});
    }
  }
}

#endif

}  // namespace

Lookup connected_socket_owner(const TcpEnd& own, const TcpEnd& other) {
#if defined(__linux__)
  // An IPv4 end and an IPv6 end cannot form one connection, so the kernel is not asked.
  if (plain(own).v6 != plain(other).v6) return std::optional<SocketOwner>{};
  return ask_kernel(own, other, [&](const inet_diag_msg& found) {
    // Listening and TIME_WAIT entries are not live connections. Both ends are compared after
    // folding, since the kernel may report a dual-stack socket with mapped addresses.
    return found.idiag_state != TCP_LISTEN && found.idiag_state != TCP_TIME_WAIT &&
           same(end_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport), own) &&
           same(end_of(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport), other);
  });
#else
  (void)own;
  (void)other;
  return Error{"no socket diagnostics on this system"};
#endif
}

Lookup loopback_listener_owner(std::uint16_t port) {
#if defined(__linux__)
  TcpEnd loopback;
  loopback.address = {127, 0, 0, 1};
  loopback.port = port;
  // A listener is found from the side of a connection to it: any peer.
  return ask_kernel(loopback, TcpEnd{}, [&](const inet_diag_msg& found) {
    return found.idiag_state == TCP_LISTEN && ntohs(found.id.idiag_sport) == port;
  });
#else
  (void)port;
  return Error{"no socket diagnostics on this system"};
#endif
}

Result<std::vector<LoopbackListener>> loopback_listeners() {
#if defined(__linux__)
  std::vector<LoopbackListener> found;
  // IPv4 and IPv6 are dumped separately into the same vector; an error in either discards
  // everything gathered.
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    auto dumped = dump_listeners(family, found);
    if (!dumped) return Error{dumped.error()};
  }
  return found;
#else
  return Error{"no socket diagnostics on this system"};
#endif
}

}  // namespace tolvark::system
