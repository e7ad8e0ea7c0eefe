#include "peer_owner.h"

#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "base/system/descriptor.h"
#endif

namespace tolvark::proxy {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

#if defined(__linux__)

// A reply that does not come at once never comes: the kernel answers within
// the request's own system call.
constexpr timeval kReplyWait{1, 0};

// `address` in the four words of an inet_diag socket identifier.
void put_address(const asio::ip::address& address, __be32 out[4]) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// The address in the words of an identifier of family `family`, an IPv4
// address mapped into IPv6 (a dual-stack socket) given as IPv4.
asio::ip::address take_address(std::uint8_t family, const __be32 words[4]) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), words, bytes.size());
  asio::ip::address_v6 v6(bytes);
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return v6;
}

asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// True when the kernel's answer describes a socket that a process still
// holds, whose own end is `remote` and whose other end is `local`.
bool describes_peer(const inet_diag_msg& reply, const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (reply.idiag_family != AF_INET && reply.idiag_family != AF_INET6) return false;
  if (reply.idiag_state == TCP_LISTEN || reply.idiag_state == TCP_TIME_WAIT || reply.idiag_inode == 0) return false;
  return ntohs(reply.id.idiag_sport) == remote.port() && ntohs(reply.id.idiag_dport) == local.port() &&
         take_address(reply.idiag_family, reply.id.idiag_src) == plain(remote.address()) &&
         take_address(reply.idiag_family, reply.id.idiag_dst) == plain(local.address());
}

#endif

}  // namespace

std::optional<uid_t> peer_socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
#if defined(__linux__)
  if (local.address().is_v4() != remote.address().is_v4()) return std::nullopt;
  system::Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyWait, sizeof kReplyWait);

  // The peer's socket is looked up from its own side: its source is the
  // connection's remote end, its destination our end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(remote.port());
  ask.request.id.idiag_dport = htons(local.port());
  put_address(remote.address(), ask.request.id.idiag_src);
  put_address(local.address(), ask.request.id.idiag_dst);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
  if (n <= 0) return std::nullopt;
  auto length = static_cast<unsigned>(n);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(message), sizeof found);
    if (describes_peer(found, local, remote)) return static_cast<uid_t>(found.idiag_uid);
  }
  return std::nullopt;
#else
  (void)local;
  (void)remote;
  return std::nullopt;
#endif
}

bool is_served_peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return false;
  std::optional<uid_t> owner = peer_socket_owner(local, remote);
  return owner && (*owner == ::geteuid() || *owner == 0);
}

}  // namespace tolvark::proxy
