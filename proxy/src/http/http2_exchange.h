// One request/response exchange of an HTTP/2 connection: what its stream
// has brought of the request, where its handler is, and the reply bytes its
// data provider hands out. Internal to the HTTP/2 session; used on the
// connection's executor only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/message.h"
#include "http/request_flow.h"

namespace tolvark::proxy::http {

// One request/response exchange of the connection.
struct Exchange {
  std::int32_t id = 0;
  Request request;
  std::optional<std::string> authority;
  Admission admission;
  bool admitted = false;
  BodyRead body;
  bool receiving = false;  // the request head has come, the end of its body not yet
  // While `receiving`: the registration that ends the body at the end of a
  // shutdown's grace (see shutdown_cut.h).
  std::shared_ptr<void> body_cut;
  // The reply goes before the request's end: once its last frame has been
  // sent, the stream is reset (NO_ERROR), ending what the client still sends.
  bool reset_when_sent = false;
  // When a byte of the request body last came (or its head, before any):
  // the start of the body deadline while `receiving`.
  std::chrono::steady_clock::time_point body_progress;
  bool serving = false;    // the route's handler runs; body bytes are no longer kept
  bool responded = false;  // a response has been submitted
  bool closed = false;     // nghttp2 closed the stream
  // Emitted when the stream is closed or the connection ends while the
  // handler runs.
  boost::asio::cancellation_signal client_gone;
  // What the data provider hands out.
  std::string pending;
  std::size_t sent = 0;
  // When bytes of the reply last went out, or came to wait with none
  // waiting before: the start of a stall while `pending` holds unsent bytes.
  std::chrono::steady_clock::time_point progress;
  bool finished = false;  // no bytes beyond `pending` will come
  bool deferred = false;  // nghttp2 waits for resume_data
  // The request's in-flight mark, from its head until the stream has
  // closed and its last frame has been written.
  std::shared_ptr<void> in_flight;
  // An event stream waits on this for `pending` to be handed out; cancelled
  // when it has been, and when the stream or the connection ends.
  std::optional<boost::asio::steady_timer> drained;
};

// Takes one field of the request head into `exchange`: the pseudo-fields
// :method, :path and :authority, other pseudo-fields dropped, the rest as
// header fields. Nothing is taken once the head has been admitted. The
// session bounds the head (kMaxHeaderBytes) before its fields come here.
void take_header(Exchange& exchange, std::string_view name, std::string_view value);

// Takes bytes of the request body while it is kept (until the handler
// runs, and unless the request is answered without it), up to
// kMaxJsonBody: beyond that the body is dropped and marked too large.
void take_body(Exchange& exchange, std::string_view bytes);

// The request's Content-Length when it is a plain decimal number.
std::optional<std::uint64_t> declared_length(const Request& request);

// The fields of the reply head: :status, the response's own fields and,
// unless `streamed`, content-length.
std::vector<std::pair<std::string, std::string>> reply_fields(const Response& response, bool streamed);

// Copies up to `length` waiting reply bytes to `out`, and gives how many;
// `pending` is emptied once all of it has gone (waking an event stream
// that waits on `drained`).
std::size_t hand_out(Exchange& exchange, std::uint8_t* out, std::size_t length);

}  // namespace tolvark::proxy::http
