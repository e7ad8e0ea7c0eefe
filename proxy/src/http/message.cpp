/*
 * Builds the plain values handlers see: a header list in arrival order with lower-cased names, and
 * response helpers that set their content type. It also holds the server-sent-event text form,
 * where wire_text turns each stream step into the bytes sent and uses format_event for events.
 */
#include "http/message.h"

#include <utility>

#include "base/json/writer.h"
#include "http/ascii.h"

namespace tolvark::proxy::http {

void HeaderMap::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{lower_ascii(name), std::string(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  std::string key = lower_ascii(name);
  // Every old field of that name is dropped first, so the one kept moves to the end of the arrival
  // order.
  std::erase_if(fields_, [&](const Field& f) { return f.name == key; });
  fields_.push_back(Field{std::move(key), std::string(value)});
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields_) {
    // The name is not lower-cased here: get("Content-Type") never matches, since stored names are
    // lower case.
    if (f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (f.name == name) out.emplace_back(f.value);
  }
  return out;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text_response(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response json_response(unsigned status, const boost::json::value& value) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = json::to_compact(value);
  return r;
}

Response event_stream_response(std::string body) {
  Response r;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.body = std::move(body);
  return r;
}

Response event_stream_response(std::shared_ptr<EventSource> source, std::chrono::milliseconds keep_alive) {
  // Built from the complete-body form so both carry the same content type and cache headers;
  // `body` stays empty.
  Response r = event_stream_response(std::string());
  r.events = std::move(source);
  r.keep_alive = keep_alive;
  return r;
}

std::string format_event(std::string_view data) {
  std::string out;
  while (true) {
    // Each line becomes one "data: " line: "a\nb" gives "data: a\ndata: b\n\n", "" gives "data:
    // \n\n", and a trailing newline adds a final empty "data: " line.
    std::size_t end = data.find('\n');
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  out += '\n';
  return out;
}

std::string wire_text(StreamStep step) {
  switch (step.kind) {
    case StreamStep::Kind::kEvent:
      return format_event(step.data);
    case StreamStep::Kind::kText:
      // A text step is taken as whole events, so nothing is added to it.
      return std::move(step.data);
    case StreamStep::Kind::kIdle:
    case StreamStep::Kind::kEnd:
      break;
  }
  // kIdle reaches here, and so does kEnd, giving the same keep-alive comment.
  return std::string(kKeepAliveComment);
}

}  // namespace tolvark::proxy::http
