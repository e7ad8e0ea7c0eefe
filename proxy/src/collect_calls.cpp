/*
 * Walks a request body's messages and builds one CollectedToolCall per tool call, in order,
 * attaching each tool output as it is met. Both dialects share attach_output, which prefers the
 * first open call with a matching identifier. Without a match it falls back to the first open call
 * for OpenAI or the last open call for Anthropic. Malformed parts never fail: non-object messages
 * and blocks are skipped, and a missing name or missing arguments become "unknown" and "{}".
 * Because outputs are paired during the walk, an output can only reach calls that appear earlier
 * in the list.
 */
#include "collect_calls.h"

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/writer.h"

namespace tolvark::proxy {

namespace bj = boost::json;

namespace {

// Defaults for a call whose name or arguments are missing or not strings.
constexpr std::string_view kUnknownTool = "unknown";
constexpr std::string_view kNoArguments = "{}";

// The string under `key` of `object`, if it is one.
std::optional<std::string_view> string_at(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the body, so it must not outlive it.
  return std::string_view(value->get_string());
}

const bj::array* messages_of(const bj::value& body) {
  const bj::object* object = body.if_object();
  if (object == nullptr) return nullptr;
  const bj::value* messages = object->if_contains("messages");
  return messages == nullptr ? nullptr : messages->if_array();
}

bool is_true(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Where an output whose call identifier matched nothing goes.
enum class Fallback { kFirstOpen, kLastOpen };

// Attaches an output to the first call of `id` still without one, else to
// the call that `fallback` names; drops it when every call has one.
void attach_output(std::vector<CollectedToolCall>& calls, std::optional<std::string_view> id, std::string output,
                   bool is_error, Fallback fallback) {
  // A call is open while it has no result. Once an output is attached the call is never chosen
  // again, so calls sharing an id receive their outputs one each, in call order.
  CollectedToolCall* target = nullptr;
  if (id) {
    for (auto& call : calls) {
      if (!call.result && call.id && *call.id == *id) {
        target = &call;
        break;
      }
    }
  }
  if (target == nullptr && fallback == Fallback::kFirstOpen) {
    for (auto& call : calls) {
      if (!call.result) {
        target = &call;
        break;
      }
    }
  }
  if (target == nullptr && fallback == Fallback::kLastOpen) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (!it->result) {
        target = &*it;
        break;
      }
    }
  }
  // Example: if all calls already have outputs and one more arrives, there is no target and the
  // output is discarded.
  if (target == nullptr) return;
  target->result = std::move(output);
  target->is_error = is_error;
}

CollectedToolCall openai_call(const bj::value& element) {
  CollectedToolCall call;
  // The defaults are set first so that every early return below still yields a usable call.
  call.name = kUnknownTool;
  call.arguments = kNoArguments;
  const bj::object* entry = element.if_object();
  if (entry == nullptr) return call;
  // The id is read before function is checked, so a call without a function object can still be
  // paired with its output.
  if (auto id = string_at(*entry, "id")) call.id = std::string(*id);
  const bj::value* function = entry->if_contains("function");
  if (function == nullptr || !function->is_object()) return call;
  if (auto name = string_at(function->get_object(), "name")) call.name = *name;
  if (auto arguments = string_at(function->get_object(), "arguments")) call.arguments = *arguments;
  return call;
}

}  // namespace

std::vector<CollectedToolCall> collect_openai_tool_calls(const bj::value& body) {
  std::vector<CollectedToolCall> calls;
  const bj::array* messages = messages_of(body);
  if (messages == nullptr) return calls;
  for (const bj::value& item : *messages) {
    const bj::object* message = item.if_object();
    if (message == nullptr) continue;
    // This message's calls are added before its own output is paired, so its output can match
    // them.
    if (const bj::value* tool_calls = message->if_contains("tool_calls"); tool_calls && tool_calls->is_array()) {
      for (const bj::value& element : tool_calls->get_array()) calls.push_back(openai_call(element));
    }
    // Only messages with role "tool" carry outputs; comparing optionals means a missing or
    // non-string role does not match.
    if (string_at(*message, "role") != std::optional<std::string_view>("tool")) continue;
    // Missing or non-string content becomes an empty output rather than none, so the call is still
    // marked as answered.
    std::string output(string_at(*message, "content").value_or(""));
    attach_output(calls, string_at(*message, "tool_call_id"), std::move(output), is_true(*message, "is_error"),
                  Fallback::kFirstOpen);
  }
  return calls;
}

std::vector<CollectedToolCall> collect_anthropic_tool_calls(const bj::value& body) {
  std::vector<CollectedToolCall> calls;
  const bj::array* messages = messages_of(body);
  if (messages == nullptr) return calls;
  for (const bj::value& item : *messages) {
    const bj::object* message = item.if_object();
    // A message whose content is not an array, such as plain string content, has no blocks and is
    // skipped.
    const bj::value* content = message == nullptr ? nullptr : message->if_contains("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const bj::value& entry : content->get_array()) {
      const bj::object* block = entry.if_object();
      if (block == nullptr) continue;
      std::string_view type = string_at(*block, "type").value_or("");
      if (type == "tool_use") {
        CollectedToolCall call;
        // Arguments here come from a JSON value rather than text. A missing input becomes "{}",
        // and an input of any other type is serialized as it is.
        call.name = string_at(*block, "name").value_or(kUnknownTool);
        const bj::value* input = block->if_contains("input");
        call.arguments = input == nullptr ? std::string(kNoArguments) : json::to_compact(*input);
        if (auto id = string_at(*block, "id")) call.id = std::string(*id);
        calls.push_back(std::move(call));
      } else if (type == "tool_result") {
        std::string output;
        if (const bj::value* result = block->if_contains("content")) {
          // String content is kept verbatim; an array of blocks or any other value becomes its
          // compact JSON text.
          output = result->is_string() ? std::string(result->get_string()) : json::to_compact(*result);
        }
        // An unmatched result goes to the most recent call that is still unanswered.
        attach_output(calls, string_at(*block, "tool_use_id"), std::move(output), is_true(*block, "is_error"),
                      Fallback::kLastOpen);
      }
    }
  }
  return calls;
}

}  // namespace tolvark::proxy
