// The chat routes and the model list of the real program, against a mock
// provider on the loopback interface.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "chat/event_stream_replay.h"
#include "mock_provider.h"
#include "process_memory.h"
#include "running_proxy.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

namespace bj = boost::json;

// These are the two chat routes: the OpenAI dialect and the Anthropic messages dialect.
const char* kChat = "/v1/chat/completions";
const char* kMessages = "/v1/messages";
// Fields that the HTTP client adds by itself.
const std::vector<std::string> kClientFields = {"host", "accept", "content-length"};

// This is the `_tolvark` member the proxy puts into replies when nothing was blocked or saved.
// Replies come out with sorted keys, so it comes first as "_" sorts before lower-case letters.
const std::string kNoSavings =
    R"("_tolvark":{"total_calls_blocked":0,"total_compression_savings":0,"total_loop_savings":0})";

// `cut_after` makes the mock stop after that many body bytes, as in the BodyCutShort case, where 3
// gives "reply cut off after 3 bytes".
MockProvider::Reply answer(int status, const std::string& content_type, const std::string& body,
                           HeaderList headers = {}, std::optional<std::size_t> cut_after = std::nullopt) {
  MockProvider::Reply reply;
  reply.status = status;
  reply.content_type = content_type;
  reply.body = body;
  reply.headers = std::move(headers);
  reply.cut_after = cut_after;
  return reply;
}

MockProvider::Reply ok_reply(const std::string& body) { return answer(200, "application/json", body); }

// One tool call of a conversation, with the output the agent sent back.
struct Turn {
  std::string id;
  std::string tool;
  std::string args;  // OpenAI: the arguments text; Anthropic: the input object
  std::string output;
};

// All calls go into one assistant message, followed by one tool message per call in the same
// order. An empty list gives only the user message.
std::string openai_conversation(const std::vector<Turn>& turns) {
  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", "fix the build"}});
  bj::array calls;
  for (const auto& t : turns) {
    calls.push_back(
        bj::object{{"id", t.id}, {"type", "function"}, {"function", {{"name", t.tool}, {"arguments", t.args}}}});
  }
  if (!calls.empty())
    messages.push_back(bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
  for (const auto& t : turns) {
    messages.push_back(bj::object{{"role", "tool"}, {"tool_call_id", t.id}, {"content", t.output}});
  }
  return json::to_compact(bj::object{{"model", "gpt"}, {"messages", messages}});
}

// One assistant turn per call, each answered by a user turn with its result.
std::string anthropic_conversation(const std::vector<Turn>& turns) {
  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", "fix the build"}});
  for (const auto& t : turns) {
    // `args` must be JSON text here, since it is parsed into the tool_use input object.
    bj::object use{{"type", "tool_use"}, {"id", t.id}, {"name", t.tool}, {"input", json::parse_json(t.args).value()}};
    messages.push_back(bj::object{{"role", "assistant"}, {"content", bj::array{use}}});
    bj::object result{{"type", "tool_result"}, {"tool_use_id", t.id}, {"content", t.output}};
    messages.push_back(bj::object{{"role", "user"}, {"content", bj::array{result}}});
  }
  return json::to_compact(bj::object{{"model", "claude"}, {"max_tokens", 100}, {"messages", messages}});
}

// The ids run from tool-1 to tool-count, so every call is distinct by id but the same in tool and
// arguments.
std::vector<Turn> repeated(const std::string& tool, const std::string& args, const std::string& output, int count) {
  std::vector<Turn> turns;
  for (int i = 1; i <= count; ++i) turns.push_back({tool + "-" + std::to_string(i), tool, args, output});
  return turns;
}

TEST(ChatRoutes, OpenAiRequestGoesOutSortedWithStreamOffAndOnlyItsOwnHeaders) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto reply = proxy.post(
      kChat, R"({"model":"gpt","stream":true,"temperature":0.5,"messages":[{"role":"user","content":"hi"}]})",
      {{"Content-Type", "application/json; charset=utf-8"},
       {"Authorization", "Bearer agent"},
       {"X-Api-Key", "leak"},
       {"Anthropic-Beta", "b"},
       {"Cookie", "c=1"}});
  auto sent = provider.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  // The forwarded body is re-serialized with sorted keys and `stream` forced to false. The proxy
  // streams to the agent on its own.
  EXPECT_EQ(sent.body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt","stream":false,"temperature":0.5})");
  // On this route only Content-Type and Authorization pass on. X-Api-Key, Anthropic-Beta and
  // Cookie are dropped.
  EXPECT_EQ(without_fields(sent.headers, kClientFields),
            (HeaderList{{"content-type", "application/json; charset=utf-8"}, {"authorization", "Bearer agent"}}));

  // The agent asked to stream: it gets the dialect's chunks.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
  EXPECT_EQ(reply.headers["cache-control"], "no-cache");
  // The stream is written as it is made: its length is not known in advance.
  EXPECT_EQ(reply.headers["transfer-encoding"], "chunked");
  const std::string common = R"(,"created":7,"id":"c1","model":"gpt","object":"chat.completion.chunk")";
  // The replayed stream has a content chunk, a stop chunk, and a last chunk with an empty choices
  // list that carries the savings and usage, then [DONE].
  EXPECT_EQ(unchunk(reply.body),
            R"(data: {"choices":[{"delta":{"content":"hello","role":"assistant"},"finish_reason":null,"index":0}])" +
                common + "}\n\n" + R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}])" + common +
                "}\n\n" + "data: {" + kNoSavings + R"(,"choices":[])" + common + R"(,"usage":{"total_tokens":3}})" +
                "\n\ndata: [DONE]\n\n");

  // Without `stream` the reply is the provider's JSON with the savings.
  auto plain = proxy.post(kChat, R"({"model":"gpt","messages":[]})");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers["content-type"], "application/json");
  EXPECT_EQ(plain.body, "{" + kNoSavings +
                            R"(,"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hello",)"
                            R"("role":"assistant"}}],"created":7,"id":"c1","model":"gpt","object":"chat.completion",)"
                            R"("usage":{"total_tokens":3}})");
  // `stream` is set to false even when the agent sent none.
  EXPECT_EQ(provider.last().body, R"({"messages":[],"model":"gpt","stream":false})");
  EXPECT_EQ(without_fields(provider.last().headers, kClientFields), (HeaderList{{"content-type", "application/json"}}));
}

TEST(ChatRoutes, ForceSseSwitchedOffAtRunTimeAnswersAStreamingRequestWithJson) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  const std::string request = R"({"model":"gpt","stream":true,"messages":[]})";
  // By default a streaming request is answered with an event stream, which is the setting the
  // admin call below turns off.
  EXPECT_EQ(proxy.post(kChat, request).headers["content-type"], "text/event-stream");

  auto update = proxy.post("/admin/runtime-env", R"({"force_sse":false})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(update.status, 200) << update.body;
  auto reply = proxy.post(kChat, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  // rfind with position 0 is used as a starts-with check.
  EXPECT_EQ(reply.body.rfind("{" + kNoSavings + ",", 0), 0u) << reply.body;
}

TEST(ChatRoutes, MessagesCarryTheKeyVersionAndBetaToTheMessagesUrl) {
  MockProvider provider(ok_reply(kAnthropicReply));
  const std::string body = R"({"model":"claude","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  const HeaderList agent = {{"X-Api-Key", "agent-key"},
                            {"Authorization", "Bearer agent"},
                            {"Anthropic-Beta", "tools-1"},
                            {"Anthropic-Version", "2099-01-01"}};
  {
    // A base URL ending in "/v1/" still gives the target /v1/messages, so the path is not doubled.
    RunningProxy proxy({"--upstream-url", provider.base_url() + "/v1/", "--api-key", "cfg-key"});
    auto reply = proxy.post(kMessages, body, agent);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{" + kNoSavings +
                              R"(,"content":[{"text":"hi","type":"text"}],"id":"msg_1","model":"claude",)"
                              R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
                              R"("usage":{"input_tokens":3,"output_tokens":1}})");
    auto sent = provider.last();
    EXPECT_EQ(sent.target, "/v1/messages");
    EXPECT_EQ(sent.body,
              R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"claude","stream":false})");
    // The configured key replaces both the agent's Authorization and X-Api-Key. anthropic-version
    // is set to 2023-06-01 whatever the agent sent, and the beta passes through unchanged.
    EXPECT_EQ(without_fields(sent.headers, kClientFields), (HeaderList{{"content-type", "application/json"},
                                                                       {"authorization", "Bearer cfg-key"},
                                                                       {"anthropic-version", "2023-06-01"},
                                                                       {"x-api-key", "cfg-key"},
                                                                       {"anthropic-beta", "tools-1"}}));
  }
  // Without a configured key, the agent's own credentials are forwarded on this route.
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  proxy.post(kMessages, body, agent);
  EXPECT_EQ(without_fields(provider.last().headers, kClientFields), (HeaderList{{"content-type", "application/json"},
                                                                                {"authorization", "Bearer agent"},
                                                                                {"anthropic-version", "2023-06-01"},
                                                                                {"x-api-key", "agent-key"},
                                                                                {"anthropic-beta", "tools-1"}}));
}

TEST(ChatRoutes, AStreamingMessagesRequestGetsTheMessagesEventStream) {
  MockProvider provider(ok_reply(kAnthropicReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto reply = proxy.post(kMessages, R"({"model":"claude","stream":true,"messages":[]})");
  EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
  reply.body = unchunk(reply.body);
  EXPECT_EQ(reply.body.rfind("event: message_start\ndata: {", 0), 0u) << reply.body;
  EXPECT_NE(
      reply.body.find(R"(data: {"delta":{"text":"hi","type":"text_delta"},"index":0,"type":"content_block_delta"})"),
      std::string::npos);
  EXPECT_TRUE(reply.body.ends_with("event: message_stop\ndata: {" + kNoSavings + R"(,"type":"message_stop"})" + "\n\n"))
      << reply.body;
  // Upstream is asked for a whole reply, which the proxy turns into messages events itself.
  EXPECT_EQ(provider.last().body, R"({"messages":[],"model":"claude","stream":false})");
}

// A hostile reply of one dialect, the route that streams it, and how the
// stream ends.
struct HostileStream {
  std::string name;
  std::string path;
  std::string reply;
  std::string ending;
};

std::vector<HostileStream> hostile_streams() {
  // 1.3 MB: a 40 KB fingerprint and 19,100 tool calls with empty fields.
  bj::array calls;
  // Every call has empty id, name and arguments, so the reply is mostly repeated small objects.
  for (int i = 0; i < 19100; ++i) {
    calls.push_back(bj::object{{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
  }
  bj::object message{{"role", "assistant"}, {"tool_calls", std::move(calls)}};
  bj::object openai{{"id", "c1"},
                    {"object", "chat.completion"},
                    {"model", "gpt"},
                    {"system_fingerprint", std::string(40 * 1024, 'f')},
                    {"choices", bj::array{bj::object{{"index", 0}, {"message", std::move(message)}}}}};
  // 1.3 MB: one text block of 440,000 citations written {}, each an event
  // of its own in the stream.
  bj::object text{{"type", "text"}, {"text", ""}, {"citations", bj::array(440000, bj::object{})}};
  bj::object anthropic{{"id", "msg_1"},     {"type", "message"},         {"role", "assistant"},
                       {"model", "claude"}, {"stop_reason", "end_turn"}, {"content", bj::array{text}}};
  // Each entry gives the route to post to and the text its stream must end with.
  return {
      {"tool calls", kChat, json::to_compact(openai), "data: [DONE]\n\n"},
      {"citations", kMessages, json::to_compact(anthropic), R"("type":"message_stop"})" "\n\n"},
  };
}

TEST(ChatRoutes, AStreamOfAHostileReplyTakesLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator stands in for the C library's";
#endif
  for (const HostileStream& hostile : hostile_streams()) {
    SCOPED_TRACE(hostile.name);
    ASSERT_GT(hostile.reply.size(), 1'300'000u);
    MockProvider provider(ok_reply(hostile.reply));
    RunningProxy proxy({"--upstream-url", provider.base_url()});
    // The idle figure is taken after one reply.
    ASSERT_EQ(proxy.post(hostile.path, R"({"model":"m","messages":[]})").status, 200);

    const pid_t pid = proxy.process().pid();
    // The peak is reset and the idle size read just before the streamed request, so the peak read
    // after it covers only that request.
    restart_peak_resident(pid);
    const std::size_t idle = resident_bytes(pid);
    auto streamed = proxy.post(hostile.path, R"({"model":"m","stream":true,"messages":[]})");
    const std::size_t peak = peak_resident_bytes(pid);
    ASSERT_GT(idle, 0u);
    EXPECT_EQ(streamed.status, 200);
    const std::string body = unchunk(streamed.body);
    EXPECT_TRUE(body.ends_with(hostile.ending));
    const std::size_t events = data_line_count(body);
    EXPECT_GT(events, 1u);
    // The body may grow by at most twice the reply plus kFramingAllowance, whatever the number of
    // events.
    EXPECT_LE(body.size(), 2 * hostile.reply.size() + kFramingAllowance)
        << "reply " << hostile.reply.size() << " B, " << events << " events";
    // Streaming must stay within 100 MiB above idle for a reply of over 1.3 MB.
    EXPECT_LT(peak, idle + 100u * 1024 * 1024) << "idle " << idle << " B, peak " << peak << " B";
  }
}

TEST(ChatRoutes, AReplyOfMillionsOfSmallValuesIsRefusedWithoutItsTree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator stands in for the C library's";
#endif
  // 16 MiB: some 8 million values, which as a tree would take about 400 MB.
  std::string reply = R"({"choices":[],"extra":[0)";
  // The count starts at the six values and keys written before the loop: the outer object, two
  // keys, their two arrays and the first 0. Each ",0" then adds one.
  std::size_t items = 6;
  reply.reserve(16u << 20);
  for (; reply.size() < (16u << 20); ++items) reply += ",0";
  reply += "]}";
  MockProvider provider(ok_reply(reply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  const pid_t pid = proxy.process().pid();
  // The idle figure is taken after one such reply.
  ASSERT_EQ(proxy.post(kChat, R"({"model":"m","messages":[]})").status, 502);
  restart_peak_resident(pid);
  const std::size_t idle = resident_bytes(pid);
  auto answered = proxy.post(kChat, R"({"model":"m","messages":[]})");
  const std::size_t peak = peak_resident_bytes(pid);
  EXPECT_EQ(answered.status, 502);
  // The limit is 1 MiB values plus one per 16 bytes. For this reply of about 16 MiB that is about
  // 2.1 million, far below the roughly 8 million it holds.
  EXPECT_EQ(answered.body, json::to_compact(bj::object{
                               {"error", "upstream reply refused: " + std::to_string(items) + " values and keys in " +
                                             std::to_string(reply.size()) + " bytes (at most " +
                                             std::to_string((1u << 20) + reply.size() / 16) + " taken)"}}));
  EXPECT_LT(peak, idle + 100u * 1024 * 1024) << "idle " << idle << " B, peak " << peak << " B";
}

// This config adds one instinct rule for bash. Its action text and its confidence of 0.9 appear in
// the 429 body as the injection hint, with the confidence given as 90%.
const std::string kInstinct =
    "self_healing:\n  instincts:\n    rules:\n"
    "      - {tool: bash, condition: Always, action: Read the last output before running it again, confidence: 0.9}\n";

TEST(ChatRoutes, AFourfoldCallIsAnsweredWith429AndNotForwarded) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()}, kInstinct);
  auto reply = proxy.post(kChat, openai_conversation(repeated("bash", R"({"cmd":"make"})", "a.txt b.txt", 4)));
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.headers["x-should-retry"], "false");
  EXPECT_EQ(reply.body,
            R"({"blocked_calls":[{"injection_hint":"[Instinct] Read the last output before running it again )"
            R"x((confidence: 90%)","reason":"Repeated tool call detected by Tolvark loop detection","tool":"bash",)x"
            R"("verdict":"BlockRetry"}],"error":"tool_loop_detected","loop_state_summary":{"tool_counts":{"bash":4},)"
            R"("total_calls":4},"message":"1 tool call(s) blocked by Tolvark loop detection"})");
  // The blocked request never reaches the provider.
  EXPECT_TRUE(provider.requests().empty());
  // Every judged call is an event, the blocked one last.
  ASSERT_TRUE(eventually([&] { return proxy.event_lines().size() == 4; })) << proxy.event_lines().size();
  // The last event records verdict "inject", while the reply body reports BlockRetry for the same
  // call.
  EXPECT_NE(proxy.event_lines().back().find(R"("verdict":"inject")"), std::string::npos) << proxy.event_lines().back();
}

// A 128 KiB body holding `calls` empty calls in the dialect of `path`,
// padded with a string member to that size exactly.
std::string empty_calls_body(const std::string& path, std::size_t calls) {
  // An empty call is "{}" in the OpenAI dialect and a bare tool_use block in the messages dialect.
  const std::string call = path == kChat ? "{}" : R"({"type":"tool_use"})";
  std::string body = path == kChat ? R"({"model":"m","messages":[{"role":"assistant","tool_calls":[)"
                                   : R"({"model":"m","messages":[{"role":"assistant","content":[)";
  for (std::size_t i = 0; i < calls; ++i) body += (i == 0 ? "" : ",") + call;
  body += R"(]}],"pad":")";
  const std::size_t size = 128 * 1024;
  // The padding length below is computed by subtraction, so the calls must leave room for it.
  EXPECT_LT(body.size() + 2, size);
  body.append(size - body.size() - 2, 'a');
  // The closing quote and brace are the two bytes held back, which makes the body exactly 131,072
  // bytes.
  return body + "\"}";
}

TEST(ChatRoutes, ARequestOfMoreCallsThanItsSizeAllowsIsRefusedUnjudged) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  // 4,096 calls and one per 128 bytes of 128 KiB.
  const std::size_t allowed = 4096 + 128 * 1024 / 128;
  for (const std::string path : {kChat, kMessages}) {
    SCOPED_TRACE(path);
    auto refused = proxy.post(path, empty_calls_body(path, allowed + 1));
    EXPECT_EQ(refused.status, 413);
    const std::string message = "request refused: " + std::to_string(allowed + 1) +
                                " tool calls in 131072 bytes (at most " + std::to_string(allowed) + " taken)";
    EXPECT_EQ(refused.body, json::to_compact(bj::object{{"error", message}}));
  }
  // No call of a refused request was judged: the first event is the next
  // request's one call.
  EXPECT_EQ(proxy.post(kChat, openai_conversation(repeated("bash", "{}", "ok", 1))).status, 200);
  ASSERT_TRUE(eventually([&] { return !proxy.event_lines().empty(); }));
  EXPECT_NE(proxy.event_lines().front().find(R"("tool_name":"bash")"), std::string::npos);
  // Only the one accepted request was forwarded, so neither refused body reached the provider.
  EXPECT_EQ(provider.requests().size(), 1u);

  // As many calls as the size allows are judged: all but the first three
  // are repeats.
  for (const std::string path : {kChat, kMessages}) {
    SCOPED_TRACE(path);
    // Each dialect gets its own session header, so its calls are judged by a fresh engine and the
    // chat run's calls don't count against the messages run.
    auto judged = proxy.post(path, empty_calls_body(path, allowed), {{"x-session-id", path}});
    EXPECT_EQ(judged.status, 429);
    // The 5,120 empty calls are identical. The first three pass and 5,117 are blocked.
    EXPECT_NE(judged.body.find(std::to_string(allowed - 3) + " tool call(s) blocked"), std::string::npos);
  }
}

TEST(ChatRoutes, ShadowModeForwardsTheLoopAndCountsIt) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url(), "--shadow"}, kInstinct);
  auto reply = proxy.post(kChat, openai_conversation(repeated("bash", R"({"cmd":"make"})", "a.txt b.txt", 4)));
  EXPECT_EQ(reply.status, 200);
  // In shadow mode the loop is forwarded anyway, and the block it would have made is only counted
  // in the savings.
  EXPECT_EQ(provider.requests().size(), 1u);
  // The fourth call's 11-byte result is what the block would have saved.
  EXPECT_NE(
      reply.body.find(R"("_tolvark":{"total_calls_blocked":1,"total_compression_savings":0,"total_loop_savings":3})"),
      std::string::npos)
      << reply.body;
}

TEST(ChatRoutes, EachSessionHasAnEngineOfItsOwn) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto three = repeated("read", R"({"p":"x"})", "data", 3);
  auto post_in = [&](const std::vector<Turn>& turns, const HeaderList& session) {
    return proxy.post(kChat, openai_conversation(turns), session).status;
  };
  const HeaderList a = {{"X-Session-Id", "a"}};
  // An empty X-Session-Id names a session of its own, apart from the shared engine used when the
  // header is missing.
  const HeaderList empty = {{"X-Session-Id", ""}};
  EXPECT_EQ(post_in(three, a), 200);
  EXPECT_EQ(post_in(three, empty), 200);
  // A fourth identical call is new to the shared engine and to session b.
  EXPECT_EQ(post_in({{"x4", "read", R"({"p":"x"})", "data"}}, {}), 200);
  EXPECT_EQ(post_in({{"x4", "read", R"({"p":"x"})", "data"}}, {{"X-Session-Id", "b"}}), 200);
  // In session a, and in the session named by the empty text, it is one too many.
  auto four = three;
  four.push_back({"x4", "read", R"({"p":"x"})", "data"});
  EXPECT_EQ(post_in(four, a), 429);
  EXPECT_EQ(post_in(four, empty), 429);
  // Only the four 200 answers were forwarded. The two 429s never reached the provider.
  EXPECT_EQ(provider.requests().size(), 4u);
}

TEST(ChatRoutes, OutputsArePairedWithTheirCallsById) {
  MockProvider provider(ok_reply(kOpenAiReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  // The outputs are listed b first, then a, so pairing by position would swap their sizes.
  std::string body = R"({"messages":[{"role":"assistant","tool_calls":[)"
                     R"({"id":"a","type":"function","function":{"name":"read_a","arguments":"{}"}},)"
                     R"({"id":"b","type":"function","function":{"name":"read_b","arguments":"{}"}}]},)"
                     R"({"role":"tool","tool_call_id":"b","content":")" +
                     std::string(400, 'y') + R"("},{"role":"tool","tool_call_id":"a","content":")" +
                     std::string(40, 'x') + R"("}]})";
  EXPECT_EQ(proxy.post(kChat, body, {{"X-Agent-Id", "tester"}}).status, 200);
  ASSERT_TRUE(eventually([&] { return proxy.event_lines().size() == 2; })) << proxy.event_lines().size();
  std::vector<std::string> lines = proxy.event_lines();
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    auto event = json::parse_json(line).value().as_object();
    EXPECT_EQ(event.at("agent_id"), "tester");
    // With no session header the event's session_id is null.
    EXPECT_TRUE(event.at("session_id").is_null());
    seen.push_back(std::string(event.at("tool_name").as_string()) + " " +
                   std::to_string(event.at("original_tokens").to_number<std::uint64_t>()));
  }
  // The 40-byte output of read_a counts as 10 tokens and the 400-byte output of read_b as 100.
  EXPECT_EQ(seen, (std::vector<std::string>{"read_a 10", "read_b 100"}));
}

TEST(ChatRoutes, SavingsAreTheServingEnginesTotals) {
  std::string rows = "[";
  for (int i = 0; i < 60; ++i) {
    rows += (i ? "," : "") + std::string(R"({"file":"src/unit_)") + std::to_string(i) + R"(.py","line":)" +
            std::to_string(i * 7) + R"(,"kind":"def"})";
  }
  rows += "]";
  // The same call through an engine of this process gives the figures to expect.
  pipeline::Pipeline reference{TolvarkConfig{}};
  reference.process_tool_call({"search", "{}", rows, false});
  auto totals = reference.savings_totals();
  ASSERT_GT(totals.total_compression_savings, 0u);

  // A provider's own `_tolvark` is replaced.
  MockProvider provider(ok_reply(R"({"_tolvark":"theirs","id":"x"})"));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  auto reply = proxy.post(kChat, openai_conversation({{"s1", "search", "{}", rows}}));
  EXPECT_EQ(reply.body, R"({"_tolvark":{"total_calls_blocked":0,"total_compression_savings":)" +
                            std::to_string(totals.total_compression_savings) + R"(,"total_loop_savings":0},"id":"x"})");

  MockProvider listing(ok_reply(R"([{"id":"x"}])"));
  RunningProxy second({"--upstream-url", listing.base_url()});
  // A reply that is not an object is passed through unchanged, with no savings member added.
  EXPECT_EQ(second.post(kChat, "{}").body, R"([{"id":"x"}])");
}

struct FailureCase {
  const char* name;
  MockProvider::Reply reply;
  // Base URL to use instead of the provider's; "{refused}" is a closed port.
  std::string base;
  std::vector<std::string> extra_args;
  std::string error;
};

class UpstreamFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpstreamFailure, IsAnswered502WithItsMessage) {
  const FailureCase& c = GetParam();
  MockProvider provider(c.reply);
  std::string base = c.base.empty() ? provider.base_url() : c.base;
  // free_port gives a port with nothing listening on it, so connecting is refused.
  if (base == "{refused}") base = "http://127.0.0.1:" + std::to_string(free_port());
  std::vector<std::string> args = {"--upstream-url", base};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  RunningProxy proxy(args);
  auto reply = proxy.post(kChat, openai_conversation({{"c1", "read", "{}", "x"}}));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.body, json::to_compact(bj::object{{"error", c.error}}));
  // The judged call is an event all the same.
  EXPECT_TRUE(eventually([&] { return proxy.event_lines().size() == 1; })) << proxy.event_lines().size();
}

// Each case names the failing reply or setting and the exact error text. A 302 is not followed, a
// 70 KiB and a 300 KiB header field both give "reply header too large", and a key holding CR LF is
// refused before sending. In the control-byte case 65,536 / 6 gives 10,922 quoted bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamFailure,
    ::testing::Values(
        FailureCase{"RefusedConnection",
                    ok_reply("{}"),
                    "{refused}",
                    {},
                    "upstream request failed: Couldn't connect to server"},
        FailureCase{"ServerError", answer(500, "text/plain", "oops"), "", {}, "upstream 500 error: 500 — oops"},
        // Each control byte is written as six: the quote is cut to its bound as written.
        FailureCase{"ServerErrorOfControlBytes",
                    answer(500, "text/plain", std::string(100'000, '\x01')),
                    "",
                    {},
                    "upstream 500 error: 500 — " + std::string(64 * 1024 / 6, '\x01') +
                        " [... cut: the reply had 100000 bytes]"},
        FailureCase{"NestedPastTheReadersDepth",
                    ok_reply(std::string(200, '[') + std::string(200, ']')),
                    "",
                    {},
                    "upstream reply refused: nested 200 levels deep (at most 128 taken)"},
        FailureCase{"NotJson", answer(200, "text/html", "<html>"), "", {}, "syntax error"},
        FailureCase{"BodyCutShort",
                    answer(200, "application/json", "{\"id\":\"x\"}", {}, 3),
                    "",
                    {},
                    "upstream request failed: reply cut off after 3 bytes (Transferred a partial file)"},
        FailureCase{"HeadOverTheLimit",
                    answer(200, "application/json", "{}", {{"X-Filler", std::string(70 * 1024, 'h')}}),
                    "",
                    {},
                    "upstream request failed: reply header too large"},
        FailureCase{"HeadFieldOverWhatTheClientTakes",
                    answer(200, "application/json", "{}", {{"X-Filler", std::string(300 * 1024, 'h')}}),
                    "",
                    {},
                    "upstream request failed: reply header too large"},
        FailureCase{"RedirectNotFollowed",
                    answer(302, "text/plain", "moved", {{"Location", "http://127.0.0.1:1/elsewhere"}}),
                    "",
                    {},
                    "upstream 302 error: 302 — moved"},
        FailureCase{
            "OtherProtocol", ok_reply("{}"), "ftp://127.0.0.1:1", {}, "upstream request failed: Unsupported protocol"},
        FailureCase{"KeyThatIsNotAHeaderValue",
                    ok_reply(kOpenAiReply),
                    "",
                    {"--api-key", "k\r\nx-injected: 1"},
                    "upstream request failed: invalid header value for authorization"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatRoutes, RepliesAreDecodedByTheirCharset) {
  // The reply body is ISO-8859-1. Its é byte 0xE9 must reach the agent as the UTF-8 pair C3 A9.
  MockProvider provider(answer(200, "application/json; charset=iso-8859-1", "{\"text\":\"caf\xE9\"}"));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  EXPECT_EQ(proxy.post(kChat, "{}").body, "{" + kNoSavings + ",\"text\":\"caf\xC3\xA9\"}");
}

TEST(ChatRoutes, UpperCaseHttpProxyIsHonoured) {
  MockProvider relay(ok_reply(kOpenAiReply));
  Launch launch;
  launch.env = {{"HTTP_PROXY", relay.base_url()}};
  // The provider host is never resolved, because the request goes to the relay named by
  // HTTP_PROXY.
  RunningProxy proxy({"--upstream-url", "http://provider.invalid:8000"}, "", launch);
  EXPECT_EQ(proxy.post(kChat, "{}").status, 200);
  // Through a proxy the request line carries the absolute URL, not just the path.
  EXPECT_EQ(relay.last().target, "http://provider.invalid:8000/v1/chat/completions");
}

// Agents re-send their whole conversation with every request.
TEST(ChatRoutes, EarlierTurnsAreNotJudgedAgainButARealRepeatIsBlocked) {
  MockProvider provider(ok_reply(kAnthropicReply));
  RunningProxy proxy({"--upstream-url", provider.base_url()});
  std::vector<Turn> conversation;
  // Each request re-sends every earlier turn. Six different reads, each seen again in later
  // requests, must all pass.
  for (int turn = 1; turn <= 6; ++turn) {
    conversation.push_back({"toolu_" + std::to_string(turn), "read",
                            R"({"path":"src/file_)" + std::to_string(turn) + R"(.rs"})", "fn main() {}"});
    EXPECT_EQ(proxy.post(kMessages, anthropic_conversation(conversation)).status, 200) << "turn " << turn;
  }
  // The same tool and input again and again, each time under a new id.
  for (int repeat = 1; repeat <= 3; ++repeat) {
    conversation.push_back({"toolu_r" + std::to_string(repeat), "bash", R"({"cmd":"cargo build"})", "error[E0425]"});
    EXPECT_EQ(proxy.post(kMessages, anthropic_conversation(conversation)).status, 200) << "repeat " << repeat;
  }
  conversation.push_back({"toolu_r4", "bash", R"({"cmd":"cargo build"})", "error[E0425]"});
  auto blocked = proxy.post(kMessages, anthropic_conversation(conversation));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.headers["x-should-retry"], "false");
  EXPECT_NE(blocked.body.find(R"("message":"1 tool call(s) blocked by Tolvark loop detection")"), std::string::npos)
      << blocked.body;
  // The same conversation sent again is refused again.
  EXPECT_EQ(proxy.post(kMessages, anthropic_conversation(conversation)).status, 429);
  // Nine requests were forwarded: six reads and three bash repeats.
  EXPECT_EQ(provider.requests().size(), 9u);
}

TEST(ModelList, IsPassedThroughWithTheProvidersStatus) {
  MockProvider provider(answer(401, "application/json", R"({"error":{"type":"auth","message":"bad key"}})"));
  {
    RunningProxy proxy({"--upstream-url", provider.base_url() + "/v1"});
    auto reply = proxy.get("/v1/models", {{"X-Api-Key", "agent-key"}, {"Cookie", "c=1"}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"error":{"message":"bad key","type":"auth"}})");
    auto sent = provider.last();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/v1/models");
    // Without Authorization, the agent's X-Api-Key is forwarded as the Authorization value with no
    // Bearer prefix, and Cookie is dropped.
    EXPECT_EQ(without_fields(sent.headers, kClientFields), (HeaderList{{"authorization", "agent-key"}}));
    proxy.get("/v1/models", {{"Authorization", "Bearer agent"}, {"X-Api-Key", "agent-key"}});
    // When the agent sends both headers, Authorization is the one forwarded.
    EXPECT_EQ(provider.last().header("authorization"), "Bearer agent");
  }
  RunningProxy keyed({"--upstream-url", provider.base_url(), "--api-key", "cfg"});
  keyed.get("/v1/models", {{"Authorization", "Bearer agent"}});
  // A configured key replaces the agent's Authorization on the model list too.
  EXPECT_EQ(provider.last().header("authorization"), "Bearer cfg");
}

TEST(ModelList, FailuresAre502) {
  RunningProxy refused({"--upstream-url", "http://127.0.0.1:" + std::to_string(free_port())});
  auto reply = refused.get("/v1/models");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, R"({"error":"Failed to fetch models from upstream: Couldn't connect to server"})");
  // A non-ASCII Authorization value is refused before anything is sent.
  EXPECT_EQ(refused.get("/v1/models", {{"Authorization", "Bearer \xC3\xA9"}}).body,
            R"({"error":"Failed to fetch models from upstream: invalid header value for authorization"})");

  MockProvider html(answer(200, "text/html", "<html>"));
  RunningProxy proxy({"--upstream-url", html.base_url()});
  // A reply that is not JSON gets the parse failure prefix, not the fetch failure one.
  EXPECT_EQ(proxy.get("/v1/models").body, R"({"error":"Failed to parse JSON from upstream: syntax error"})");

  MockProvider cut(answer(200, "application/json", R"({"data":[]})", {}, 4));
  RunningProxy cut_proxy({"--upstream-url", cut.base_url()});
  EXPECT_EQ(
      cut_proxy.get("/v1/models").body,
      R"x({"error":"Failed to parse JSON from upstream: reply cut off after 4 bytes (Transferred a partial file)"})x");
}

}  // namespace
}  // namespace tolvark::proxy::testing
