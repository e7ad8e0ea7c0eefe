/*
 * Finds which processes hold the loopback TCP listener on a port and judges whether it is the
 * user's own proxy or that proxy's supervisor. port_listener asks socket_owner for the listener's
 * owning uid and socket inode. It then scans every process in /proc for a descriptor linked to
 * that inode, recording each holder's pid, parent, owner and program name. PortListener's methods
 * weigh those holders against the current user, and describe turns them into a message. Without
 * Linux's /proc the process scan is unavailable and these lookups return errors.
 */
#include "base/system/port_holder.h"

#include <unistd.h>

#if defined(__linux__)
#include <dirent.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/system/daemon_files.h"
#include "base/system/process.h"
#include "base/system/socket_owner.h"

namespace tolvark::system {
namespace {

#if defined(__linux__)
// Calls `visit` with each process identifier in /proc. False when /proc
// cannot be listed.
template <class Visit>
bool for_each_process(Visit visit) {
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) return false;
  while (dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Only entries whose whole name is a decimal number are processes; names such as "self" leave
    // end at the start of the name or short of the terminator.
    if (end == entry->d_name || *end != '\0' || pid > UINT32_MAX) continue;
    visit(static_cast<std::uint32_t>(pid));
  }
  ::closedir(listing);
  return true;
}

// The inodes of the sockets among process `pid`'s descriptors; empty when
// they cannot be read.
std::vector<ino_t> socket_inodes_of(std::uint32_t pid) {
  std::vector<ino_t> inodes;
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return inodes;
  constexpr std::string_view kPrefix = "socket:[";
  char target[64];
  while (dirent* entry = ::readdir(listing)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    std::string link = dir + "/" + entry->d_name;
    // One byte of the buffer is held back; a link cut short by readlink then fails the closing ']'
    // check below.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    // For "socket:[12345]" this keeps "12345".
    text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    inodes.push_back(static_cast<ino_t>(std::strtoull(std::string(text).c_str(), nullptr, 10)));
  }
  ::closedir(listing);
  return inodes;
}

PortHolder holder_facts(std::uint32_t pid) {
  PortHolder holder;
  holder.pid = pid;
  holder.parent_pid = parent_process_id(pid);
  holder.uid = process_owner(pid).value_or(static_cast<uid_t>(-1));
  holder.program = program_name_of(pid);
  // Both the owner and the program name must match, so a same-named program of another user is not
  // counted as the user's own.
  holder.own_proxy = holder.uid == ::getuid() && holder.program == kProxyProgramName;
  return holder;
}
#endif

}  // namespace

const PortHolder* PortListener::own_proxy() const {
  // A socket owned by another uid is never the user's proxy, whatever processes also hold it.
  if (socket_uid != ::getuid()) return nullptr;
  for (const PortHolder& holder : holders) {
    if (holder.own_proxy) return &holder;
  }
  return nullptr;
}

bool PortListener::names_own_proxy(std::uint32_t pid) const {
  if (pid == 0 || socket_uid != ::getuid()) return false;
  for (const PortHolder& holder : holders) {
    if (!holder.own_proxy) continue;
    if (holder.pid == pid) return true;
    // The given pid also counts when it is the parent of a proxy holder and is itself this user's
    // proxy program, as a supervising process would be.
    if (holder.parent_pid == pid && is_own_program_process(pid, kProxyProgramName)) return true;
  }
  return false;
}

bool PortListener::held_by_or_child_of(std::uint32_t pid) const {
  if (pid == 0 || socket_uid != ::getuid()) return false;
  return std::any_of(holders.begin(), holders.end(), [pid](const PortHolder& holder) {
    // Any holder matches here, proxy or not, as long as the socket belongs to this user.
    return holder.pid == pid || holder.parent_pid == pid;
  });
}

std::optional<std::uint32_t> PortListener::own_supervisor() const {
  const PortHolder* proxy = own_proxy();
  if (proxy == nullptr || proxy->parent_pid == 0) return std::nullopt;
  // The parent is called the supervisor only when it is itself this user's proxy program; a proxy
  // started from a shell has none.
  if (!is_own_program_process(proxy->parent_pid, kProxyProgramName)) return std::nullopt;
  return proxy->parent_pid;
}

std::string PortListener::describe() const {
  if (auto supervisor = own_supervisor()) {
    return fmt::format("port {} is held by the tolvark daemon (PID {})", port, *supervisor);
  }
  if (const PortHolder* proxy = own_proxy()) {
    return fmt::format("port {} is held by a tolvark-proxy of yours (PID {})", port, proxy->pid);
  }
  std::string who;
  for (const PortHolder& holder : holders) {
    if (!who.empty()) who += ", ";
    who += fmt::format("PID {} ({})", holder.pid, holder.program.empty() ? "unknown program" : holder.program);
  }
  // No holder was found in /proc, for example when the holders' descriptors cannot be read.
  if (who.empty()) who = "a program";
  if (socket_uid == ::getuid()) return fmt::format("port {} is held by {} of yours, not a tolvark-proxy", port, who);
  return fmt::format("port {} is held by {} of uid {}, not a tolvark-proxy of yours", port, who, socket_uid);
}

Result<std::optional<PortListener>> port_listener(std::uint16_t port) {
  auto socket = loopback_listener_owner(port);
  if (!socket) return Error{socket.error()};
  // No listener on the port is a success holding nothing, kept apart from an error.
  if (!*socket) return std::optional<PortListener>();
#if defined(__linux__)
  PortListener listener;
  listener.port = port;
  listener.socket_uid = (*socket)->uid;
  const ino_t inode = (*socket)->inode;
  bool listed = for_each_process([&](std::uint32_t pid) {
    auto inodes = socket_inodes_of(pid);
    // Every process holding the socket inode is recorded, because after a fork a parent and a
    // child can share one listening socket.
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) listener.holders.push_back(holder_facts(pid));
  });
  if (!listed) return Error{"cannot list the processes in /proc"};
  return std::optional<PortListener>(std::move(listener));
#else
  return Error{"this system cannot tell which process holds a socket"};
#endif
}

bool is_own_proxy_on_port(std::uint32_t pid, std::uint16_t port) {
  auto listener = port_listener(port);
  // A failed lookup counts as false.
  return listener && *listener && (*listener)->names_own_proxy(pid);
}

Result<std::vector<std::uint16_t>> listening_ports_of(std::uint32_t pid) {
#if defined(__linux__)
  auto listeners = loopback_listeners();
  if (!listeners) return Error{listeners.error()};
  auto inodes = socket_inodes_of(pid);
  std::vector<std::uint16_t> ports;
  for (const LoopbackListener& listener : *listeners) {
    if (std::find(inodes.begin(), inodes.end(), listener.owner.inode) != inodes.end()) ports.push_back(listener.port);
  }
  // Sorted and deduplicated, since separate IPv4 and IPv6 listeners of one process can share a
  // port.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
#else
  (void)pid;
  return Error{"this system cannot tell which process holds a socket"};
#endif
}

}  // namespace tolvark::system
