/*
 * Tests how a whole JSON chat reply is replayed as a server-sent event stream, in the OpenAI chunk
 * shape or the Anthropic message-event shape, and tests the error event that ends a stream cut
 * short. Exact-text tests pin down the order of events and the layout of their fields. The rest
 * build hostile replies with builders such as reply_with and message_with and run them through the
 * replay objects, step by step or whole. They then parse the stream back with data_of and
 * chunks_of to check its size bound and that every part and every closing arrived.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "chat/event_stream_replay.h"
#include "http_client.h"

namespace tolvark::proxy {
namespace {

// A parse failure is recorded against the test and yields a null value, so the caller goes on and
// fails on its own checks.
boost::json::value parse(const std::string& text) {
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : boost::json::value();
}

TEST(OpenAiEventStream, ChunksCarryRoleContentToolCallsTogetherFinishReasonAndUsage) {
  // The reply has two tool calls, content with a newline, usage and the proxy's _tolvark
  // annotation; logprobs is in the reply but in none of the expected chunks.
  auto reply = parse(R"({"id":"c1","object":"chat.completion","created":7,"model":"m","system_fingerprint":"fp",
    "choices":[{"index":0,"logprobs":null,"finish_reason":"tool_calls","message":{"role":"assistant",
      "content":"Looking.\nNow","refusal":null,"tool_calls":[
        {"id":"t1","type":"function","function":{"name":"read","arguments":"{\"p\":\"a\"}"}},
        {"id":"t2","type":"function","function":{"name":"grep","arguments":"{}"}}]}}],
    "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7},
    "_tolvark":{"total_calls_blocked":0,"total_compression_savings":3,"total_loop_savings":0}})");
  // Every chunk shares this opening and the envelope in tail, where object becomes
  // chat.completion.chunk and the keys come sorted.
  const std::string head = R"({"choices":[{"delta":)";
  const std::string tail =
      R"(,"created":7,"id":"c1","model":"m","object":"chat.completion.chunk","system_fingerprint":"fp"})";
  // Expected order: one chunk with role, content and refusal; one with both tool calls numbered by
  // their position; an empty delta with the finish reason; a chunk with no choices carrying usage
  // and _tolvark; then [DONE].
  EXPECT_EQ(openai_event_stream(reply),
            "data: " + head + R"({"content":"Looking.\nNow","refusal":null,"role":"assistant"},)" +
                R"("finish_reason":null,"index":0}])" + tail + "\n\n" + "data: " + head +
                R"({"tool_calls":[{"function":{"arguments":"{\"p\":\"a\"}","name":"read"},"id":"t1","index":0,)"
                R"("type":"function"},)"
                R"({"function":{"arguments":"{}","name":"grep"},"id":"t2","index":1,)"
                R"("type":"function"}]},"finish_reason":null,"index":0}])" +
                tail + "\n\n" + "data: " + head + R"({},"finish_reason":"tool_calls","index":0}])" + tail + "\n\n" +
                R"(data: {"_tolvark":{"total_calls_blocked":0,"total_compression_savings":3,"total_loop_savings":0},)"
                R"("choices":[],"created":7,"id":"c1","model":"m","object":"chat.completion.chunk",)"
                R"("system_fingerprint":"fp","usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})"
                "\n\n"
                "data: [DONE]\n\n");
}

TEST(OpenAiEventStream, WithoutUsageTheAnnotationRidesOnTheLastChoiceChunk) {
  // The first choice has no role and the second has no finish reason: both deltas get role
  // assistant, and the missing finish reason becomes null. With no usage there is no trailing
  // chunk, so _tolvark rides on the chunk of closings.
  auto reply = parse(R"({"id":"c","choices":[{"message":{"content":"a"},"finish_reason":"stop"},
                                             {"index":1,"message":{"role":"assistant","content":"b"}}],
                         "_tolvark":{"total_calls_blocked":1}})");
  // Small choices share their chunks: the openings one, the closings the next.
  EXPECT_EQ(openai_event_stream(reply),
            R"(data: {"choices":[{"delta":{"content":"a","role":"assistant"},"finish_reason":null,"index":0},)"
            R"({"delta":{"content":"b","role":"assistant"},"finish_reason":null,"index":1}],)"
            R"("id":"c","object":"chat.completion.chunk"})"
            "\n\n"
            R"(data: {"_tolvark":{"total_calls_blocked":1},"choices":[{"delta":{},"finish_reason":"stop","index":0},)"
            R"({"delta":{},"finish_reason":null,"index":1}],"id":"c","object":"chat.completion.chunk"})"
            "\n\n"
            "data: [DONE]\n\n");
}

TEST(OpenAiEventStream, RepliesOfOtherShapesAreOneEvent) {
  // Keys are sorted and the newline inside the string is escaped, so the whole value stays on one
  // data line before [DONE].
  EXPECT_EQ(openai_event_stream(parse(R"([1,{"b":2,"a":"x\ny"}])")),
            "data: [1,{\"a\":\"x\\ny\",\"b\":2}]\n\ndata: [DONE]\n\n");
  EXPECT_EQ(openai_event_stream(parse(R"({"error":"x"})")), "data: {\"error\":\"x\"}\n\ndata: [DONE]\n\n");
}

TEST(AnthropicEventStream, EveryBlockKindBecomesItsStartDeltasAndStop) {
  // Each block kind gives its own events. Thinking starts empty, then gets a thinking_delta and a
  // signature_delta. Text starts empty, then gets a text_delta. tool_use starts with an empty
  // input, then gets the compact input, keys sorted, as partial_json. redacted_thinking starts
  // with its data and has no delta.
  auto reply = parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude",
    "content":[
      {"type":"thinking","thinking":"hmm","signature":"sig"},
      {"type":"text","text":"Let me read.\n"},
      {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a","n":1}},
      {"type":"redacted_thinking","data":"opaque"}],
    "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":4},
    "_tolvark":{"total_calls_blocked":0}})");
  // message_start carries the envelope with its content emptied and stop_reason null; stop_reason,
  // stop_sequence and usage come in message_delta, and _tolvark in message_stop. Unlike the OpenAI
  // stream, no [DONE] follows.
  std::string expected =
      "event: message_start\n"
      R"(data: {"message":{"content":[],"id":"msg_1","model":"claude","role":"assistant","stop_reason":null,)"
      R"("stop_sequence":null,"type":"message","usage":{"input_tokens":9,"output_tokens":4}},"type":"message_start"})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"delta":{"thinking":"hmm","type":"thinking_delta"},"index":0,"type":"content_block_delta"})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"delta":{"signature":"sig","type":"signature_delta"},"index":0,"type":"content_block_delta"})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"index":0,"type":"content_block_stop"})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"delta":{"text":"Let me read.\n","type":"text_delta"},"index":1,"type":"content_block_delta"})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"index":1,"type":"content_block_stop"})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"content_block":{"id":"toolu_1","input":{},"name":"read","type":"tool_use"},"index":2,)"
      R"("type":"content_block_start"})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"delta":{"partial_json":"{\"n\":1,\"path\":\"a\"}","type":"input_json_delta"},"index":2,)"
      R"("type":"content_block_delta"})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"index":2,"type":"content_block_stop"})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"content_block":{"data":"opaque","type":"redacted_thinking"},"index":3,"type":"content_block_start"})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"index":3,"type":"content_block_stop"})"
      "\n\n"
      "event: message_delta\n"
      R"(data: {"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
      R"("usage":{"input_tokens":9,"output_tokens":4}})"
      "\n\n"
      "event: message_stop\n"
      R"(data: {"_tolvark":{"total_calls_blocked":0},"type":"message_stop"})"
      "\n\n";
  EXPECT_EQ(anthropic_event_stream(reply), expected);
}

// The text of named events, each given as its name and data.
std::string named_events(const std::vector<std::pair<std::string, std::string>>& events) {
  // Matches the framing that anthropic_event_stream uses: an event line, one data line and a blank
  // line.
  std::string text;
  for (const auto& [name, data] : events) text += "event: " + name + "\ndata: " + data + "\n\n";
  return text;
}

TEST(AnthropicEventStream, TheCitationsOfATextBlockComeOneADeltaEachAfterItsText) {
  // The citations are taken out of the block's start, which holds an empty list, and each one
  // comes as its own citations_delta after the text delta, the empty {} included.
  auto reply = parse(R"({"content":[{"type":"text","text":"As cited.","citations":[
      {"type":"char_location","cited_text":"a","start_char_index":0},{}]}],"stop_reason":"end_turn"})");
  const std::string delta = "content_block_delta";
  EXPECT_EQ(
      anthropic_event_stream(reply),
      named_events({
          {"message_start",
           R"({"message":{"content":[],"stop_reason":null,"stop_sequence":null},"type":"message_start"})"},
          {"content_block_start",
           R"({"content_block":{"citations":[],"text":"","type":"text"},"index":0,"type":"content_block_start"})"},
          {delta, R"({"delta":{"text":"As cited.","type":"text_delta"},"index":0,"type":"content_block_delta"})"},
          {delta, R"({"delta":{"citation":{"cited_text":"a","start_char_index":0,"type":"char_location"},)"
                  R"("type":"citations_delta"},"index":0,"type":"content_block_delta"})"},
          {delta, R"({"delta":{"citation":{},"type":"citations_delta"},"index":0,"type":"content_block_delta"})"},
          {"content_block_stop", R"({"index":0,"type":"content_block_stop"})"},
          {"message_delta", R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta"})"},
          {"message_stop", R"({"type":"message_stop"})"},
      }));
}

TEST(AnthropicEventStream, RepliesOfOtherShapesAreOneUnnamedEvent) {
  // An error reply is not a message, so it goes out as its data alone, with no event line and no
  // message_start.
  EXPECT_EQ(anthropic_event_stream(parse(R"({"type":"error","error":{"message":"m"}})")),
            "data: {\"error\":{\"message\":\"m\"},\"type\":\"error\"}\n\n");
}

// --- Size and pace of the stream for hostile replies ---

// An OpenAI-style reply around `choices`, with a `system_fingerprint` of
// `fingerprint_bytes` and the proxy's annotation.
boost::json::value reply_with(boost::json::array choices, std::size_t fingerprint_bytes) {
  // The long system_fingerprint sits in the envelope that each chunk repeats, so these replies
  // check that long envelope fields are not copied into every chunk.
  boost::json::object reply{{"id", "chatcmpl-1"},
                            {"object", "chat.completion"},
                            {"created", 1700000000},
                            {"model", "gpt-4o"},
                            {"system_fingerprint", std::string(fingerprint_bytes, 'f')},
                            {"usage", {{"total_tokens", 3}}},
                            {"_tolvark", {{"total_calls_blocked", 0}}}};
  reply["choices"] = std::move(choices);
  return reply;
}

// One choice holding `count` tool calls whose fields are all empty.
boost::json::value empty_tool_calls(std::size_t count, std::size_t fingerprint_bytes) {
  boost::json::array calls;
  for (std::size_t i = 0; i < count; ++i) {
    // Every call is as small as a call can be, so the chunk framing around each call outweighs the
    // call itself.
    calls.push_back({{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
  }
  boost::json::array choices{
      {{"index", 0}, {"finish_reason", "tool_calls"}, {"message", {{"role", "assistant"}, {"tool_calls", calls}}}}};
  return reply_with(std::move(choices), fingerprint_bytes);
}

// `count` choices, each with `content_bytes` of content.
boost::json::value many_choices(std::size_t count, std::size_t content_bytes, std::size_t fingerprint_bytes) {
  boost::json::array choices;
  for (std::size_t i = 0; i < count; ++i) {
    // Each choice needs an opening and a closing in the stream, so many small choices test how
    // much framing is spent per choice.
    choices.push_back({{"index", i},
                       {"finish_reason", "stop"},
                       {"message", {{"role", "assistant"}, {"content", std::string(content_bytes, 'c')}}}});
  }
  return reply_with(std::move(choices), fingerprint_bytes);
}

// A reply whose envelope has `fields` extra top-level fields of
// `field_bytes` each, and `calls` empty tool calls.
boost::json::value wide_envelope(std::size_t fields, std::size_t field_bytes, std::size_t calls) {
  boost::json::value reply = empty_tool_calls(calls, 16);
  // The extra fields widen the envelope: 200 fields of 1,000 bytes add about 200 KB beside the
  // empty calls.
  for (std::size_t i = 0; i < fields; ++i) {
    reply.get_object()["extra_" + std::to_string(i)] = std::string(field_bytes, 'e');
  }
  return reply;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Counts matches that do not overlap: the search resumes after the end of each match.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The data of every event of a stream, parsed, without [DONE].
std::vector<boost::json::value> data_of(const std::string& stream) {
  std::vector<boost::json::value> data;
  std::size_t at = 0;
  // Each data line runs from "data: " to the next blank line, and at + 6 skips the six-byte
  // prefix. Event lines are passed over, so streams of both dialects parse.
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    std::size_t end = stream.find("\n\n", at);
    std::string text = stream.substr(at + 6, end - at - 6);
    at = end;
    if (text != "[DONE]") data.push_back(parse(text));
  }
  return data;
}

// The chunks of an OpenAI-style stream, parsed, without [DONE].
std::vector<boost::json::object> chunks_of(const std::string& stream) {
  std::vector<boost::json::object> chunks;
  for (auto& chunk : data_of(stream)) {
    // Data that is not an object, such as a replayed reply that is an array, is dropped.
    if (chunk.is_object()) chunks.push_back(std::move(chunk.get_object()));
  }
  return chunks;
}

// An Anthropic-style reply around `content`.
boost::json::value message_with(boost::json::array content) {
  // A fixed Anthropic envelope with stop_reason, usage and _tolvark, so only the content differs
  // between the hostile replies.
  boost::json::value reply = parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude",
      "stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1},"_tolvark":{"total_calls_blocked":0}})");
  reply.get_object()["content"] = std::move(content);
  return reply;
}

// `blocks` text blocks, each with `citations` citations written {}.
boost::json::value empty_citations(std::size_t blocks, std::size_t citations) {
  boost::json::array content;
  for (std::size_t i = 0; i < blocks; ++i) {
    // A text block that is empty except for its citations, each of them {}, so each citation costs
    // a whole delta event for two bytes of input.
    content.push_back(
        {{"type", "text"}, {"text", ""}, {"citations", boost::json::array(citations, boost::json::object{})}});
  }
  return message_with(std::move(content));
}

// `count` blocks of every kind with empty fields, and blocks that are not
// objects at all.
boost::json::value empty_blocks(std::size_t count) {
  // Six kinds in turn, the last two not typed blocks at all: an empty object and the number 7.
  // With 30,000 blocks, each kind appears 5,000 times.
  const std::vector<boost::json::value> kinds = {
      parse(R"({"type":"text","text":""})"),
      parse(R"({"type":"thinking","thinking":"","signature":""})"),
      parse(R"({"type":"tool_use","input":{}})"),
      parse(R"({"type":"redacted_thinking"})"),
      parse("{}"),
      parse("7"),
  };
  boost::json::array content;
  for (std::size_t i = 0; i < count; ++i) content.push_back(kinds[i % kinds.size()]);
  return message_with(std::move(content));
}

// `count` copies of `choice` as the choices of a reply, whose envelope has a
// field of `envelope_bytes`.
boost::json::value repeated_choices(std::size_t count, const std::string& choice, std::size_t envelope_bytes = 0) {
  return reply_with(boost::json::array(count, parse(choice)), envelope_bytes);
}

// `count` copies of `block` as the content of a message.
boost::json::value repeated_blocks(std::size_t count, const std::string& block) {
  return message_with(boost::json::array(count, parse(block)));
}

// `count` empty JSON texts, separated by commas: each is written again with
// two backslashes when the input goes as a string.
std::string empty_texts(std::size_t count) {
  // For a count of 3 this gives three empty strings joined by two commas, 8 bytes; quoted again as
  // partial_json, each 2-byte string becomes 4 bytes.
  std::string texts = R"("")";
  for (std::size_t i = 1; i < count; ++i) texts += R"(,"")";
  return texts;
}

enum class Dialect { kOpenAi, kAnthropic };

// A reply to replay and the counts that a whole stream of it must show; parts and closings are
// checked by the checker for its dialect.
struct HostileReply {
  std::string name;
  Dialect dialect;
  boost::json::value reply;
  std::size_t parts;     // tool calls (OpenAI) or citations (Anthropic) it carries
  std::size_t closings;  // choices (OpenAI) or content blocks (Anthropic) to close
};

// Each reply makes the stream's framing large next to the reply's own size in one way: many tiny
// calls, choices, citations or blocks, a long envelope repeated per chunk, or parts close to their
// framing in size. parts and closings follow from the builders; for example, 20,000 blocks of 5
// citations give 100,000 parts and 20,000 closings.
std::vector<HostileReply> hostile_replies() {
  const auto openai = Dialect::kOpenAi;
  const auto anthropic = Dialect::kAnthropic;
  return {
      {"40 KB fingerprint, 3,000 empty tool calls", openai, empty_tool_calls(3000, 40 * 1024), 3000, 1},
      {"130 KB reply of empty tool calls", openai, empty_tool_calls(1400, 40 * 1024), 1400, 1},
      {"1.3 MB reply of empty tool calls", openai, empty_tool_calls(19000, 40 * 1024), 19000, 1},
      {"5,000 choices, 100 KB in all", openai, many_choices(5000, 4, 0), 0, 5000},
      {"5,000 choices beside a 40 KB fingerprint", openai, many_choices(5000, 0, 40 * 1024), 0, 5000},
      {"200 envelope fields of 1,000 bytes", openai, wide_envelope(200, 1000, 2000), 2000, 1},
      {"one text block of 100,000 citations written {}", anthropic, empty_citations(1, 100000), 100000, 1},
      {"20,000 text blocks of 5 citations written {}", anthropic, empty_citations(20000, 5), 100000, 20000},
      {"30,000 empty blocks of every kind", anthropic, empty_blocks(30000), 0, 30000},
      {"300,000 empty choices", openai, repeated_choices(300000, "{}"), 0, 300000},
      {"300,000 choices that are not objects", openai, repeated_choices(300000, "7"), 0, 300000},
      {"100,000 choices of an index only", openai, repeated_choices(100000, R"({"index":1})"), 0, 100000},
      {"30,000 choices of one empty tool call beside a 1,000-byte envelope field", openai,
       repeated_choices(30000, R"({"message":{"tool_calls":[{}]}})", 1000), 30000, 30000},
      {"1,000 choices indexed by a 1,000-byte text", openai,
       repeated_choices(1000, R"({"index":")" + std::string(1000, 'i') + R"("})"), 0, 1000},
      {"300,000 blocks written {}", anthropic, repeated_blocks(300000, "{}"), 0, 300000},
      {"30,000 text blocks of one citation", anthropic,
       repeated_blocks(30000, R"({"type":"text","text":"","citations":[{}]})"), 30000, 30000},
      // Parts about as long as their framing: streamed or sent whole, the
      // bound holds either way.
      {"20,000 choices of 40 bytes of content", openai,
       repeated_choices(20000, R"({"index":1,"message":{"content":")" + std::string(40, 'c') + R"("}})"), 0, 20000},
      {"20,000 choices of 60 bytes of content", openai,
       repeated_choices(20000, R"({"index":1,"message":{"content":")" + std::string(60, 'c') + R"("}})"), 0, 20000},
      {"20,000 choices of 80 bytes of content", openai,
       repeated_choices(20000, R"({"index":1,"message":{"content":")" + std::string(80, 'c') + R"("}})"), 0, 20000},
      {"3,000 text blocks of 300 bytes", anthropic,
       repeated_blocks(3000, R"({"type":"text","text":")" + std::string(300, 't') + R"("})"), 0, 3000},
      {"3,000 text blocks of 500 bytes", anthropic,
       repeated_blocks(3000, R"({"type":"text","text":")" + std::string(500, 't') + R"("})"), 0, 3000},
      {"tool inputs of quotes and backslashes", anthropic,
       repeated_blocks(1000, R"({"type":"tool_use","input":[)" + std::string(100, '[') + std::string(100, ']') +
                                 R"(,"\\\\","","","",""]})"),
       0, 1000},
  };
}

// Hostile replies with parts longer than a step: their events are not
// bounded by the step size, only their stream by the reply's.
std::vector<HostileReply> long_part_replies() {
  // Tool inputs made of many empty strings double in size when quoted as partial_json, and each
  // input is one delta, so a single event outgrows any step bound; these replies only join the
  // size test.
  return {
      {"50 tool inputs of 1,000 empty texts", Dialect::kAnthropic,
       repeated_blocks(50, R"({"type":"tool_use","input":[)" + empty_texts(1000) + "]}"), 0, 50},
      {"5 tool inputs of 10,000 empty texts", Dialect::kAnthropic,
       repeated_blocks(5, R"({"type":"tool_use","input":[)" + empty_texts(10000) + "]}"), 0, 5},
  };
}

std::unique_ptr<ReplayEvents> replay_of(const HostileReply& hostile) {
  // Chooses the replay by dialect; the replay object yields the stream in steps through next().
  return hostile.dialect == Dialect::kOpenAi ? openai_replay(hostile.reply) : anthropic_replay(hostile.reply);
}

// Every tool call and every choice's closing arrives, and the long
// fingerprint comes once.
void expect_whole_openai_stream(const HostileReply& hostile, const std::string& stream) {
  // A single chunk still shaped as chat.completion means the replay sent the reply whole instead
  // of streaming it; then it must equal the reply exactly, and nothing is counted.
  if (std::vector<boost::json::object> chunks = chunks_of(stream);
      chunks.size() == 1 && chunks.front().at("object") == "chat.completion") {
    // Sent whole.
    EXPECT_EQ(chunks.front(), hostile.reply.get_object());
    return;
  }
  std::size_t calls = 0;
  std::size_t closings = 0;
  for (const auto& chunk : chunks_of(stream)) {
    EXPECT_EQ(chunk.at("id").as_string(), "chatcmpl-1");
    EXPECT_EQ(chunk.at("object").as_string(), "chat.completion.chunk");
    for (const auto& choice : chunk.at("choices").get_array()) {
      const auto& delta = choice.at("delta").get_object();
      // A delta with tool_calls adds their count; an empty delta is a choice's closing, as in the
      // third chunk of the first test.
      if (const auto* tool_calls = delta.if_contains("tool_calls")) calls += tool_calls->get_array().size();
      if (delta.empty()) ++closings;
    }
  }
  EXPECT_EQ(calls, hostile.parts);
  EXPECT_EQ(closings, hostile.closings);
  // The 40 KB fingerprint may appear at most once in the whole stream, not once per chunk.
  EXPECT_LE(count_of(stream, std::string(40 * 1024, 'f')), 1u);
}

// Every citation and every block's stop arrives, in order, between the
// message's start and stop.
void expect_whole_anthropic_stream(const HostileReply& hostile, const std::string& stream) {
  std::vector<boost::json::value> events = data_of(stream);
  // A stream needs at least message_start and message_stop.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().at("type").as_string(), "message_start");
  EXPECT_EQ(events.back().at("type").as_string(), "message_stop");
  // Non-empty content in message_start means the replay sent the content whole; then only
  // message_delta and message_stop may follow, three events in all.
  if (const auto& content = events.front().at("message").at("content").get_array(); !content.empty()) {
    // The content went whole in the start, and no block event follows.
    EXPECT_EQ(content, hostile.reply.at("content"));
    EXPECT_EQ(events.size(), 3u);
    return;
  }
  std::size_t citations = 0;
  std::size_t stops = 0;
  for (const auto& event : events) {
    const auto& type = event.at("type").as_string();
    if (type == "content_block_stop") {
      // Stops must come with indexes 0, 1, 2 and so on, one per block and in order; stops++ moves
      // the expected index on after the comparison.
      EXPECT_EQ(event.at("index").to_number<std::size_t>(), stops++);
    }
    if (type != "content_block_delta") continue;
    const auto& delta = event.at("delta").get_object();
    // Every citation in these replies is {}, so each citations_delta must carry an empty object.
    if (delta.at("type").as_string() == "citations_delta") {
      EXPECT_EQ(delta.at("citation"), boost::json::object{});
      ++citations;
    }
  }
  EXPECT_EQ(citations, hostile.parts);
  EXPECT_EQ(stops, hostile.closings);
}

// --- The error event that ends a stream cut short ---

TEST(ReplayErrorEvent, EachDialectCarriesAnyMessageAsOneEventOfItsOwnShape) {
  // Hides the Dialect enum inside this test: each entry pairs an error-event function with the
  // framing and the error type of its shape.
  struct Dialect {
    std::string name;
    std::string (*event)(std::string_view);
    std::string event_line;  // the line before the data line, if any
    std::string error_type;
  };
  const std::vector<Dialect> dialects = {{"OpenAI", &openai_error_event, "", "server_error"},
                                         {"Anthropic", &anthropic_error_event, "event: error\n", "api_error"}};
  // The messages hold quotes, a backslash, newlines and a tab, an embedded NUL (the length 13
  // keeps that byte and the text after it), non-ASCII text and the empty string; each must come
  // back unchanged after the JSON round trip.
  const std::vector<std::string> messages = {"the proxy is shutting down", "say \"no\" \\ twice",
                                             "line one\nline two\r\n\tend", std::string("nul \0 inside", 13),
                                             "Grüße — 终了 🙂", ""};
  for (const auto& dialect : dialects) {
    for (const auto& message : messages) {
      SCOPED_TRACE(dialect.name + ": " + message);
      std::string event = dialect.event(message);
      ASSERT_TRUE(event.starts_with(dialect.event_line + "data: ")) << event;
      ASSERT_TRUE(event.ends_with("\n\n")) << event;
      // Strips the event line, the six-byte "data: " prefix and the two closing newlines, leaving
      // size minus the event line minus 8 bytes.
      std::string data = event.substr(dialect.event_line.size() + 6, event.size() - dialect.event_line.size() - 8);
      EXPECT_EQ(data.find('\n'), std::string::npos) << "one data line";
      boost::json::value parsed = parse(data);
      const auto& error = parsed.at("error").as_object();
      EXPECT_EQ(error.at("message").as_string(), message);
      EXPECT_EQ(error.at("type").as_string(), dialect.error_type);
      if (dialect.name == "Anthropic") {
        EXPECT_EQ(parsed.at("type").as_string(), "error");
      }
    }
  }
}

TEST(ReplayEventStream, HostileRepliesGiveAtMostTwiceTheirSizeAndTheFramingAllowance) {
  std::vector<HostileReply> replies = hostile_replies();
  for (HostileReply& reply : long_part_replies()) replies.push_back(std::move(reply));
  for (const HostileReply& hostile : replies) {
    SCOPED_TRACE(hostile.name);
    // The bound is measured against the compact JSON of the reply.
    const std::size_t reply_bytes = json::to_compact(hostile.reply).size();
    std::string stream = whole_replay(*replay_of(hostile));
    const std::size_t events = testing::data_line_count(stream);
    // A stream may be twice the reply plus a fixed allowance: a 130 KB reply may give at most 260
    // KB plus kFramingAllowance.
    EXPECT_LE(stream.size(), 2 * reply_bytes + kFramingAllowance)
        << "reply " << reply_bytes << " B, " << events << " events";
    if (hostile.dialect == Dialect::kOpenAi) {
      expect_whole_openai_stream(hostile, stream);
    } else {
      expect_whole_anthropic_stream(hostile, stream);
    }
  }
}

TEST(ReplayEventStream, IsMadeInStepsOfBoundedSize) {
  // Each step after the first (which carries the long fields once) holds
  // events of a bounded size, so a connection that takes one step at a time
  // never holds the whole stream.
  for (const HostileReply& hostile : hostile_replies()) {
    SCOPED_TRACE(hostile.name);
    auto events = replay_of(hostile);
    std::size_t steps = 0;
    std::size_t total = 0;
    std::size_t largest = 0;
    while (auto step = events->next()) {
      // The first step is left out of largest because it carries the long envelope fields once;
      // every later step must fit a packed event plus a repeated envelope and 1 KB of slack.
      if (steps++ > 0) largest = std::max(largest, step->size());
      total += step->size();
    }
    EXPECT_LE(largest, kPackedEventBytes + kRepeatedEnvelopeBytes + 1024);
    // The steps laid end to end must make exactly the whole replay, and next() stays empty once
    // the replay is used up.
    EXPECT_EQ(total, whole_replay(*replay_of(hostile)).size());
    EXPECT_FALSE(events->next().has_value());
  }
}

TEST(OpenAiEventStream, ToolCallsOfOneChoiceComeInOrderWithTheirPositions) {
  // 3,000 calls with long arguments span several packed chunks; a client
  // that appends each call's arguments by index gets them all back.
  boost::json::array calls;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Each call's arguments are its number followed by 40 a's, so the 3,000 calls are too many for
    // one packed chunk.
    calls.push_back({{"id", "t" + std::to_string(i)},
                     {"type", "function"},
                     {"function", {{"name", "read"}, {"arguments", std::to_string(i) + std::string(40, 'a')}}}});
  }
  // One choice at index 0 with an 8-byte fingerprint, so only the calls make the reply long.
  auto reply = reply_with({{{"index", 0}, {"message", {{"tool_calls", calls}}}}}, 8);
  std::vector<std::size_t> seen;
  for (const auto& chunk : chunks_of(openai_event_stream(reply))) {
    for (const auto& choice : chunk.at("choices").get_array()) {
      const auto* tool_calls = choice.at("delta").get_object().if_contains("tool_calls");
      if (tool_calls == nullptr) continue;
      for (const auto& call : tool_calls->get_array()) {
        // The index carried by each call must match its id, and across chunks the indexes must run
        // from 0 to 2999 in order.
        std::size_t index = call.at("index").to_number<std::size_t>();
        EXPECT_EQ(call.at("id").as_string(), "t" + std::to_string(index));
        seen.push_back(index);
      }
    }
  }
  ASSERT_EQ(seen.size(), 3000u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  // More than two occurrences of the tool_calls key show that the calls were split over at least
  // three chunks.
  EXPECT_GT(count_of(openai_event_stream(reply), "\"tool_calls\""), 2u);
}

}  // namespace
}  // namespace tolvark::proxy
