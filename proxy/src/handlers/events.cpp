/*
 * Serves the two event routes. handle_events reads the events file on the blocking pool, keeps its
 * last lines with LastLines and returns the lines that parse as JSON, newest first.
 * handle_events_stream subscribes a receiver to the broadcast and hands it, wrapped in a
 * BroadcastEventSource, to the event-stream response, which calls next() for each step. next()
 * counts the events missed while a client lags and logs them as one warning once the client
 * catches up, the channel closes or the source is destroyed.
 */
#include "handlers/events.h"

#include <fcntl.h>

#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "async/blocking_pool.h"
#include "base/json/reader.h"
#include "base/log/log.h"
#include "base/system/descriptor.h"
#include "base/system/file_io.h"
#include "base/text/utf8.h"
#include "log_targets.h"

namespace tolvark::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Size of each piece passed to read_pieces; the buffer lives on the stack of read_recent_events.
constexpr std::size_t kReadBufferBytes = 8 * 1024;

// The last `limit` lines of a text read piece by piece, kept as they arrive.
class LastLines {
 public:
  // With a limit of 0 every kept line is dropped at once, so lines() stays empty.
  explicit LastLines(std::size_t limit) : limit_(limit) {}

  // Adds the bytes of `piece`. False once a line that is not valid UTF-8 has
  // ended: it and everything after it are ignored.
  bool add(std::string_view piece) {
    // A line split across pieces builds up in partial_. For example, the pieces "a\r\nb" and "c\n"
    // keep "a" and then "bc".
    while (!stopped_ && !piece.empty()) {
      std::size_t end = piece.find('\n');
      partial_ += piece.substr(0, end);
      // No line feed in what is left: the bytes wait in partial_ for the next piece.
      if (end == std::string_view::npos) break;
      // A trailing carriage return is dropped, so CRLF lines match LF lines; a carriage return
      // elsewhere in the line is kept.
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      keep_line();
      piece.remove_prefix(end + 1);
    }
    return !stopped_;
  }

  // Ends the text: a last line without a line feed counts when it is not
  // empty.
  void finish() {
    if (!stopped_ && !partial_.empty()) keep_line();
  }

  std::deque<std::string>& lines() { return lines_; }

 private:
  void keep_line() {
    // The whole line is checked, not each piece, because a multi-byte character can be split
    // between two pieces.
    if (!text::is_valid_utf8(partial_)) {
      stopped_ = true;
      partial_.clear();
      return;
    }
    lines_.push_back(std::move(partial_));
    partial_.clear();
    if (lines_.size() > limit_) lines_.pop_front();
  }

  std::size_t limit_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool stopped_ = false;
};

}  // namespace

std::vector<bj::value> read_recent_events(const std::string& path) {
  std::vector<bj::value> events;
  system::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened yields an empty list, not an error.
  if (fd.get() < 0) return events;
  LastLines recent(kRecentEventLines);
  char buffer[kReadBufferBytes];
  system::ReadEnd end =
      system::read_pieces(fd.get(), buffer, [&recent](std::string_view piece) { return recent.add(piece); });
  // After a read error only the lines ended so far count.
  if (end.kind == system::ReadEnd::Kind::kEndOfFile) recent.finish();
  auto& lines = recent.lines();
  // Walks the lines backwards so the newest event comes first.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto value = json::parse_json(*line);
    // A line that is not JSON is skipped but still took a place in the window, so fewer than
    // kRecentEventLines events can be returned.
    if (value.ok()) events.push_back(std::move(value.value()));
  }
  return events;
}

asio::awaitable<http::Response> handle_events(std::shared_ptr<AppState> state) {
  // The counter is read before the file, so the total and the returned events can disagree.
  std::uint64_t total = state->events_emitted->load();
  std::string path = state->events_path;
  std::vector<bj::value> events;
  try {
    // The lambda holds its own copy of the path, since it runs on the blocking pool while this
    // coroutine is suspended.
    std::function<std::vector<bj::value>()> reading = [path] { return read_recent_events(path); };
    events = co_await async::run_blocking(std::move(reading));
  } catch (const std::exception& e) {
    log::debug(log_targets::kProxy, "[events] reading {} failed: {}", path, e.what());
    events.clear();
  }
  auto returned = static_cast<std::uint64_t>(events.size());
  bj::object reply{{"events", bj::array(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()))},
                   {"file_path", path},
                   {"returned", returned},
                   {"total_events", total}};
  co_return http::json_response(200, reply);
}

BroadcastEventSource::BroadcastEventSource(events::BroadcastReceiver<ToolCallEvent> events)
    : events_(std::move(events)) {}

// Logs any lag not yet reported when the stream ends.
BroadcastEventSource::~BroadcastEventSource() { end_lag(); }

void BroadcastEventSource::end_lag() {
  // Resetting the count means each stretch of lag is logged once.
  if (missed_ == 0) return;
  log::warn(log_targets::kProxy, "[events/stream] client lagged by {} events", missed_);
  missed_ = 0;
}

asio::awaitable<http::StreamStep> BroadcastEventSource::next(std::chrono::steady_clock::time_point deadline) {
  using Status = events::Received<ToolCallEvent>::Status;
  while (true) {
    // A non-blocking attempt first; kTimedOut here means nothing was queued.
    events::Received<ToolCallEvent> got = events_.try_recv();
    if (got.status == Status::kTimedOut) {
      // Nothing waiting: a client that fell behind has caught up.
      end_lag();
      got = co_await events_.recv_until(deadline);
    }
    switch (got.status) {
      case Status::kValue: {
        http::StreamStep step{http::StreamStep::Kind::kEvent, {}};
        event_to_json(*got.value, step.data);
        co_return step;
      }
      // Lag is added up and the loop tries again: reports of 5 and then 3 missed events become one
      // warning of 8.
      case Status::kLagged:
        missed_ += got.missed;
        continue;
      case Status::kClosed:
        end_lag();
        log::debug(log_targets::kProxy, "[events/stream] channel closed, ending stream");
        co_return http::StreamStep{http::StreamStep::Kind::kEnd, {}};
      case Status::kTimedOut:
        // The deadline passed with nothing received; the stream stays open.
        co_return http::StreamStep{http::StreamStep::Kind::kIdle, {}};
    }
  }
}

asio::awaitable<http::Response> handle_events_stream(std::shared_ptr<AppState> state,
                                                     std::chrono::milliseconds keep_alive) {
  // Each stream subscribes its own receiver, so every client lags and is counted separately.
  auto source = std::make_shared<BroadcastEventSource>(state->event_broadcast.subscribe());
  co_return http::event_stream_response(std::move(source), keep_alive);
}

}  // namespace tolvark::proxy
