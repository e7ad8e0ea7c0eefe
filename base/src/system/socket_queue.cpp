/*
 * Asks the kernel, on Linux only, how many bytes still wait in a socket's send queue; on other
 * platforms it gives no answer.
 */
#include "base/system/socket_queue.h"

#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace tolvark::system {

std::optional<std::size_t> unacknowledged_bytes(int fd) {
#if defined(__linux__)
  int queued = 0;
  // A failed call or a negative count gives no answer, not zero.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
#else
  (void)fd;
  return std::nullopt;
#endif
}

}  // namespace tolvark::system
