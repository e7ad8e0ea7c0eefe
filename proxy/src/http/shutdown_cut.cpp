/*
 * Keeps one process-wide ConnectionDrain for running handlers and a flag telling whether the cut
 * was made. Handlers register through on_shutdown_cut, and cut_requests_in_hand sets the flag,
 * then starts the drain. cut_short_by_shutdown needs both the flag and the calling coroutine's own
 * cancellation.
 */
#include "http/shutdown_cut.h"

#include <atomic>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "http/drain.h"

namespace tolvark::proxy::http {

namespace {

std::atomic<bool> cut_made{false};

// The running handlers, told as a draining server tells its connections.
ConnectionDrain& running_handlers() {
  // Never deleted, so the drain is not destroyed at exit and handles released late still find it.
  static auto* handlers = new std::shared_ptr<ConnectionDrain>(std::make_shared<ConnectionDrain>());
  return **handlers;
}

}  // namespace

Response shutting_down_response() { return json_response(503, boost::json::object{{"error", kShuttingDownText}}); }

std::shared_ptr<void> on_shutdown_cut(boost::asio::any_io_executor executor, std::function<void()> cancel) {
  return running_handlers().enter(std::move(executor), std::move(cancel));
}

void cut_requests_in_hand() {
  // Set before the drain starts, so that every cancel it posts already sees shutdown_cut_made()
  // true.
  cut_made.store(true);
  running_handlers().start();
}

bool shutdown_cut_made() { return cut_made.load(); }

boost::asio::awaitable<bool> cut_short_by_shutdown() {
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none && shutdown_cut_made();
}

}  // namespace tolvark::proxy::http
