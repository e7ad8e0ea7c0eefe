// Finding the tool calls of a chat request: every call in the conversation,
// each paired with the output the agent sent back for it, in the two
// providers' dialects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace tolvark::proxy {

// One tool call gathered from a request's message list. A plain value.
struct CollectedToolCall {
  std::string name;
  std::string arguments;  // the call's arguments as text
  // The call's identifier, used to pair outputs and to recognise a call
  // already judged; never sent anywhere.
  std::optional<std::string> id;
  std::optional<std::string> result;  // the paired output; absent when none
  bool is_error = false;              // the paired output was marked an error
};

// The calls of an OpenAI-style chat body, in message order: the `tool_calls`
// of every message, each tool message's output paired with the first call of
// its `tool_call_id` still without one, else with the first call without
// one. Any JSON value is accepted; a body without a `messages` array has no
// calls.
std::vector<CollectedToolCall> collect_openai_tool_calls(const boost::json::value& body);

// The calls of an Anthropic-style messages body, in message and block order:
// every `tool_use` block (its `input` as compact JSON with sorted keys), each
// `tool_result` block paired with the first call of its `tool_use_id` still
// without an output, else with the most recent call without one. Any JSON
// value is accepted.
std::vector<CollectedToolCall> collect_anthropic_tool_calls(const boost::json::value& body);

}  // namespace tolvark::proxy
