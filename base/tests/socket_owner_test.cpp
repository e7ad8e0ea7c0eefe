/*
 * Tests lookups that map a loopback TCP port or connection to the socket that owns it, and then to
 * the processes holding that socket. Listener opens a real socket on a kernel-chosen port.
 * inode_of and end_of turn its descriptor and addresses into what the lookups return and take, so
 * each result can be checked against this process's own sockets. PortListener's describe() is also
 * checked on hand-built values, which need no sockets.
 */
#include "base/system/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/system/descriptor.h"
#include "base/system/port_holder.h"

namespace tolvark::system {
namespace {

// A socket listening on `bound` (127.0.0.1 unless said) at a port the kernel chose.
struct Listener {
  Descriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  explicit Listener(in_addr_t bound = htonl(INADDR_LOOPBACK)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = bound;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    // sin_port was left zero, so bind let the kernel choose a port; getsockname reads that port
    // back, and ntohs turns it to host order.
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

// A loopback port that nothing listens on: one the kernel just gave a
// listener that is closed again.
std::uint16_t port_nothing_listens_on() {
  Listener gone;
  return gone.port;
}

// A socket's inode is what ties a descriptor to the entries the lookups find, so the tests compare
// against it.
ino_t inode_of(int fd) {
  struct stat facts {};
  ::fstat(fd, &facts);
  return facts.st_ino;
}

TcpEnd end_of(const sockaddr_in& address) {
  TcpEnd end;
  // sin_addr is already in network order and is copied as its 4 raw bytes; only the port is
  // converted to host order.
  std::memcpy(end.address.data(), &address.sin_addr, 4);
  end.port = ntohs(address.sin_port);
  return end;
}

TEST(SocketOwnerTest, FindsTheListenerAndItsInode) {
  Listener listener;
  auto found = loopback_listener_owner(listener.port);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->uid, ::geteuid());
  EXPECT_EQ((*found)->inode, inode_of(listener.fd.get()));
}

TEST(SocketOwnerTest, NoListenerIsNoOwner) {
  const std::uint16_t port = port_nothing_listens_on();
  auto found = loopback_listener_owner(port);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found->has_value());
}

TEST(SocketOwnerTest, FindsEachEndOfAConnectionAndNotTheListener) {
  Listener listener;
  Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(listener.port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  Descriptor accepted(::accept(listener.fd.get(), nullptr, nullptr));
  sockaddr_in own{};
  socklen_t size = sizeof own;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &size);

  // Ends go local first, then remote: the client's own address paired with the listener's address
  // finds the client socket.
  auto client_side = connected_socket_owner(end_of(own), end_of(target));
  ASSERT_TRUE(client_side.ok()) << client_side.error();
  ASSERT_TRUE(client_side->has_value());
  EXPECT_EQ((*client_side)->uid, ::geteuid());
  EXPECT_EQ((*client_side)->inode, inode_of(client.get()));

  // Swapped, the same pair finds the accepted socket, which shares the listener's port but is not
  // the listener.
  auto server_side = connected_socket_owner(end_of(target), end_of(own));
  ASSERT_TRUE(server_side.ok()) << server_side.error();
  ASSERT_TRUE(server_side->has_value());
  EXPECT_EQ((*server_side)->inode, inode_of(accepted.get()));

  TcpEnd stranger = end_of(own);
  // This picks any port other than the client's own: 1, or 2 when the client's port happens to be
  // 1. The pair then matches no connection.
  stranger.port = static_cast<std::uint16_t>(stranger.port == 1 ? 2 : 1);
  auto none = connected_socket_owner(stranger, end_of(target));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
}

// Who holds a port: the socket joined with the processes that hold it.
TEST(PortHolder, ThisProcessHoldsItsListener) {
  Listener listener;
  auto found = port_listener(listener.port);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  const PortListener& held = **found;
  EXPECT_EQ(held.port, listener.port);
  EXPECT_EQ(held.socket_uid, ::geteuid());
  ASSERT_EQ(held.holders.size(), 1u);
  EXPECT_EQ(held.holders[0].pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(held.holders[0].parent_pid, static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(held.holders[0].program, "base_tests");
  EXPECT_FALSE(held.holders[0].own_proxy);  // not a tolvark-proxy
  EXPECT_EQ(held.own_proxy(), nullptr);
  EXPECT_FALSE(held.names_own_proxy(static_cast<std::uint32_t>(getpid())));
  // held_by_or_child_of matches a holder's own id or its parent's id, so this process and its
  // parent both match and 0 matches neither.
  EXPECT_TRUE(held.held_by_or_child_of(static_cast<std::uint32_t>(getpid())));
  EXPECT_TRUE(held.held_by_or_child_of(static_cast<std::uint32_t>(getppid())));
  EXPECT_FALSE(held.held_by_or_child_of(0));
  EXPECT_EQ(held.describe(), "port " + std::to_string(listener.port) + " is held by PID " + std::to_string(getpid()) +
                                 " (base_tests) of yours, not a tolvark-proxy");
  EXPECT_EQ(held.own_supervisor(), std::nullopt);
}

// What a message says of each kind of holder; a number or a name the holder
// gives itself plays no part, only the socket's owner and the processes.
TEST(PortHolder, DescribesEachKindOfHolder) {
  const uid_t me = ::getuid();
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  // Rows follow the holder's pid, parent_pid, a user id, program and own_proxy.
  PortHolder proxy{4712, self, me, "tolvark-proxy", true};  // its parent is no tolvark-proxy: run in the foreground
  PortHolder python{412, 1, me, "python3", false};
  PortHolder theirs{413, 1, 65534, "", false};
  struct Case {
    const char* label;
    PortListener listener;
    std::string text;
  };
  // The socket's owner decides the wording. A proxy holder on a socket of another uid is still
  // called not yours, an empty program name shows as unknown program, and with no holders seen
  // only the uid is named.
  const Case cases[] = {
      {"our foreground proxy", {8080, me, {proxy}}, "port 8080 is held by a tolvark-proxy of yours (PID 4712)"},
      {"a proxy binary of ours on another user's socket", {8080, me + 1, {proxy}},
       "port 8080 is held by PID 4712 (tolvark-proxy) of uid " + std::to_string(me + 1) +
           ", not a tolvark-proxy of yours"},
      {"another program of ours", {8080, me, {python}}, "port 8080 is held by PID 412 (python3) of yours, not a tolvark-proxy"},
      {"another user, processes hidden", {8080, 65534, {}},
       "port 8080 is held by a program of uid 65534, not a tolvark-proxy of yours"},
      {"another user, processes seen", {8080, 65534, {theirs}},
       "port 8080 is held by PID 413 (unknown program) of uid 65534, not a tolvark-proxy of yours"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.listener.describe(), c.text) << c.label;
    // No row yields a supervisor, because the proxy's parent is this test process, which is not a
    // tolvark-proxy.
    EXPECT_EQ(c.listener.own_supervisor(), std::nullopt) << c.label;
  }
}

TEST(PortHolder, NothingListening) {
  const std::uint16_t port = port_nothing_listens_on();
  auto found = port_listener(port);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found->has_value());
  // With nothing on the port, no process counts as the own proxy there.
  EXPECT_FALSE(is_own_proxy_on_port(static_cast<std::uint32_t>(getpid()), port));
}

TEST(PortHolder, ListeningPortsOfAProcess) {
  Listener loopback;
  Listener any(htonl(INADDR_ANY));
  // Bound to another address: a connection to 127.0.0.1 never reaches it.
  Listener elsewhere(inet_addr("127.0.0.2"));
  auto ports = listening_ports_of(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(ports.ok()) << ports.error();
  auto has = [&](std::uint16_t port) { return std::find(ports->begin(), ports->end(), port) != ports->end(); };
  EXPECT_TRUE(has(loopback.port));
  EXPECT_TRUE(has(any.port));
  EXPECT_FALSE(has(elsewhere.port));
  EXPECT_TRUE(std::is_sorted(ports->begin(), ports->end()));
  // A process id that does not exist gives an empty list, not an error.
  auto none = listening_ports_of(1'000'000'000);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tolvark::system
