#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.h"
#include "base/json/writer.h"
#include "chat/intercept.h"
#include "tolvark/args_hash.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy {
namespace {

// Judges `calls` and emits their events at once, as the chat route does
// once its reply is on its way.
std::optional<boost::json::value> intercept_and_emit(const std::vector<CollectedToolCall>& calls,
                                                     pipeline::Pipeline& engine, AppState& state,
                                                     const RequestIdentity& identity, bool shadow) {
  std::vector<ToolCallEvent> events;
  auto reply = intercept_tool_calls(calls, engine, identity, shadow, events);
  emit_events(state, std::move(events));
  return reply;
}

// An AppState whose event outlets the test reads back: the events queue and
// one live subscriber.
class Outlets {
 public:
  explicit Outlets(std::size_t queue_capacity = 16) : Outlets(make_bounded_queue<ToolCallEvent>(queue_capacity)) {}

  AppState& state() { return state_; }

  // The events sent to the live subscriber so far.
  std::vector<ToolCallEvent> live() {
    std::vector<ToolCallEvent> out;
    while (true) {
      auto received = subscriber_.try_recv();
      if (received.status != events::Received<ToolCallEvent>::Status::kValue) break;
      out.push_back(*received.value);
    }
    return out;
  }

  // One event line of the events queue, as the file gets it.
  std::string queued_line() {
    auto event = receiver_.receive();
    std::string line;
    if (event) event_to_json(*event, line);
    return line;
  }

  std::uint64_t emitted() const { return state_.events_emitted->load(); }

 private:
  explicit Outlets(std::pair<BoundedSender<ToolCallEvent>, BoundedReceiver<ToolCallEvent>> queue)
      : receiver_(std::move(queue.second)),
        state_{.event_tx = std::move(queue.first),
               .events_path = "",
               .event_broadcast = events::BroadcastSender<ToolCallEvent>(kEventBroadcastCapacity),
               .events_emitted = std::make_shared<std::atomic<std::uint64_t>>(0),
               .started_at = std::chrono::steady_clock::now(),
               .config = nullptr,
               .upstream = nullptr,
               .sessions = nullptr,
               .pipeline = nullptr},
        subscriber_(state_.event_broadcast.subscribe()) {}

  BoundedReceiver<ToolCallEvent> receiver_;
  AppState state_;
  events::BroadcastReceiver<ToolCallEvent> subscriber_;
};

CollectedToolCall call(std::string name, std::string args, std::optional<std::string> id,
                       std::optional<std::string> result = std::nullopt, bool is_error = false) {
  std::optional<ToolOutput> output;
  if (result) output = ToolOutput::owned(std::move(*result));
  return CollectedToolCall{std::move(name), std::move(args), std::move(id), std::move(output), is_error};
}

std::string hash_of(const std::string& tool, const std::string& args) {
  return loop_detection::args_hash_hex(loop_detection::compute_args_hash(tool, args));
}

const RequestIdentity kNobody{};

TEST(Intercept, EveryJudgedCallBecomesOneEventOnBothOutlets) {
  Outlets outlets;
  pipeline::Pipeline engine{TolvarkConfig{}};
  std::vector<CollectedToolCall> calls = {
      call("read", R"({"path":"a"})", "c1", std::string(40, 'x')),
      call("read", R"({"path":"b"})", "c2"),
      call("read", R"({"path":"c"})", "c3", ""),
  };
  RequestIdentity who{"s-1", "agent/1"};
  EXPECT_FALSE(intercept_and_emit(calls, engine, outlets.state(), who, false));

  auto events = outlets.live();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(outlets.emitted(), 3u);
  const ToolCallEvent& first = events[0];
  EXPECT_EQ(first.session_id, "s-1");
  EXPECT_EQ(first.agent_id, "agent/1");
  EXPECT_EQ(first.tool_name, "read");
  EXPECT_EQ(first.args_hash, hash_of("read", R"({"path":"a"})"));
  EXPECT_EQ(first.verdict, "allow");
  // A plain text result is kept whole: 10 tokens on both sides.
  EXPECT_EQ(first.original_tokens, 10u);
  EXPECT_EQ(first.compressed_tokens, 10u);
  EXPECT_EQ(first.compression_ratio, 0.0);
  // One call of the tool in the window after it, limit 3.
  EXPECT_DOUBLE_EQ(first.tilt_index.value(), 1.0 / 3.0);
  EXPECT_GT(first.timestamp, 1'600'000'000'000u);
  for (const auto& empty : {events[1], events[2]}) {
    EXPECT_EQ(empty.verdict, "allow");
    EXPECT_EQ(empty.compression_ratio, std::nullopt);
    EXPECT_EQ(empty.original_tokens, std::nullopt);
    EXPECT_EQ(empty.compressed_tokens, std::nullopt);
  }
  EXPECT_DOUBLE_EQ(events[2].tilt_index.value(), 1.0);

  // The queue gets the same events, in the same order.
  std::string line = outlets.queued_line();
  EXPECT_NE(line.find(R"("session_id":"s-1","agent_id":"agent/1","tool_name":"read")"), std::string::npos) << line;
  EXPECT_NE(line.find(hash_of("read", R"({"path":"a"})")), std::string::npos);
}

TEST(Intercept, FourIdenticalCallsGiveTheBlockingReply) {
  Outlets outlets;
  pipeline::Pipeline engine{TolvarkConfig{}};
  std::vector<CollectedToolCall> calls;
  // Failing calls: the loop state is ErrorLoop, whose default hint names
  // the tool.
  for (int i = 1; i <= 4; ++i) {
    calls.push_back(call("bash", R"({"cmd":"ls"})", "id" + std::to_string(i), "out", true));
  }
  calls.push_back(call("read", "{}", "id5", "file"));

  auto reply = intercept_and_emit(calls, engine, outlets.state(), kNobody, false);
  ASSERT_TRUE(reply);
  // Each failure lowers the tool's limit (to 2 at least), so the third call
  // is blocked already.
  const std::string hint =
      "Adapting strategy — The current approach to `bash` keeps failing. Pause and review the documentation or "
      "error output. Try a fundamentally different approach — don't repeat the same failing pattern.";
  const std::string entry = R"({"injection_hint":")" + hint +
                            R"(","reason":"Repeated tool call detected by Tolvark loop detection","tool":"bash",)"
                            R"("verdict":"BlockRetry"})";
  EXPECT_EQ(json::to_compact(*reply),
            R"({"blocked_calls":[)" + entry + "," + entry +
                R"(],"error":"tool_loop_detected","loop_state_summary":{"tool_counts":{"bash":4,"read":1},)"
                R"("total_calls":5},"message":"2 tool call(s) blocked by Tolvark loop detection"})");

  auto events = outlets.live();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].verdict, "allow");
  EXPECT_EQ(events[2].verdict, "inject");
  EXPECT_EQ(events[3].compression_ratio, 1.0);
  EXPECT_EQ(events[3].original_tokens, 1u);  // "out": 3 bytes
  EXPECT_EQ(events[3].compressed_tokens, 0u);
  EXPECT_EQ(events[3].tilt_index, 1.0);
  EXPECT_EQ(events[4].verdict, "allow");
  EXPECT_EQ(engine.savings_totals().total_calls_blocked, 2u);
}

TEST(Intercept, AllowedCallsAreNotJudgedAgainButBlockedAndUnnamedOnesAre) {
  Outlets outlets;
  pipeline::Pipeline engine{TolvarkConfig{}};
  // Turn by turn, as an agent re-sends its conversation: six different calls
  // never reach the repeat limit however often the earlier ones come back.
  std::vector<CollectedToolCall> conversation;
  for (int turn = 1; turn <= 6; ++turn) {
    conversation.push_back(call("read", R"({"n":)" + std::to_string(turn) + "}", "t" + std::to_string(turn), "r"));
    EXPECT_FALSE(intercept_and_emit(conversation, engine, outlets.state(), kNobody, false)) << "turn " << turn;
    EXPECT_EQ(outlets.live().size(), 1u) << "only the new call is judged on turn " << turn;
  }
  EXPECT_EQ(engine.loop_state_snapshot().total_calls, 6u);

  // A call without an identifier is judged on every request.
  conversation.push_back(call("glob", "{}", std::nullopt, "g"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(intercept_and_emit(conversation, engine, outlets.state(), kNobody, false));
  EXPECT_EQ(outlets.live().size(), 3u);
  EXPECT_TRUE(intercept_and_emit(conversation, engine, outlets.state(), kNobody, false));

  // A blocked call stays blocked when the conversation comes again, and its
  // identifier is never taken as allowed.
  std::vector<CollectedToolCall> repeat;
  for (int i = 1; i <= 4; ++i) repeat.push_back(call("grep", R"({"q":"x"})", "g" + std::to_string(i), "hit"));
  pipeline::Pipeline fresh{TolvarkConfig{}};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(intercept_and_emit(repeat, fresh, outlets.state(), kNobody, false));
  EXPECT_FALSE(fresh.allowed_call_ids().contains("g4"));
  EXPECT_TRUE(fresh.allowed_call_ids().contains("g3"));
}

TEST(Intercept, ShadowModeJudgesAndCountsButReturnsNoReply) {
  Outlets outlets;
  pipeline::Pipeline engine{TolvarkConfig{}};
  std::vector<CollectedToolCall> calls;
  for (int i = 1; i <= 5; ++i) calls.push_back(call("bash", "{}", "id" + std::to_string(i), "12345678"));
  EXPECT_FALSE(intercept_and_emit(calls, engine, outlets.state(), kNobody, true));
  auto events = outlets.live();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_NE(events[3].verdict, "allow");
  EXPECT_NE(events[4].verdict, "allow");
  EXPECT_EQ(engine.savings_totals().total_calls_blocked, 2u);
  EXPECT_EQ(engine.savings_totals().total_loop_savings, 4u);
}

std::vector<bool> attempts_of(const pipeline::Pipeline& engine, const std::string& tool) {
  std::vector<bool> out;
  engine.healing_memory().visit_attempts(tool, [&](const healing::HealingMemory::Attempts& attempts) {
    for (const auto& attempt : attempts) {
      EXPECT_EQ(attempt.strategy, "parameter_tweak");
      EXPECT_FALSE(attempt.args_hash);
      EXPECT_FALSE(attempt.error);
      out.push_back(attempt.success);
    }
  });
  return out;
}

TEST(Intercept, PendingSuggestionsBecomeAttemptsByTheOutcomeOfTheirTool) {
  Outlets outlets;
  pipeline::Pipeline engine{TolvarkConfig{}};
  auto& memory = engine.healing_memory();

  // No call of the tool: the suggestion is dropped without a record.
  memory.set_pending("read", "parameter_tweak");
  EXPECT_FALSE(intercept_and_emit({}, engine, outlets.state(), kNobody, false));
  EXPECT_TRUE(memory.drain_pending_suggestions().empty());
  EXPECT_EQ(attempts_of(engine, "read"), std::vector<bool>{});

  // An allowed call of the tool: a success.
  memory.set_pending("read", "parameter_tweak");
  intercept_and_emit({call("read", "{}", "r1", "x")}, engine, outlets.state(), kNobody, false);
  EXPECT_EQ(attempts_of(engine, "read"), std::vector<bool>{true});

  // Blocked and allowed in one request: a failure.
  memory.set_pending("read", "parameter_tweak");
  std::vector<CollectedToolCall> calls = {call("read", "{}", "r2", "x"), call("read", "{}", "r3", "x"),
                                          call("read", "{}", "r4", "x"), call("read", R"({"other":1})", "r5", "y")};
  EXPECT_TRUE(intercept_and_emit(calls, engine, outlets.state(), kNobody, false));
  EXPECT_EQ(attempts_of(engine, "read"), (std::vector<bool>{true, false}));
}

TEST(Intercept, EventsEmittedAtOnceReachBothOutletsInOneOrder) {
  // Eight requests emit their events at the same moment, round after round;
  // the events file and the live stream must tell them in the same order.
  constexpr int kThreads = 8;
  constexpr int kEventsEach = 30;  // 240 a round: within what a subscriber holds
  Outlets outlets(4096);
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < kEventsEach; ++i) {
          std::vector<ToolCallEvent> batch(1);
          batch[0].tool_name = std::to_string(t) + "/" + std::to_string(i);
          emit_events(outlets.state(), std::move(batch));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> queued;
    for (int i = 0; i < kThreads * kEventsEach; ++i) queued.push_back(outlets.queued_line());
    std::vector<std::string> live;
    for (const ToolCallEvent& event : outlets.live()) {
      live.emplace_back();
      event_to_json(event, live.back());
    }
    ASSERT_EQ(live, queued) << "round " << round;
  }
}

TEST(InterceptFigures, CompressionFiguresAndTiltIndex) {
  pipeline::ToolCallOutcome blocked;
  blocked.verdict = loop_detection::Verdict::BlockHalt;
  auto figures = compression_figures(blocked, std::string(13, 'a'));
  EXPECT_EQ(figures.compression_ratio, 1.0);
  EXPECT_EQ(figures.original_tokens, 4u);
  EXPECT_EQ(figures.compressed_tokens, 0u);
  EXPECT_EQ(compression_figures(blocked, std::nullopt).original_tokens, 0u);

  pipeline::ToolCallOutcome allowed;
  allowed.outputs.push_back(pipeline::CompressedOutput{"c", 10, 3, pipeline::ContentKind::Log});
  figures = compression_figures(allowed, "ignored");
  EXPECT_DOUBLE_EQ(figures.compression_ratio.value(), 0.7);
  EXPECT_EQ(figures.original_tokens, 10u);
  EXPECT_EQ(figures.compressed_tokens, 3u);
  allowed.outputs.front().original_tokens = 0;
  EXPECT_EQ(compression_figures(allowed, "x").compression_ratio, std::nullopt);

  EXPECT_EQ(tilt_index(5, 0), std::nullopt);
  EXPECT_EQ(tilt_index(5, 3), 1.0);
  EXPECT_EQ(tilt_index(0, 3), 0.0);
  EXPECT_DOUBLE_EQ(tilt_index(1, 4).value(), 0.25);
}

}  // namespace
}  // namespace tolvark::proxy
