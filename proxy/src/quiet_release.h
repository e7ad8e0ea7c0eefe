// Freed memory handed back to the system once the proxy has gone quiet.
//
// The program's allocator keeps freed pages for a long while (see
// allocator_settings.cpp), so that a steady load reuses the megabytes each
// request takes instead of faulting fresh pages in for every one. Once
// requests stop coming and going there is nothing to keep them for: the
// proxy hands them back after one whole tick in which no request began or
// ended (a request that waits minutes for its provider frees its memory when
// it ends, and that is handed back a tick later).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tolvark::proxy {

// How often the proxy looks whether it has gone quiet.
inline constexpr std::chrono::seconds kQuietTick{1};

// Tells, once a tick, whether the proxy has just gone quiet. A plain value.
class QuietWatch {
 public:
  // `comings_and_goings` counts the times a request began or ended so far.
  // True when it has not moved since the previous tick, once per quiet
  // spell: not again until it has moved and a later tick is quiet once more.
  // Never on the first tick.
  bool tick(std::uint64_t comings_and_goings);

 private:
  std::optional<std::uint64_t> seen_;
  bool released_ = false;
};

// Hands the pages the allocator keeps back to the system. Does nothing when
// the program runs on an allocator without that call (a sanitizer build, the
// tests' own programs).
void release_freed_pages();

// Calls `release` every time the proxy goes quiet (see QuietWatch), looking
// every `tick` at the requests the HTTP server has begun and ended. Runs
// until cancelled.
boost::asio::awaitable<void> release_when_quiet(void (*release)(), std::chrono::milliseconds tick);

}  // namespace tolvark::proxy
