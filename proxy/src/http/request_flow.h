// What happens to a request between its head and its handler, the same for
// HTTP/1.1 and HTTP/2: the Host check, routing, the JSON body rules, and the
// handler call. The protocol sessions only move bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "http/message.h"
#include "http/router.h"

namespace tolvark::proxy::http {

// Largest JSON body read: 2 MiB. A body of exactly this size is accepted.
inline constexpr std::uint64_t kMaxJsonBody = 2'097'152;
// Largest request head (request line and fields).
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// The verdict on a request head, before any body is read.
struct Admission {
  // Set when the request is answered at once; the handler does not run and
  // the body, if any, is not read.
  std::optional<Response> reply;
  const Route* route = nullptr;
  bool head = false;  // a HEAD request served by a GET route: no body goes out
  // The connection ends after `reply` (a refusing router's answer, HTTP/1.1).
  bool last = false;
  bool read_json_body() const { return !reply && route->body == BodyKind::kJson; }
};

// A refusing router's answer comes first, for every request (`last` set).
// Then checks in this order: every Host value (and the HTTP/2 authority) names
// this machine's loopback, else 421; a route exists for the path, else 404,
// and for the method, else 405 with `allow`; for a JSON route the content type
// is JSON, else 415, and a declared length is at most kMaxJsonBody, else 413.
Admission admit(const Router& router, const Request& request, std::optional<std::string_view> authority,
                std::optional<std::uint64_t> declared_length);

// How reading a JSON route's body ended.
struct BodyRead {
  enum class Outcome {
    kComplete,
    kTooLarge,
    kFailed,
    kCutShort,  // the end of a shutdown's grace ended the read (shutdown_cut.h)
  };
  Outcome outcome = Outcome::kComplete;
  std::string text;   // kComplete: the body
  std::string error;  // kFailed: the reader's error
};

// Runs the admitted route: for a JSON route first turns `body` into the
// request's JSON value (413 when too large, 400 when it could not be read or
// is not JSON, shutting_down_response() when a shutdown cut its read short).
// Never throws: a handler's exception gives an empty 500. The request counts as in flight (see in_flight.h) at least until this returns,
// even when its client has gone meanwhile.
// The client may go away meanwhile: the session emits `client_gone` (on the
// executor of the calling coroutine, and never after this returns), which
// cancels what the handler waits on where that can end early, such as a
// provider exchange. The end of a shutdown's grace cancels it the same way
// (see shutdown_cut.h). The handler then finishes as it chooses, and its
// response comes back as usual.
boost::asio::awaitable<Response> respond(const Admission& admission, Request request, BodyRead body,
                                         boost::asio::cancellation_slot client_gone);

// True for a content type whose media type is application/json or
// application/<anything>+json (letter case and parameters aside).
bool is_json_content_type(std::string_view value);

// True for a Host value naming 127.0.0.1, localhost or [::1], with or
// without a port.
bool is_loopback_host(std::string_view value);

}  // namespace tolvark::proxy::http
