/*
 * Trims the allocator's free pages when the free total is above a floor and has changed since the
 * last trim, and repeats that check on a timer forever.
 */
#include "memory_release.h"

#include <malloc.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy {

bool release_free_memory(std::size_t keep) {
  static std::atomic<std::size_t> free_at_last_release{0};
  std::size_t free_bytes = mallinfo2().fordblks;
  if (free_bytes <= keep || free_bytes == free_at_last_release.load()) return false;
  malloc_trim(0);
  // Read after the trim because released pages stay counted as free: an unchanged total then skips
  // the next periods.
  free_at_last_release = mallinfo2().fordblks;
  return true;
}

boost::asio::awaitable<void> release_free_memory_every(std::chrono::milliseconds period, std::size_t keep) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    release_free_memory(keep);
  }
}

}  // namespace tolvark::proxy
