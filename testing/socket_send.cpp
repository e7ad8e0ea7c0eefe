/*
 * Sends a whole buffer over a socket and asks the kernel how much of it is still queued.
 */
#include "socket_send.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <limits>

namespace tolvark::testing {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Zero or an error, including EPIPE, ends the loop instead of retrying.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t unacknowledged_bytes(int fd) {
  int queued = 0;
  // The error result makes callers waiting for zero keep waiting.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(queued);
}

}  // namespace tolvark::testing
