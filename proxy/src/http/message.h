// The HTTP request and response that route handlers see: plain values with no
// socket or protocol in them, the same for HTTP/1.1 and HTTP/2.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace tolvark::proxy::http {

// Header fields in arrival order. Names are kept in lower case and compared
// exactly; values are the bytes as sent. A plain value; copy freely.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Adds a field; `name` is lower-cased.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  // The value of the first field named `name` (lower case), if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of fields named `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One request as a handler gets it.
struct Request {
  std::string method;  // as sent, such as "POST"
  std::string target;  // path and query as sent
  std::string path;    // target without its query
  HeaderMap headers;
  // The body read as JSON for routes that take one; null otherwise.
  boost::json::value json;
  // The same body's text as received (empty for routes without a body), for
  // handlers that must see what the parsed value no longer shows, such as a
  // key written twice.
  std::string body;
};

// One step of a streamed event-stream body.
struct StreamStep {
  enum class Kind {
    kEvent,  // send `data` as one event
    kText,   // send `data` as it is: one or more complete events
    kIdle,   // nothing came in time: the server sends a keep-alive comment
    kEnd,    // the stream is over
  };
  Kind kind = Kind::kEnd;
  std::string data;
};

// The source of a server-sent-event body that is produced while it is sent.
// Used by one connection at a time.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Waits at most until `deadline` for the next step.
  virtual boost::asio::awaitable<StreamStep> next(std::chrono::steady_clock::time_point deadline) = 0;
  // True for a stream with no end of its own (a live feed): it does not keep
  // its request counted as in flight, and a draining server ends it after
  // the step in hand. A stream with an end (a reply sent a piece at a time)
  // is a request like any other: it is counted, and sent whole while the
  // server drains.
  virtual bool endless() const { return false; }
};

// Interval of keep-alive comments on a quiet event stream.
inline constexpr std::chrono::seconds kEventStreamKeepAlive{15};

// One response as a handler returns it.
struct Response {
  unsigned status = 200;
  HeaderMap headers;
  std::string body;
  // When set, the body is this event stream (content type text/event-stream,
  // no cache): each event is sent as "data: " lines and a blank line, and a
  // ": keep-alive" comment goes out after `keep_alive` without one. `body` is
  // then unused.
  std::shared_ptr<EventSource> events;
  std::chrono::milliseconds keep_alive = kEventStreamKeepAlive;
  // When set, runs once the reply has been handed to the connection (sent,
  // or the connection failed): work that must follow the reply without
  // delaying it.
  std::function<void()> after_reply;
};

// A response with no body at all.
Response empty_response(unsigned status);
// A plain-text response (text/plain; charset=utf-8).
Response text_response(unsigned status, std::string text);
// A JSON response (application/json) written by the system's JSON writer,
// object keys sorted.
Response json_response(unsigned status, const boost::json::value& value);
// A complete server-sent-event body (text/event-stream, no cache).
Response event_stream_response(std::string body);
// A streamed event-stream response fed by `source`.
Response event_stream_response(std::shared_ptr<EventSource> source,
                               std::chrono::milliseconds keep_alive = kEventStreamKeepAlive);

// "data: " lines for `data` (one per line of it) and the blank line that ends
// the event.
std::string format_event(std::string_view data);
// The keep-alive comment of a quiet stream.
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// The bytes that go out for a step other than kEnd: format_event of an
// event's data, a text step as it is, the keep-alive comment for an idle one.
std::string wire_text(StreamStep step);

}  // namespace tolvark::proxy::http
