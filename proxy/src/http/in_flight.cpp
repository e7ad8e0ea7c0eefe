#include "http/in_flight.h"

#include <atomic>

namespace tolvark::proxy::http {

namespace {

std::atomic<std::size_t> in_flight{0};

}  // namespace

InFlightMark mark_request_in_flight() {
  in_flight.fetch_add(1);
  return InFlightMark(nullptr, [](void*) { in_flight.fetch_sub(1); });
}

std::size_t requests_in_flight() { return in_flight.load(); }

}  // namespace tolvark::proxy::http
