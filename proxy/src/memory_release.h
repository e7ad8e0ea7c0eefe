// Giving the memory that finished requests freed back to the system.
//
// The proxy has the allocator keep freed blocks of up to 32 MiB for reuse
// (proxy.cpp), so that a request does not fault in fresh pages for each of
// its large buffers. Without more, a burst of large requests would leave its
// memory with the process for good, spread over the arenas of every thread
// that served it: most of it lies below blocks still in use, where returning
// the top of an arena cannot reach it. Releasing the free pages of every
// arena once too many have gathered bounds what the process keeps.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace tolvark::proxy {

// Free memory the allocator may keep: about what a few large requests at a
// time reuse.
inline constexpr std::size_t kKeptFreeBytes = 32 << 20;
// How often the free memory is looked at.
inline constexpr std::chrono::milliseconds kFreeMemoryCheck{std::chrono::seconds(2)};

// Releases the free pages of every arena of the allocator to the system when
// it holds more than `keep` bytes free and that amount changed since the last
// release (pages released stay counted as free). Returns whether it
// released. Safe to call from any thread; it holds each arena's lock for the
// walk over that arena.
bool release_free_memory(std::size_t keep = kKeptFreeBytes);

// Runs release_free_memory(keep) every `period` until the runtime stops.
boost::asio::awaitable<void> release_free_memory_every(std::chrono::milliseconds period = kFreeMemoryCheck,
                                                       std::size_t keep = kKeptFreeBytes);

}  // namespace tolvark::proxy
