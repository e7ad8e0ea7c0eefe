// The per-port lock file of a supervised proxy: its process identifier in
// decimal and a line feed, under an advisory lock that the supervisor holds
// for as long as it lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/system/descriptor.h"

namespace tolvark::proxy {

// A taken lock file. Move-only; release() or destruction removes the file
// (when it is still this one) and drops the advisory lock. Not for sharing
// between threads.
class PortLock {
 public:
  PortLock(PortLock&& other) noexcept = default;
  PortLock& operator=(PortLock&& other) noexcept;
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  ~PortLock();

  // Takes the lock file at `path` for this process. A lock file that an
  // advisory lock holds, or that names a running tolvark-proxy of this user,
  // is another proxy's: "Another proxy is already running on port {port} (PID
  // {pid})". One that is empty, unreadable, not a number, a link, not a
  // regular file of this user, or that names a dead process or any other
  // process (a reused identifier) is stale: it is removed and the lock taken
  // over. The file is published complete (written and synced before it
  // appears under its name), with mode 0644. Other errors: "Failed to write
  // PID: {}" and "Failed to acquire lock: {}" (also when a stale file cannot
  // be removed after a few tries).
  static Result<PortLock> acquire(const std::string& path, std::uint16_t port);

  const std::string& path() const { return path_; }

  // Removes the lock file if it is still ours; failures are ignored.
  void release();

 private:
  PortLock(std::string path, system::Descriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  system::Descriptor fd_;  // closed once released
};

}  // namespace tolvark::proxy
