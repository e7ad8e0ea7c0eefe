// The event routes: the latest events read back from the events file, and a
// live stream of the events judged from now on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app_state.h"
#include "events/broadcast.h"
#include "http/message.h"
#include "tolvark/tool_call_event.h"

namespace tolvark::proxy {

// Lines of the events file looked at by a reading, from the last one back.
inline constexpr std::size_t kRecentEventLines = 100;

// The events among the last kRecentEventLines lines of the file at `path`,
// newest first: each of those lines that parses as a JSON value (of any kind)
// is taken, the others (empty ones too) are skipped and still count. Lines end
// at a line feed, which goes with a carriage return just before it. Reading
// stops at the first line that is not valid UTF-8, or at a read error, and
// only the lines before it count. A file that cannot be opened gives an empty
// list. Blocks on the disk; memory stays at kRecentEventLines lines whatever
// the file's length.
std::vector<boost::json::value> read_recent_events(const std::string& path);

// GET /admin/events: the recent events (read on the blocking pool; any
// failure gives none), their number, the file's path and the number of events
// built since start-up.
boost::asio::awaitable<http::Response> handle_events(std::shared_ptr<AppState> state);

// The body of one event-stream client: each broadcast event as its JSON line,
// an idle step when nothing came by the deadline, and the end when the channel
// closes. A client that fell behind is told nothing: it goes on with the
// oldest event still held. The events it missed are logged as one warning per
// time it fell behind, with their number, once it has caught up (it asks for
// the next event and none is waiting), or when the stream ends first. Used by
// one connection.
class BroadcastEventSource : public http::EventSource {
 public:
  explicit BroadcastEventSource(events::BroadcastReceiver<ToolCallEvent> events);
  ~BroadcastEventSource() override;

  boost::asio::awaitable<http::StreamStep> next(std::chrono::steady_clock::time_point deadline) override;
  bool endless() const override { return true; }

 private:
  // Logs the events missed since the client fell behind, if any.
  void end_lag();

  events::BroadcastReceiver<ToolCallEvent> events_;
  std::uint64_t missed_ = 0;  // since the client last fell behind
};

// GET /admin/events/stream: subscribes at once (only events sent from now on
// are delivered) and answers 200 with an event stream fed by the
// subscription, with a keep-alive comment after `keep_alive` without an event.
boost::asio::awaitable<http::Response> handle_events_stream(
    std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive = http::kEventStreamKeepAlive);

}  // namespace tolvark::proxy
