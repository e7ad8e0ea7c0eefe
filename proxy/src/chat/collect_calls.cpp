/*
 * Gathers a chat request's tool calls and pairs each with its output, for OpenAI and Anthropic
 * message shapes. Both collectors feed calls and outputs to OpenCalls in message order. OpenCalls
 * appends to the caller's vector and matches each output by identifier in amortized constant time,
 * else falls back to the first or last open call. The counters walk the same shapes without
 * building any calls.
 */
#include "chat/collect_calls.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/writer.h"

namespace tolvark::proxy {

namespace bj = boost::json;

namespace {

// Placeholders for a call whose name or arguments are absent or of the wrong type.
constexpr std::string_view kUnknownTool = "unknown";
constexpr std::string_view kNoArguments = "{}";

// The string under `key` of `object`, if it is one.
std::optional<std::string_view> string_at(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// Null when the body is not an object, or `messages` is absent or not an array; callers then
// report no calls.
const bj::array* messages_of(const bj::value& body) {
  const bj::object* object = body.if_object();
  if (object == nullptr) return nullptr;
  const bj::value* messages = object->if_contains("messages");
  return messages == nullptr ? nullptr : messages->if_array();
}

// Only a JSON true counts: a string "true" or the number 1 is false.
bool is_true(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Where an output whose call identifier matched nothing goes.
enum class Fallback { kFirstOpen, kLastOpen };

// The calls of a request still without an output, found in constant time
// (amortized) however long the conversation: by identifier in call order,
// the first, or the last.
class OpenCalls {
 public:
  // Fills the caller's vector directly, so the collectors return it without a copy; the vector
  // must outlive this object.
  explicit OpenCalls(std::vector<CollectedToolCall>& calls) : calls_(calls) {}

  // Appends `call`, whose identifier (if any) is `id`, a view of the
  // request that outlives this object.
  void add(CollectedToolCall call, std::optional<std::string_view> id) {
    std::size_t index = calls_.size();
    calls_.push_back(std::move(call));
    next_same_id_.push_back(kNone);
    if (id) {
      // The first call of an id starts a chain of one, and a repeat id links the new index after
      // the chain's last. Example: ids a, b, a at indexes 0, 1, 2 give next_same_id_[0] = 2 and
      // the chain {0, 2} for a.
      auto [found, fresh] = by_id_.try_emplace(*id, Chain{index, index});
      if (!fresh) {
        Chain& chain = found->second;
        next_same_id_[chain.last] = index;
        chain.last = index;
        if (chain.first == kNone) chain.first = index;  // every earlier one had its output
      }
    }
    // Every call is pushed here; last_open() drops closed entries from the top only when it meets
    // them, which keeps the cost amortized constant.
    last_open_.push_back(index);
  }

  // Attaches an output to the first open call of `id`, else to the call
  // `fallback` names; drops it when every call has one.
  void attach(std::optional<std::string_view> id, ToolOutput output, bool is_error, Fallback fallback) {
    // An unknown id, or one whose calls all have outputs, falls through to the fallback instead of
    // being dropped.
    CollectedToolCall* target = id ? first_open_of(*id) : nullptr;
    if (target == nullptr) target = fallback == Fallback::kFirstOpen ? first_open() : last_open();
    if (target == nullptr) return;
    target->result = std::move(output);
    target->is_error = is_error;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The calls of one identifier, linked in order through next_same_id_;
  // those before `first` have outputs.
  struct Chain {
    std::size_t first;
    std::size_t last;
  };

  bool open(std::size_t index) const { return !calls_[index].result; }

  CollectedToolCall* first_open_of(std::string_view id) {
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return nullptr;
    // A reference, so skipping past calls that now have outputs is saved in the chain and never
    // rescanned. This is how first can reach kNone, which add() then resets.
    std::size_t& first = found->second.first;
    while (first != kNone && !open(first)) first = next_same_id_[first];
    return first == kNone ? nullptr : &calls_[first];
  }

  CollectedToolCall* first_open() {
    while (first_open_ < calls_.size() && !open(first_open_)) ++first_open_;
    return first_open_ < calls_.size() ? &calls_[first_open_] : nullptr;
  }

  CollectedToolCall* last_open() {
    while (!last_open_.empty() && !open(last_open_.back())) last_open_.pop_back();
    return last_open_.empty() ? nullptr : &calls_[last_open_.back()];
  }

  std::vector<CollectedToolCall>& calls_;
  std::unordered_map<std::string_view, Chain> by_id_;
  std::vector<std::size_t> next_same_id_;
  std::size_t first_open_ = 0;
  std::vector<std::size_t> last_open_;  // calls in order; closed ones dropped from the top as met
};

// A non-object entry still yields a placeholder call, keeping the result in step with
// count_openai_tool_calls, which counts every array element.
CollectedToolCall openai_call(const bj::value& element) {
  CollectedToolCall call;
  call.name = kUnknownTool;
  call.arguments = kNoArguments;
  const bj::object* entry = element.if_object();
  if (entry == nullptr) return call;
  if (auto id = string_at(*entry, "id")) call.id = std::string(*id);
  const bj::value* function = entry->if_contains("function");
  if (function == nullptr || !function->is_object()) return call;
  if (auto name = string_at(function->get_object(), "name")) call.name = *name;
  if (auto arguments = string_at(function->get_object(), "arguments")) call.arguments = *arguments;
  return call;
}

// The `type` of a content block that is an object; empty otherwise.
std::string_view block_type(const bj::value& entry) {
  const bj::object* block = entry.if_object();
  // A missing or non-string type gives an empty view, which matches neither block type.
  return block == nullptr ? std::string_view() : string_at(*block, "type").value_or("");
}

// The `tool_calls` array of a message, if it has one.
const bj::array* tool_calls_of(const bj::object& message) {
  const bj::value* tool_calls = message.if_contains("tool_calls");
  return tool_calls == nullptr ? nullptr : tool_calls->if_array();
}

// The `content` array of a message, if it is one.
const bj::array* content_of(const bj::value& item) {
  const bj::object* message = item.if_object();
  const bj::value* content = message == nullptr ? nullptr : message->if_contains("content");
  return content == nullptr ? nullptr : content->if_array();
}

}  // namespace

std::size_t count_openai_tool_calls(const bj::value& body) {
  const bj::array* messages = messages_of(body);
  if (messages == nullptr) return 0;
  std::size_t count = 0;
  for (const bj::value& item : *messages) {
    const bj::object* message = item.if_object();
    const bj::array* tool_calls = message == nullptr ? nullptr : tool_calls_of(*message);
    if (tool_calls != nullptr) count += tool_calls->size();
  }
  return count;
}

std::size_t count_anthropic_tool_calls(const bj::value& body) {
  const bj::array* messages = messages_of(body);
  if (messages == nullptr) return 0;
  std::size_t count = 0;
  for (const bj::value& item : *messages) {
    const bj::array* content = content_of(item);
    if (content == nullptr) continue;
    // Non-object blocks give an empty type and are not counted, just as the collector skips them.
    for (const bj::value& entry : *content) count += block_type(entry) == "tool_use" ? 1 : 0;
  }
  return count;
}

// Example: a body of 1,048,576 bytes allows 4096 + 8192 = 12,288 calls.
std::size_t call_allowance(std::size_t body_bytes) { return kCallAllowance + body_bytes / kBodyBytesPerCall; }

std::vector<CollectedToolCall> collect_openai_tool_calls(const bj::value& body) {
  std::vector<CollectedToolCall> calls;
  const bj::array* messages = messages_of(body);
  if (messages == nullptr) return calls;
  OpenCalls open(calls);
  for (const bj::value& item : *messages) {
    const bj::object* message = item.if_object();
    if (message == nullptr) continue;
    if (const bj::array* tool_calls = tool_calls_of(*message)) {
      for (const bj::value& element : *tool_calls) {
        const bj::object* entry = element.if_object();
        open.add(openai_call(element), entry == nullptr ? std::nullopt : string_at(*entry, "id"));
      }
    }
    // A message's own calls are added before its output is attached, so that output may pair with
    // them.
    if (string_at(*message, "role") != std::optional<std::string_view>("tool")) continue;
    // Missing or non-string content becomes an empty output borrowed from a literal that lives for
    // the whole program.
    auto output = ToolOutput::borrowed(string_at(*message, "content").value_or(""));
    open.attach(string_at(*message, "tool_call_id"), std::move(output), is_true(*message, "is_error"),
                Fallback::kFirstOpen);
  }
  return calls;
}

std::vector<CollectedToolCall> collect_anthropic_tool_calls(const bj::value& body) {
  std::vector<CollectedToolCall> calls;
  const bj::array* messages = messages_of(body);
  if (messages == nullptr) return calls;
  OpenCalls open(calls);
  for (const bj::value& item : *messages) {
    const bj::array* content = content_of(item);
    if (content == nullptr) continue;
    for (const bj::value& entry : *content) {
      const bj::object* block = entry.if_object();
      if (block == nullptr) continue;
      std::string_view type = block_type(entry);
      if (type == "tool_use") {
        CollectedToolCall call;
        call.name = string_at(*block, "name").value_or(kUnknownTool);
        const bj::value* input = block->if_contains("input");
        // An input of any type is serialized; only an absent one gets the placeholder.
        call.arguments = input == nullptr ? std::string(kNoArguments) : json::to_compact(*input);
        auto id = string_at(*block, "id");
        if (id) call.id = std::string(*id);
        open.add(std::move(call), id);
      } else if (type == "tool_result") {
        // Absent content stays empty; a string is borrowed from the body, and anything else is
        // serialized into owned text.
        auto output = ToolOutput::borrowed("");
        if (const bj::value* result = block->if_contains("content")) {
          output = result->is_string() ? ToolOutput::borrowed(result->get_string())
                                       : ToolOutput::owned(json::to_compact(*result));
        }
        // An unmatched result goes to the most recent call still without an output.
        open.attach(string_at(*block, "tool_use_id"), std::move(output), is_true(*block, "is_error"),
                    Fallback::kLastOpen);
      }
    }
  }
  return calls;
}

}  // namespace tolvark::proxy
