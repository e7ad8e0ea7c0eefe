/*
 * Counts held requests in process-wide atomics. A second counter ticks at every start and every
 * end, so an unchanged reading means no request came or went.
 */
#include "http/in_flight.h"

#include <atomic>

namespace tolvark::proxy::http {

namespace {

std::atomic<std::size_t> in_flight{0};
std::atomic<std::uint64_t> comings_and_goings{0};

}  // namespace

InFlightMark mark_request_in_flight() {
  in_flight.fetch_add(1);
  comings_and_goings.fetch_add(1, std::memory_order_relaxed);
  // The pointer is null. Its deleter runs once, when the last copy goes, and undoes the count.
  return InFlightMark(nullptr, [](void*) {
    in_flight.fetch_sub(1);
    comings_and_goings.fetch_add(1, std::memory_order_relaxed);
  });
}

std::size_t requests_in_flight() { return in_flight.load(); }

std::uint64_t requests_begun_or_ended() { return comings_and_goings.load(std::memory_order_relaxed); }

}  // namespace tolvark::proxy::http
