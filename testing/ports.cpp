#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace tolvark::testing {
namespace {

constexpr const char* kLockFolder = "/tmp/tolvark-test-ports";
// Claimed pairs are searched from here up to the first ephemeral port.
constexpr unsigned kLowest = 20000;
constexpr unsigned kEphemeralDefault = 32768;

// The first port of the system's ephemeral range.
unsigned first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low && low > kLowest + 2) return low;
  return kEphemeralDefault;
}

// True when a listener could bind `port` on 127.0.0.1 now.
bool bindable(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t claim_port_pair() {
  static std::mutex mutex;
  static unsigned next = 0;
  std::lock_guard held(mutex);
  const unsigned end = first_ephemeral_port();
  const unsigned pairs = (end - kLowest) / 2;
  // Processes start their search at different places.
  if (next == 0) next = static_cast<unsigned>(::getpid()) % pairs;
  ::mkdir(kLockFolder, 0777);
  for (unsigned tried = 0; tried < pairs; ++tried, next = (next + 1) % pairs) {
    const unsigned port = kLowest + 2 * next;
    const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
    // Never closed: the lock lasts as long as this process (and is not
    // inherited by the programs it starts).
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port) || !bindable(port + 1)) {
      ::close(fd);
      continue;
    }
    next = (next + 1) % pairs;
    return static_cast<std::uint16_t>(port);
  }
  std::fprintf(stderr, "no free pair of test ports left between %u and %u\n", kLowest, end);
  std::abort();
}

}  // namespace tolvark::testing
