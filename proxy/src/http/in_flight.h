// The requests the HTTP server has in hand, counted for a shutdown that lets
// them finish: a request counts from the moment its head has been read (its
// body may still be coming) until its reply has been written (HTTP/1.1) or
// its stream has closed and its last frame has been written (HTTP/2), and
// in any case until its handler returns, also when its client has gone
// before. An endless event stream counts only until its handler returns: it
// has no end to wait for. Process-wide; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvark::proxy::http {

// Keeps one request counted while any copy of it lives.
using InFlightMark = std::shared_ptr<void>;

// Counts a request until the mark (and every copy of it) is gone.
InFlightMark mark_request_in_flight();

// The number of requests counted now.
std::size_t requests_in_flight();

// How many times a request has begun or ended since the process started:
// unchanged over a span of time when no request came or went in it.
std::uint64_t requests_begun_or_ended();

}  // namespace tolvark::proxy::http
