// A provider's whole chat reply re-told as the event stream that the
// provider itself sends when a client asks for one, so that clients which
// asked to stream can read it with their own stream parsers. Each event's
// data is one line of compact JSON with sorted keys.
//
// The stream is made a piece at a time while it is sent, and its size
// follows the reply's: no field of the reply is repeated in more than a
// bounded number of bytes per event, and events are packed so that their
// number grows with the reply's bytes, not with the number of its parts.
// Before the first event, the bytes that the stream's framing would add to
// the reply's own (for each choice, tool call, content block and delta, and
// the envelope each chunk repeats) are reckoned from the reply; when they
// would pass the reply's written size plus kFramingAllowance, as for a reply
// of millions of empty parts, the reply goes whole instead (see each
// dialect), so that a stream is never much more than twice its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/message.h"

namespace tolvark::proxy {

// The key under which the proxy's savings annotation travels.
inline constexpr std::string_view kAnnotationKey = "_tolvark";

// A top-level field of an OpenAI-style reply is repeated in every chunk only
// while it is at most this long (name and value as written), and only while
// the repeated ones together stay within it; the others are written once, in
// the first chunk.
inline constexpr std::size_t kRepeatedEnvelopeBytes = 1024;
// Choice entries and tool calls are packed into one event until its entries
// reach this many bytes; one longer entry has an event of its own.
inline constexpr std::size_t kPackedEventBytes = 16 * 1024;
// Framing bytes a stream may add beyond its reply's size before the reply is
// sent whole.
inline constexpr std::size_t kFramingAllowance = 32 * 1024;

// The events of one reply, made one step at a time. Not safe to share.
class ReplayEvents {
 public:
  virtual ~ReplayEvents() = default;
  // The text of the next one or more complete events; nullopt once the
  // stream is over.
  virtual std::optional<std::string> next() = 0;
};

// OpenAI style: chunks (`chat.completion.chunk`) that open every choice with
// its message's role, content and other fields but the tool calls, then give
// each choice's tool calls (with their positions as `index`, whole
// arguments), then close every choice with its finish reason; then, when the
// reply has usage, a chunk with no choices and the usage; then
// "data: [DONE]". Consecutive openings, tool calls of one choice and
// closings are packed into one chunk up to kPackedEventBytes. The reply's
// top-level fields are repeated in every chunk within kRepeatedEnvelopeBytes
// (smallest first), the rest appear in the first chunk only. A `_tolvark`
// key of the reply goes into the last chunk only. A reply without a
// `choices` array, or one whose framing would pass the allowance, is sent as
// one event, followed by "data: [DONE]".
std::unique_ptr<ReplayEvents> openai_replay(boost::json::value reply);

// Anthropic style: `message_start` (the message without its content), then
// per content block `content_block_start`, its deltas (`text_delta`,
// `input_json_delta` with the whole input, `thinking_delta`,
// `signature_delta`, and one `citations_delta` per citation) and
// `content_block_stop`, then `message_delta` with the stop reason, stop
// sequence and usage, then `message_stop`; every event is named by an
// `event:` line. A `_tolvark` key of the reply goes into `message_stop`
// only. A reply without a `content` array is sent as one unnamed event. A
// reply whose framing would pass the allowance has no block events: its
// `message_start` carries the whole content, and `message_delta` and
// `message_stop` follow.
// Each step is whole events, made one at a time until they reach
// kPackedEventBytes, so a block's events may span several steps.
std::unique_ptr<ReplayEvents> anthropic_replay(boost::json::value reply);

// The whole text of a replay, for callers that want it at once.
std::string whole_replay(ReplayEvents& events);
std::string openai_event_stream(const boost::json::value& reply);
std::string anthropic_event_stream(const boost::json::value& reply);

// The error event of each dialect, carrying `message`: OpenAI style
// `{"error":{"message":...,"type":"server_error"}}` as an unnamed event,
// Anthropic style an `error` event `{"error":{"message":...,"type":
// "api_error"},"type":"error"}`.
std::string openai_error_event(std::string_view message);
std::string anthropic_error_event(std::string_view message);

// A replay as a streamed response body: each step is handed to the
// connection, and the next one made only once the connection has taken it.
// Once a shutdown has cut the requests in hand short (http/shutdown_cut.h),
// the next step is `cut_event` and the stream ends after it.
class ReplayEventSource : public http::EventSource {
 public:
  ReplayEventSource(std::unique_ptr<ReplayEvents> events, std::string cut_event);

  // Never waits: the deadline does not apply.
  boost::asio::awaitable<http::StreamStep> next(std::chrono::steady_clock::time_point deadline) override;

 private:
  std::unique_ptr<ReplayEvents> events_;  // null once the stream has been cut
  std::string cut_event_;
};

}  // namespace tolvark::proxy
