#include <string>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "chat/event_stream_replay.h"

namespace tolvark::proxy {
namespace {

boost::json::value parse(const std::string& text) {
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : boost::json::value();
}

TEST(OpenAiEventStream, ChunksCarryRoleContentToolCallsFinishReasonAndUsage) {
  auto reply = parse(R"({"id":"c1","object":"chat.completion","created":7,"model":"m","system_fingerprint":"fp",
    "choices":[{"index":0,"logprobs":null,"finish_reason":"tool_calls","message":{"role":"assistant",
      "content":"Looking.\nNow","refusal":null,"tool_calls":[
        {"id":"t1","type":"function","function":{"name":"read","arguments":"{\"p\":\"a\"}"}},
        {"id":"t2","type":"function","function":{"name":"grep","arguments":"{}"}}]}}],
    "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7},
    "_tolvark":{"total_calls_blocked":0,"total_compression_savings":3,"total_loop_savings":0}})");
  const std::string head = R"({"choices":[{"delta":)";
  const std::string tail =
      R"(,"created":7,"id":"c1","model":"m","object":"chat.completion.chunk","system_fingerprint":"fp"})";
  EXPECT_EQ(openai_event_stream(reply),
            "data: " + head + R"({"content":"Looking.\nNow","refusal":null,"role":"assistant"},)" +
                R"("finish_reason":null,"index":0}])" + tail + "\n\n" + "data: " + head +
                R"({"tool_calls":[{"function":{"arguments":"{\"p\":\"a\"}","name":"read"},"id":"t1","index":0,)"
                R"("type":"function"}]},"finish_reason":null,"index":0}])" +
                tail + "\n\n" + "data: " + head +
                R"({"tool_calls":[{"function":{"arguments":"{}","name":"grep"},"id":"t2","index":1,)"
                R"("type":"function"}]},"finish_reason":null,"index":0}])" +
                tail + "\n\n" + "data: " + head + R"({},"finish_reason":"tool_calls","index":0}])" + tail + "\n\n" +
                R"(data: {"_tolvark":{"total_calls_blocked":0,"total_compression_savings":3,"total_loop_savings":0},)"
                R"("choices":[],"created":7,"id":"c1","model":"m","object":"chat.completion.chunk",)"
                R"("system_fingerprint":"fp","usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})"
                "\n\n"
                "data: [DONE]\n\n");
}

TEST(OpenAiEventStream, WithoutUsageTheAnnotationRidesOnTheLastChoiceChunk) {
  auto reply = parse(R"({"id":"c","choices":[{"message":{"content":"a"},"finish_reason":"stop"},
                                             {"index":1,"message":{"role":"assistant","content":"b"}}],
                         "_tolvark":{"total_calls_blocked":1}})");
  EXPECT_EQ(
      openai_event_stream(reply),
      R"(data: {"choices":[{"delta":{"content":"a","role":"assistant"},"finish_reason":null,"index":0}],)"
      R"("id":"c","object":"chat.completion.chunk"})"
      "\n\n"
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"c","object":"chat.completion.chunk"})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"content":"b","role":"assistant"},"finish_reason":null,"index":1}],)"
      R"("id":"c","object":"chat.completion.chunk"})"
      "\n\n"
      R"(data: {"_tolvark":{"total_calls_blocked":1},"choices":[{"delta":{},"finish_reason":null,"index":1}],)"
      R"("id":"c","object":"chat.completion.chunk"})"
      "\n\n"
      "data: [DONE]\n\n");
}

TEST(OpenAiEventStream, RepliesOfOtherShapesAreOneEvent) {
  EXPECT_EQ(openai_event_stream(parse(R"([1,{"b":2,"a":"x\ny"}])")),
            "data: [1,{\"a\":\"x\\ny\",\"b\":2}]\n\ndata: [DONE]\n\n");
  EXPECT_EQ(openai_event_stream(parse(R"({"error":"x"})")), "data: {\"error\":\"x\"}\n\ndata: [DONE]\n\n");
}

TEST(AnthropicEventStream, EveryBlockKindBecomesItsStartDeltasAndStop) {
  auto reply = parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude",
    "content":[
      {"type":"thinking","thinking":"hmm","signature":"sig"},
      {"type":"text","text":"Let me read.\n"},
      {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a","n":1}},
      {"type":"redacted_thinking","data":"opaque"}],
    "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":4},
    "_tolvark":{"total_calls_blocked":0}})");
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

TEST(AnthropicEventStream, RepliesOfOtherShapesAreOneUnnamedEvent) {
  EXPECT_EQ(anthropic_event_stream(parse(R"({"type":"error","error":{"message":"m"}})")),
            "data: {\"error\":{\"message\":\"m\"},\"type\":\"error\"}\n\n");
}

}  // namespace
}  // namespace tolvark::proxy
