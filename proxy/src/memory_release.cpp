#include "memory_release.h"

#include <malloc.h>

#include <atomic>

#include "async/sleep.h"

namespace tolvark::proxy {

bool release_free_memory(std::size_t keep) {
  static std::atomic<std::size_t> free_at_last_release{0};
  std::size_t free_bytes = mallinfo2().fordblks;
  if (free_bytes <= keep || free_bytes == free_at_last_release.load()) return false;
  malloc_trim(0);
  free_at_last_release = mallinfo2().fordblks;
  return true;
}

boost::asio::awaitable<void> release_free_memory_every(std::chrono::milliseconds period, std::size_t keep) {
  while (true) {
    co_await async::sleep_until(std::chrono::steady_clock::now() + period);
    release_free_memory(keep);
  }
}

}  // namespace tolvark::proxy
