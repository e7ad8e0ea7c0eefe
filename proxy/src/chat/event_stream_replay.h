// A provider's whole chat reply re-told as the event stream that the
// provider itself sends when a client asks for one, so that clients which
// asked to stream can read it with their own stream parsers. Each event's
// data is one line of compact JSON with sorted keys.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace tolvark::proxy {

// The key under which the proxy's savings annotation travels.
inline constexpr std::string_view kAnnotationKey = "_tolvark";

// OpenAI style: for each choice, a `chat.completion.chunk` whose delta holds
// the message's role, content and other fields, one chunk per tool call
// (index, id, type, name and whole arguments), and a chunk with the finish
// reason; then, when the reply has usage, a chunk with no choices and the
// usage; then "data: [DONE]". The reply's top-level fields (id, created,
// model, ...) are repeated in every chunk. A `_tolvark` key of the reply
// goes into the last chunk only. A reply without a `choices` array is sent
// as one event, followed by "data: [DONE]".
std::string openai_event_stream(const boost::json::value& reply);

// Anthropic style: `message_start` (the message without its content), then
// per content block `content_block_start`, its deltas (`text_delta`,
// `input_json_delta` with the whole input, `thinking_delta` and
// `signature_delta`) and `content_block_stop`, then `message_delta` with the
// stop reason, stop sequence and usage, then `message_stop`; every event is
// named by an `event:` line. A `_tolvark` key of the reply goes into
// `message_stop` only. A reply without a `content` array is sent as one
// unnamed event.
std::string anthropic_event_stream(const boost::json::value& reply);

}  // namespace tolvark::proxy
