// Finding the tool calls of a chat request: every call in the conversation,
// each paired with the output the agent sent back for it, in the two
// providers' dialects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace tolvark::proxy {

// The text of a tool's output: a view of the request's own text where it
// stands there as a string (the request must then outlive it), or a text of
// its own.
class ToolOutput {
 public:
  // A view of `text`, which must outlive this object and its copies.
  static ToolOutput borrowed(std::string_view text) { return ToolOutput(text, std::nullopt); }
  static ToolOutput owned(std::string text) { return ToolOutput({}, std::move(text)); }

  std::string_view text() const { return owned_ ? std::string_view(*owned_) : borrowed_; }

 private:
  ToolOutput(std::string_view borrowed, std::optional<std::string> owned)
      : borrowed_(borrowed), owned_(std::move(owned)) {}

  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

// One tool call gathered from a request's message list.
struct CollectedToolCall {
  std::string name;
  std::string arguments;  // the call's arguments as text
  // The call's identifier, used to pair outputs and to recognise a call
  // already judged; never sent anywhere.
  std::optional<std::string> id;
  std::optional<ToolOutput> result;  // the paired output; absent when none
  bool is_error = false;             // the paired output was marked an error
};

// The calls of an OpenAI-style chat body, in message order: the `tool_calls`
// of every message, each tool message's output paired with the first call of
// its `tool_call_id` still without one, else with the first call without
// one. Any JSON value is accepted; a body without a `messages` array has no
// calls. Outputs that are strings in `body` are views of it: the calls must
// not outlive it.
std::vector<CollectedToolCall> collect_openai_tool_calls(const boost::json::value& body);

// The calls of an Anthropic-style messages body, in message and block order:
// every `tool_use` block (its `input` as compact JSON with sorted keys), each
// `tool_result` block paired with the first call of its `tool_use_id` still
// without an output, else with the most recent call without one. Any JSON
// value is accepted. Outputs that are strings in `body` are views of it.
std::vector<CollectedToolCall> collect_anthropic_tool_calls(const boost::json::value& body);

// The number of calls the collection above would give for `body`, counted
// without building any.
std::size_t count_openai_tool_calls(const boost::json::value& body);
std::size_t count_anthropic_tool_calls(const boost::json::value& body);

// Judging a call costs about a kilobyte and an event whatever the call
// weighs, and `{}` is a call: a request is judged only when it holds at most
// kCallAllowance calls and one per kBodyBytesPerCall bytes of its text, which
// keeps what it costs near what it weighs. No real conversation comes near.
inline constexpr std::size_t kCallAllowance = 4096;
inline constexpr std::size_t kBodyBytesPerCall = 128;

// The most calls a request of `body_bytes` bytes may hold (see above).
std::size_t call_allowance(std::size_t body_bytes);

}  // namespace tolvark::proxy
