// The end of a shutdown's grace period. The requests still in hand then are
// cut short instead of dropped with their connections: what their handlers
// wait on (a provider exchange) is cancelled, and each handler answers
// through its own error path, which tells the client that the proxy is
// shutting down (see cut_short_by_shutdown); an event stream still being
// sent ends with an error event of its own dialect instead of its remaining
// events; a request whose body is still coming has its read ended and is
// answered at once. The sessions then write these answers as any other.
// Process-wide, as the shutdown is; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace tolvark::proxy::http {

// What a request cut short is told.
inline constexpr std::string_view kShuttingDownText = "the proxy is shutting down";

// HTTP 503 with {"error": kShuttingDownText}: the answer to a request that
// the cut reached, while its body was still being read (the connection then
// closes after it) or while its handler waited.
Response shutting_down_response();

// Registers a running handler until the returned handle (and every copy of
// it) is gone: `cancel` runs once on `executor` when the cut is made, posted
// there (at once when it has been made already). It may run after the handle
// is gone, when both raced; it must then find nothing to do.
std::shared_ptr<void> on_shutdown_cut(boost::asio::any_io_executor executor, std::function<void()> cancel);

// Makes the cut: from now on shutdown_cut_made() holds and every registered
// handler is cancelled. Later calls do nothing.
void cut_requests_in_hand();

// Whether cut_requests_in_hand() has been called.
bool shutdown_cut_made();

// True when the calling coroutine has been cancelled and the cut has been
// made: its handler's waits were ended by the shutdown (not by its client
// going away), and its answer should say so.
boost::asio::awaitable<bool> cut_short_by_shutdown();

}  // namespace tolvark::proxy::http
