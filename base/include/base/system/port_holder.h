// Who holds a TCP port on 127.0.0.1: the one question every caller asks
// before it acts on a process, a lock file or a port ("is this our proxy on
// this port?"). The answer joins what the kernel says of the listening
// socket (its owner and inode) with the processes that hold that socket
// (their user, parent and program). A number in a file, or a name a server
// gives itself, proves nothing; this does.
//
// Safe from any thread; every call looks afresh and keeps nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvark::system {

// A process that holds a listening socket among its open descriptors.
struct PortHolder {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 when it cannot be read
  uid_t uid = 0;                 // the owner of the process
  std::string program;           // its program file's name; empty when unreadable
  bool own_proxy = false;        // a tolvark-proxy of this process's real user
};

// The listener on 127.0.0.1:port and who holds it.
struct PortListener {
  std::uint16_t port = 0;
  uid_t socket_uid = 0;  // the user that owns the socket
  // The processes holding it that this process may look at (on Linux, /proc
  // shows another user's descriptors only to root): possibly none.
  std::vector<PortHolder> holders;

  // The tolvark-proxy of this user that holds the socket, when one does and
  // the socket is this user's.
  const PortHolder* own_proxy() const;

  // True when `pid` is that proxy, or its parent (the supervisor that started
  // it) when the parent is itself a tolvark-proxy of this user.
  bool names_own_proxy(std::uint32_t pid) const;

  // True when the socket is this user's and `pid`, or a child of `pid`,
  // holds it, whatever program either runs.
  bool held_by_or_child_of(std::uint32_t pid) const;

  // The supervisor of own_proxy(): its parent, when that is itself a
  // tolvark-proxy of this user (a daemon); nullopt for a proxy run in the
  // foreground, or when no proxy of this user holds the port.
  std::optional<std::uint32_t> own_supervisor() const;

  // Who holds it, for a message: "port 8080 is held by the tolvark daemon
  // (PID 4711)", "port 8080 is held by a tolvark-proxy of yours (PID 4712)",
  // "port 8080 is held by PID 412 (python3) of yours, not a tolvark-proxy",
  // "port 8080 is held by a program of uid 65534, not a tolvark-proxy of
  // yours" (its processes are named when this process may see them).
  std::string describe() const;
};

// Looks up the listener on 127.0.0.1:`port` and its holders. Ok with nullopt
// when nothing listens there; an error, with the reason, when this system
// cannot tell (no socket diagnostics, no /proc).
Result<std::optional<PortListener>> port_listener(std::uint16_t port);

// True when `pid` is the tolvark-proxy of this user holding the listener on
// 127.0.0.1:`port`, or the supervisor (a tolvark-proxy of this user) whose
// child holds it: port_listener(port) and then names_own_proxy(pid). False
// whenever that cannot be told.
bool is_own_proxy_on_port(std::uint32_t pid, std::uint16_t port);

// The ports on which process `pid` itself holds a socket listening where a
// connection to 127.0.0.1 reaches it, in increasing order without repeats.
// An error when this system cannot tell.
Result<std::vector<std::uint16_t>> listening_ports_of(std::uint32_t pid);

}  // namespace tolvark::system
