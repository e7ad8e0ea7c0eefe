#include "quiet_release.h"

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/in_flight.h"

// jemalloc's control call, when the program is linked with it; null
// otherwise.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace tolvark::proxy {

bool QuietWatch::tick(std::uint64_t comings_and_goings) {
  const bool quiet = seen_ == comings_and_goings;
  seen_ = comings_and_goings;
  if (!quiet) {
    released_ = false;
    return false;
  }
  if (released_) return false;
  released_ = true;
  return true;
}

void release_freed_pages() {
  // Every arena ("4096" stands for all of them) purges its freed pages now.
  if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

boost::asio::awaitable<void> release_when_quiet(void (*release)(), std::chrono::milliseconds tick) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  QuietWatch watch;
  while (true) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    if (watch.tick(http::requests_begun_or_ended())) release();
  }
}

}  // namespace tolvark::proxy
