#include "chat/event_stream_replay.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/writer.h"
#include "http/shutdown_cut.h"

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

// Bytes of `value` written as compact JSON.
std::size_t written_size(const bj::value& value) { return json::to_compact(value).size(); }

// Upper bounds of the framing that the events add to the reply's own bytes:
// names, keys and punctuation, the positions they number pieces with (up to
// kIndexBytes each), and the values they fill in where the reply has none.
constexpr std::size_t kIndexBytes = 20;
// An OpenAI choice's opening entry and its closing one, and what they fill
// in: the role, a missing finish reason's null, and the key of log
// probabilities.
constexpr std::size_t kOpeningFraming = 43;
constexpr std::size_t kClosingFraming = 39;
constexpr std::size_t kRoleFraming = 19;
constexpr std::size_t kNullFraming = 4;
constexpr std::size_t kLogprobsFraming = 12;
// A chunk of tool calls of one choice, without its envelope, and the
// position and punctuation of each call.
constexpr std::size_t kToolCallsChunkFraming = 96;
constexpr std::size_t kToolCallFraming = 32;
// "data: " and the blank line of an OpenAI chunk.
constexpr std::size_t kDataFraming = 8;

// Whether framing of `fixed` bytes, and a repeated envelope of
// `per_packed_chunk` bytes for each kPackedEventBytes of stream, would add
// more than `reply` written plus kFramingAllowance. The reply is written only
// when the framing alone could pass the allowance.
bool framing_passes(std::size_t fixed, std::size_t per_packed_chunk, const bj::value& reply) {
  auto framing = [&](std::size_t reply_bytes) {
    return fixed + per_packed_chunk * ((reply_bytes + fixed) / kPackedEventBytes + 1);
  };
  // The envelopes are a small share of the stream (kRepeatedEnvelopeBytes
  // against kPackedEventBytes), which a reply of any size covers.
  if (framing(0) <= kFramingAllowance) return false;
  const std::size_t reply_bytes = written_size(reply);
  return framing(reply_bytes) > reply_bytes + kFramingAllowance;
}

// --- OpenAI chat completion chunks ---

bj::value chunk_choice(const bj::value& index, bj::object delta, const bj::value& finish_reason) {
  bj::object choice;
  choice["index"] = index;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finish_reason;
  return choice;
}

const bj::object& object_or_empty(const bj::value* value) {
  static const bj::object kEmpty;
  return value != nullptr && value->is_object() ? value->get_object() : kEmpty;
}

class OpenAiReplay final : public ReplayEvents {
 public:
  explicit OpenAiReplay(bj::value reply) : reply_(std::move(reply)) {
    const bj::object* object = reply_.if_object();
    const bj::value* choices = object != nullptr ? object->if_contains("choices") : nullptr;
    if (choices == nullptr || !choices->is_array()) {
      phase_ = Phase::kWhole;
      return;
    }
    object_ = object;
    choices_ = &choices->get_array();
    split_envelope();
    const bj::value* usage = object->if_contains("usage");
    usage_ = usage != nullptr && !usage->is_null() ? usage : nullptr;
    closing_chunk_ = usage_ != nullptr || choices_->empty();
    annotation_ = annotation_of(*object);
    const std::size_t envelope = written_size(envelope_) + kDataFraming;
    if (framing_passes(framing_bytes(envelope), envelope, reply_)) phase_ = Phase::kWhole;
  }

  std::optional<std::string> next() override {
    while (true) {
      switch (phase_) {
        case Phase::kWhole: {
          std::string out;
          append_data(out, reply_);
          out += kDone;
          phase_ = Phase::kOver;
          return out;
        }
        case Phase::kOpenings:
          if (choice_ < choices_->size()) return openings();
          phase_ = Phase::kToolCalls;
          choice_ = 0;
          continue;
        case Phase::kToolCalls:
          if (const bj::array* calls = next_tool_calls()) return tool_calls(*calls);
          phase_ = Phase::kClosings;
          choice_ = 0;
          continue;
        case Phase::kClosings:
          if (choice_ < choices_->size()) return closings();
          phase_ = closing_chunk_ ? Phase::kUsage : Phase::kOver;
          continue;
        case Phase::kUsage: {
          bj::object chunk = start_chunk();
          chunk["choices"] = bj::array{};
          if (usage_ != nullptr) chunk["usage"] = *usage_;
          if (annotation_ != nullptr) chunk[kAnnotationKey] = *annotation_;
          phase_ = Phase::kOver;
          return written(chunk) + std::string(kDone);
        }
        case Phase::kOver:
          return std::nullopt;
      }
    }
  }

 private:
  enum class Phase { kWhole, kOpenings, kToolCalls, kClosings, kUsage, kOver };

  // Sorts the top-level fields into those repeated in every chunk and those
  // written once, smallest first, so that the usual short ones (id, model,
  // created) are kept in every chunk beside a long one.
  void split_envelope() {
    std::vector<std::pair<std::size_t, const bj::key_value_pair*>> fields;
    for (const auto& member : *object_) {
      std::string_view key = member.key();
      if (key == "choices" || key == "usage" || key == "object" || key == kAnnotationKey) continue;
      fields.emplace_back(member.key().size() + 4 + written_size(member.value()), &member);
    }
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->key() < b.second->key();
    });
    std::size_t repeated = 0;
    for (const auto& [size, member] : fields) {
      bool fits = repeated + size <= kRepeatedEnvelopeBytes;
      if (fits) repeated += size;
      (fits ? envelope_ : first_only_).emplace(member->key(), member->value());
    }
    envelope_["object"] = "chat.completion.chunk";
  }

  // The framing of the chunks but for the envelopes of the packed ones:
  // each choice's opening and closing, and the chunks of its tool calls
  // with an `envelope` each.
  std::size_t framing_bytes(std::size_t envelope) const {
    std::size_t bytes = 3 * envelope;
    for (std::size_t position = 0; position < choices_->size(); ++position) {
      const bj::object& choice = choice_at(position);
      const bj::object& message = message_of(position);
      const bj::value* given = choice.if_contains("index");
      // The index is written twice, or three times with tool calls.
      const std::size_t index = given != nullptr ? written_size(*given) : kIndexBytes;
      bytes += kOpeningFraming + kClosingFraming + 2 * index;
      if (!message.contains("role")) bytes += kRoleFraming;
      if (!choice.contains("finish_reason")) bytes += kNullFraming;
      if (const bj::value* logprobs = choice.if_contains("logprobs"); logprobs && !logprobs->is_null()) {
        bytes += kLogprobsFraming;
      }
      const bj::value* calls = message.if_contains("tool_calls");
      if (calls != nullptr && calls->is_array() && !calls->get_array().empty()) {
        bytes += envelope + kToolCallsChunkFraming + index + calls->get_array().size() * kToolCallFraming;
      }
    }
    return bytes;
  }

  // The envelope of the next chunk: the repeated fields, and in the first
  // chunk the others too.
  bj::object start_chunk() {
    bj::object chunk = envelope_;
    if (first_) {
      for (const auto& member : first_only_) chunk.emplace(member.key(), member.value());
      first_ = false;
    }
    return chunk;
  }

  static std::string written(const bj::object& chunk) {
    std::string out;
    append_data(out, chunk);
    return out;
  }

  const bj::object& choice_at(std::size_t position) const { return object_or_empty(&(*choices_)[position]); }

  bj::value index_of(std::size_t position) const {
    const bj::value* given = choice_at(position).if_contains("index");
    return given != nullptr ? *given : bj::value(position);
  }

  const bj::object& message_of(std::size_t position) const {
    return object_or_empty(choice_at(position).if_contains("message"));
  }

  // Chunks of `entries` made by `entry_at` for positions from `position`
  // on, until they reach kPackedEventBytes or `end`.
  template <class EntryAt>
  bj::array pack(std::size_t& position, std::size_t end, EntryAt entry_at) const {
    bj::array entries;
    std::size_t bytes = 0;
    while (position < end && bytes < kPackedEventBytes) {
      bj::value entry = entry_at(position++);
      bytes += written_size(entry) + 1;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::string openings() {
    bj::array entries = pack(choice_, choices_->size(), [this](std::size_t position) {
      bj::object first = without(message_of(position), {"tool_calls"});
      if (!first.contains("role")) first["role"] = "assistant";
      bj::value opening = chunk_choice(index_of(position), std::move(first), nullptr);
      if (const bj::value* logprobs = choice_at(position).if_contains("logprobs"); logprobs && !logprobs->is_null()) {
        opening.get_object()["logprobs"] = *logprobs;
      }
      return opening;
    });
    bj::object chunk = start_chunk();
    chunk["choices"] = std::move(entries);
    return written(chunk);
  }

  // The tool calls of the current choice not sent yet, moving on to the
  // next choice that has some; nullptr when none are left.
  const bj::array* next_tool_calls() {
    for (; choice_ < choices_->size(); ++choice_, call_ = 0) {
      const bj::value* calls = message_of(choice_).if_contains("tool_calls");
      if (calls != nullptr && calls->is_array() && call_ < calls->get_array().size()) return &calls->get_array();
    }
    return nullptr;
  }

  std::string tool_calls(const bj::array& calls) {
    bj::array entries = pack(call_, calls.size(), [&calls](std::size_t position) {
      bj::object entry = object_or_empty(&calls[position]);
      if (!entry.contains("index")) entry["index"] = position;
      return bj::value(std::move(entry));
    });
    bj::object delta;
    delta["tool_calls"] = std::move(entries);
    bj::object chunk = start_chunk();
    chunk["choices"] = bj::array{chunk_choice(index_of(choice_), std::move(delta), nullptr)};
    return written(chunk);
  }

  std::string closings() {
    bj::array entries = pack(choice_, choices_->size(), [this](std::size_t position) {
      const bj::value* finish = choice_at(position).if_contains("finish_reason");
      return chunk_choice(index_of(position), bj::object{}, finish != nullptr ? *finish : bj::value(nullptr));
    });
    bj::object chunk = start_chunk();
    chunk["choices"] = std::move(entries);
    const bool last = choice_ == choices_->size() && !closing_chunk_;
    if (!last) return written(chunk);
    if (annotation_ != nullptr) chunk[kAnnotationKey] = *annotation_;
    return written(chunk) + std::string(kDone);
  }

  bj::value reply_;
  Phase phase_ = Phase::kOpenings;
  const bj::object* object_ = nullptr;
  const bj::array* choices_ = nullptr;
  const bj::value* usage_ = nullptr;
  const bj::value* annotation_ = nullptr;
  bool closing_chunk_ = false;  // a chunk without choices ends the stream
  bj::object envelope_;         // repeated in every chunk
  bj::object first_only_;       // written in the first chunk only
  bool first_ = true;
  std::size_t choice_ = 0;  // the choice the current phase has reached
  std::size_t call_ = 0;    // the next tool call of that choice
};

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

// A content block as the stream tells it: the block that its
// `content_block_start` carries, with the fields that the deltas give
// emptied, and the sources of its deltas in the order they are sent (whole
// fields first, then one per citation). Points into the block, which must
// outlive it.
class StreamedBlock {
 public:
  explicit StreamedBlock(const bj::value& block_value) {
    const bj::object& block = object_or_empty(&block_value);
    const bj::value* type_value = block.if_contains("type");
    std::string_view type = type_value != nullptr && type_value->is_string()
                                ? std::string_view(type_value->get_string())
                                : std::string_view();
    if (type == "text") {
      const bj::value* citations = block.if_contains("citations");
      citations_ = citations != nullptr && citations->is_array() ? &citations->get_array() : nullptr;
      start_ = citations_ != nullptr ? without(block, {"text", "citations"}) : without(block, {"text"});
      start_["text"] = "";
      if (citations_ != nullptr) start_["citations"] = bj::array{};
      add_field("text_delta", "text", block.if_contains("text"));
    } else if (type == "tool_use" || type == "server_tool_use") {
      start_ = without(block, {"input"});
      start_["input"] = bj::object{};
      // The whole input as JSON text; "{}" when it has none.
      fields_[field_count_++] = {"input_json_delta", "partial_json", block.if_contains("input"), true};
    } else if (type == "thinking") {
      start_ = without(block, {"thinking", "signature"});
      start_["thinking"] = "";
      start_["signature"] = "";
      add_field("thinking_delta", "thinking", block.if_contains("thinking"));
      add_field("signature_delta", "signature", block.if_contains("signature"));
    } else {
      start_ = block;
    }
  }

  // Upper bounds of the framing of a block's start and stop events, and of
  // one delta event (see kIndexBytes).
  static constexpr std::size_t kBlockFraming = 256;
  static constexpr std::size_t kDeltaFraming = 160;

  // The framing of the block's events (see the header): its start and
  // stop, each delta, and its input written again as a string, where its
  // quotes and backslashes are escaped once more.
  std::size_t framing_bytes() const {
    std::size_t bytes = kBlockFraming + delta_count() * kDeltaFraming;
    for (std::size_t i = 0; i < field_count_; ++i) {
      if (fields_[i].as_json_text && fields_[i].value != nullptr) bytes += written_size(*fields_[i].value);
    }
    return bytes;
  }

  // The block of `content_block_start`; empty once taken.
  bj::object take_start() { return std::move(start_); }

  std::size_t delta_count() const { return field_count_ + (citations_ != nullptr ? citations_->size() : 0); }

  // The delta at `position` < delta_count().
  bj::object delta_at(std::size_t position) const {
    if (position >= field_count_)
      return delta_of("citations_delta", "citation", (*citations_)[position - field_count_]);
    const Field& field = fields_[position];
    if (!field.as_json_text) return delta_of(field.delta_type, field.key, *field.value);
    return delta_of(field.delta_type, field.key,
                    bj::value(field.value != nullptr ? json::to_compact(*field.value) : std::string("{}")));
  }

 private:
  struct Field {
    std::string_view delta_type;
    std::string_view key;
    const bj::value* value;
    bool as_json_text;  // the value written as JSON text, as a string
  };

  static bj::object delta_of(std::string_view type, std::string_view key, const bj::value& value) {
    bj::object delta;
    delta["type"] = type;
    delta[key] = value;
    return delta;
  }

  // A delta of the field `value`, when the block has it.
  void add_field(std::string_view delta_type, std::string_view key, const bj::value* value) {
    if (value != nullptr) fields_[field_count_++] = {delta_type, key, value, false};
  }

  bj::object start_;
  std::array<Field, 2> fields_{};
  std::size_t field_count_ = 0;
  const bj::array* citations_ = nullptr;
};

class AnthropicReplay final : public ReplayEvents {
 public:
  explicit AnthropicReplay(bj::value reply) : reply_(std::move(reply)) {
    const bj::object* object = reply_.if_object();
    const bj::value* content = object != nullptr ? object->if_contains("content") : nullptr;
    if (content == nullptr || !content->is_array()) {
      phase_ = Phase::kWhole;
      return;
    }
    object_ = object;
    content_ = &content->get_array();
    whole_content_ = framing_passes(framing_bytes(), 0, reply_);
  }

  // Whole events until they reach kPackedEventBytes.
  std::optional<std::string> next() override {
    std::string out;
    while (out.size() < kPackedEventBytes && append_event(out)) {
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  enum class Phase { kWhole, kStart, kBlocks, kStop, kOver };

  // Appends the next event to `out`; false once the stream is over.
  bool append_event(std::string& out) {
    switch (phase_) {
      case Phase::kWhole:
        append_data(out, reply_);
        phase_ = Phase::kOver;
        return true;
      case Phase::kStart: {
        bj::object message = without(*object_, {kAnnotationKey, "content"});
        message["content"] = bj::array{};
        if (whole_content_) {
          // The content goes in the start; no block is left to tell.
          message["content"] = std::move(reply_.get_object()["content"]);
          static const bj::array kNoBlocks;
          content_ = &kNoBlocks;
        }
        message["stop_reason"] = nullptr;
        message["stop_sequence"] = nullptr;
        bj::value start = event_of("message_start");
        start.get_object()["message"] = std::move(message);
        append_named(out, "message_start", start);
        phase_ = Phase::kBlocks;
        return true;
      }
      case Phase::kBlocks:
        if (block_ < content_->size()) {
          append_block_event(out);
        } else {
          append_message_delta(out);
          phase_ = Phase::kStop;
        }
        return true;
      case Phase::kStop: {
        bj::value stop = event_of("message_stop");
        if (const bj::value* annotation = annotation_of(*object_)) stop.get_object()[kAnnotationKey] = *annotation;
        append_named(out, "message_stop", stop);
        phase_ = Phase::kOver;
        return true;
      }
      case Phase::kOver:
        break;
    }
    return false;
  }

  // The current block's next event: its start, one of its deltas, or its
  // stop, after which the next block is current.
  void append_block_event(std::string& out) {
    if (!streamed_) {
      streamed_.emplace((*content_)[block_]);
      delta_ = 0;
      bj::value opening = block_event("content_block_start", block_);
      opening.get_object()["content_block"] = streamed_->take_start();
      append_named(out, "content_block_start", opening);
    } else if (delta_ < streamed_->delta_count()) {
      bj::value event = block_event("content_block_delta", block_);
      event.get_object()["delta"] = streamed_->delta_at(delta_++);
      append_named(out, "content_block_delta", event);
    } else {
      append_named(out, "content_block_stop", block_event("content_block_stop", block_));
      streamed_.reset();
      ++block_;
    }
  }

  // Upper bound of the framing of the message's start, delta and stop
  // events.
  static constexpr std::size_t kMessageFraming = 512;

  // The framing of all the events (see the header); the usage is written
  // twice, in the start and in the delta.
  std::size_t framing_bytes() const {
    std::size_t bytes = kMessageFraming;
    if (const bj::value* usage = object_->if_contains("usage")) bytes += written_size(*usage);
    for (const bj::value& block : *content_) bytes += StreamedBlock(block).framing_bytes();
    return bytes;
  }

  void append_message_delta(std::string& out) const {
    bj::object delta;
    for (std::string_view key : {"stop_reason", "stop_sequence"}) {
      const bj::value* value = object_->if_contains(key);
      delta[key] = value != nullptr ? *value : bj::value(nullptr);
    }
    bj::value closing = event_of("message_delta");
    closing.get_object()["delta"] = std::move(delta);
    if (const bj::value* usage = object_->if_contains("usage")) closing.get_object()["usage"] = *usage;
    append_named(out, "message_delta", closing);
  }

  bj::value reply_;
  Phase phase_ = Phase::kStart;
  const bj::object* object_ = nullptr;
  const bj::array* content_ = nullptr;
  std::size_t block_ = 0;                  // the current block
  std::optional<StreamedBlock> streamed_;  // the current block once started
  std::size_t delta_ = 0;                  // its next delta
  bool whole_content_ = false;             // the start carries the content; no block events
};

}  // namespace

std::unique_ptr<ReplayEvents> openai_replay(bj::value reply) { return std::make_unique<OpenAiReplay>(std::move(reply)); }

std::unique_ptr<ReplayEvents> anthropic_replay(bj::value reply) {
  return std::make_unique<AnthropicReplay>(std::move(reply));
}

std::string whole_replay(ReplayEvents& events) {
  std::string out;
  while (auto text = events.next()) out += *text;
  return out;
}

std::string openai_event_stream(const bj::value& reply) { return whole_replay(*openai_replay(reply)); }

std::string anthropic_event_stream(const bj::value& reply) { return whole_replay(*anthropic_replay(reply)); }

std::string openai_error_event(std::string_view message) {
  std::string out;
  append_data(out, bj::object{{"error", {{"message", message}, {"type", "server_error"}}}});
  return out;
}

std::string anthropic_error_event(std::string_view message) {
  std::string out;
  append_named(out, "error", bj::object{{"type", "error"}, {"error", {{"message", message}, {"type", "api_error"}}}});
  return out;
}

ReplayEventSource::ReplayEventSource(std::unique_ptr<ReplayEvents> events, std::string cut_event)
    : events_(std::move(events)), cut_event_(std::move(cut_event)) {}

boost::asio::awaitable<http::StreamStep> ReplayEventSource::next(std::chrono::steady_clock::time_point) {
  if (!events_) co_return http::StreamStep{http::StreamStep::Kind::kEnd, {}};
  if (http::shutdown_cut_made()) {
    events_.reset();
    co_return http::StreamStep{http::StreamStep::Kind::kText, std::move(cut_event_)};
  }
  std::optional<std::string> text = events_->next();
  if (!text) co_return http::StreamStep{http::StreamStep::Kind::kEnd, {}};
  co_return http::StreamStep{http::StreamStep::Kind::kText, std::move(*text)};
}

}  // namespace tolvark::proxy
