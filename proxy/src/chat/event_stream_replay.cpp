#include "chat/event_stream_replay.h"

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/writer.h"

namespace tolvark::proxy {

namespace bj = boost::json;

namespace {

constexpr std::string_view kDone = "data: [DONE]\n\n";

void append_data(std::string& out, const bj::value& data) {
  out += "data: ";
  json::write_compact(data, out);
  out += "\n\n";
}

void append_named(std::string& out, std::string_view name, const bj::value& data) {
  out += "event: ";
  out += name;
  out += '\n';
  append_data(out, data);
}

// `object` without the keys in `dropped`.
bj::object without(const bj::object& object, std::initializer_list<std::string_view> dropped) {
  bj::object out;
  for (const auto& member : object) {
    bool drop = false;
    for (std::string_view key : dropped) drop = drop || member.key() == key;
    if (!drop) out.emplace(member.key(), member.value());
  }
  return out;
}

const bj::value* annotation_of(const bj::object& reply) { return reply.if_contains(kAnnotationKey); }

// --- OpenAI chat completion chunks ---

bj::value chunk_choice(const bj::value& index, bj::object delta, const bj::value& finish_reason) {
  bj::object choice;
  choice["index"] = index;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finish_reason;
  return choice;
}

void add_choice_chunks(const bj::object& base, const bj::object& choice, std::size_t position,
                       std::vector<bj::object>& chunks) {
  auto chunk_with = [&](bj::value choice_value) {
    bj::object chunk = base;
    chunk["choices"] = bj::array{std::move(choice_value)};
    chunks.push_back(std::move(chunk));
  };
  const bj::value* given_index = choice.if_contains("index");
  bj::value index = given_index != nullptr ? *given_index : bj::value(position);
  const bj::value* message_value = choice.if_contains("message");
  bj::object message =
      message_value != nullptr && message_value->is_object() ? message_value->get_object() : bj::object{};

  bj::object first = without(message, {"tool_calls"});
  if (!first.contains("role")) first["role"] = "assistant";
  bj::value opening = chunk_choice(index, std::move(first), nullptr);
  if (const bj::value* logprobs = choice.if_contains("logprobs"); logprobs && !logprobs->is_null()) {
    opening.get_object()["logprobs"] = *logprobs;
  }
  chunk_with(std::move(opening));

  if (const bj::value* tool_calls = message.if_contains("tool_calls"); tool_calls && tool_calls->is_array()) {
    std::size_t position_in_message = 0;
    for (const bj::value& call : tool_calls->get_array()) {
      bj::object entry = call.is_object() ? call.get_object() : bj::object{};
      if (!entry.contains("index")) entry["index"] = position_in_message;
      ++position_in_message;
      bj::object delta;
      delta["tool_calls"] = bj::array{std::move(entry)};
      chunk_with(chunk_choice(index, std::move(delta), nullptr));
    }
  }

  const bj::value* finish = choice.if_contains("finish_reason");
  chunk_with(chunk_choice(index, bj::object{}, finish != nullptr ? *finish : bj::value(nullptr)));
}

// --- Anthropic message events ---

bj::value event_of(std::string_view type) {
  bj::object event;
  event["type"] = type;
  return event;
}

bj::value block_event(std::string_view type, std::size_t index) {
  bj::value event = event_of(type);
  event.get_object()["index"] = index;
  return event;
}

void append_delta(std::string& out, std::size_t index, bj::object delta) {
  bj::value event = block_event("content_block_delta", index);
  event.get_object()["delta"] = std::move(delta);
  append_named(out, "content_block_delta", event);
}

bj::object delta_of(std::string_view type, std::string_view key, const bj::value& value) {
  bj::object delta;
  delta["type"] = type;
  delta[key] = value;
  return delta;
}

void append_block(std::string& out, const bj::value& block_value, std::size_t index) {
  bj::object start = block_value.is_object() ? block_value.get_object() : bj::object{};
  const bj::object block = start;
  const bj::value* type_value = block.if_contains("type");
  std::string_view type = type_value != nullptr && type_value->is_string() ? std::string_view(type_value->get_string())
                                                                           : std::string_view();
  std::vector<bj::object> deltas;
  if (type == "text") {
    start["text"] = "";
    if (const bj::value* text = block.if_contains("text")) deltas.push_back(delta_of("text_delta", "text", *text));
    if (const bj::value* citations = block.if_contains("citations"); citations && citations->is_array()) {
      start["citations"] = bj::array{};
      for (const bj::value& citation : citations->get_array()) {
        deltas.push_back(delta_of("citations_delta", "citation", citation));
      }
    }
  } else if (type == "tool_use" || type == "server_tool_use") {
    start["input"] = bj::object{};
    const bj::value* input = block.if_contains("input");
    std::string partial = input != nullptr ? json::to_compact(*input) : std::string("{}");
    deltas.push_back(delta_of("input_json_delta", "partial_json", bj::value(partial)));
  } else if (type == "thinking") {
    start["thinking"] = "";
    start["signature"] = "";
    if (const bj::value* thinking = block.if_contains("thinking")) {
      deltas.push_back(delta_of("thinking_delta", "thinking", *thinking));
    }
    if (const bj::value* signature = block.if_contains("signature")) {
      deltas.push_back(delta_of("signature_delta", "signature", *signature));
    }
  }
  bj::value opening = block_event("content_block_start", index);
  opening.get_object()["content_block"] = std::move(start);
  append_named(out, "content_block_start", opening);
  for (auto& delta : deltas) append_delta(out, index, std::move(delta));
  append_named(out, "content_block_stop", block_event("content_block_stop", index));
}

}  // namespace

std::string openai_event_stream(const bj::value& reply) {
  std::string out;
  const bj::object* object = reply.if_object();
  const bj::value* choices = object != nullptr ? object->if_contains("choices") : nullptr;
  if (choices == nullptr || !choices->is_array()) {
    append_data(out, reply);
    out += kDone;
    return out;
  }
  bj::object base = without(*object, {"choices", "usage", "object", kAnnotationKey});
  base["object"] = "chat.completion.chunk";

  std::vector<bj::object> chunks;
  std::size_t position = 0;
  for (const bj::value& choice : choices->get_array()) {
    add_choice_chunks(base, choice.is_object() ? choice.get_object() : bj::object{}, position++, chunks);
  }
  const bj::value* usage = object->if_contains("usage");
  if ((usage != nullptr && !usage->is_null()) || chunks.empty()) {
    bj::object closing = base;
    closing["choices"] = bj::array{};
    if (usage != nullptr) closing["usage"] = *usage;
    chunks.push_back(std::move(closing));
  }
  if (const bj::value* annotation = annotation_of(*object)) chunks.back()[kAnnotationKey] = *annotation;
  for (const auto& chunk : chunks) append_data(out, chunk);
  out += kDone;
  return out;
}

std::string anthropic_event_stream(const bj::value& reply) {
  std::string out;
  const bj::object* object = reply.if_object();
  const bj::value* content = object != nullptr ? object->if_contains("content") : nullptr;
  if (content == nullptr || !content->is_array()) {
    append_data(out, reply);
    return out;
  }
  bj::object message = without(*object, {kAnnotationKey});
  message["content"] = bj::array{};
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  bj::value start = event_of("message_start");
  start.get_object()["message"] = std::move(message);
  append_named(out, "message_start", start);

  std::size_t index = 0;
  for (const bj::value& block : content->get_array()) append_block(out, block, index++);

  bj::object delta;
  for (std::string_view key : {"stop_reason", "stop_sequence"}) {
    const bj::value* value = object->if_contains(key);
    delta[key] = value != nullptr ? *value : bj::value(nullptr);
  }
  bj::value closing = event_of("message_delta");
  closing.get_object()["delta"] = std::move(delta);
  if (const bj::value* usage = object->if_contains("usage")) closing.get_object()["usage"] = *usage;
  append_named(out, "message_delta", closing);

  bj::value stop = event_of("message_stop");
  if (const bj::value* annotation = annotation_of(*object)) stop.get_object()[kAnnotationKey] = *annotation;
  append_named(out, "message_stop", stop);
  return out;
}

}  // namespace tolvark::proxy
