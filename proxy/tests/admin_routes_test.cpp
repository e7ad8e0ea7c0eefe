// The admin readings over the real route table, with the shared engine driven
// directly through a scripted conversation.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "handlers/admin.h"
#include "http_client.h"
#include "routes.h"
#include "tolvark/config_reader.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy::testing {
namespace {

using pipeline::ToolCallInput;
using pipeline::Verdict;

// The body of GET `path`, after checking that it is a 200 JSON reply.
std::string get_json(std::uint16_t port, const std::string& path) {
  // The status and content-type checks are non-fatal, and the body is returned either way, so the
  // caller's own comparison shows what came back.
  auto reply = send_raw(port, get_request(path));
  EXPECT_EQ(reply.status, 200) << path;
  EXPECT_EQ(reply.headers["content-type"], "application/json") << path;
  return reply.body;
}

boost::json::value parsed(const std::string& text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : boost::json::value();
}

// Formats a double with the same writer the server uses. Expected text built with fmt then carries
// the server's exact digits, such as 0.0 rather than 0.
std::string number(double value) {
  std::string out;
  json::write_double(value, out);
  return out;
}

// What the scripted conversation left for the readings to show.
struct Script {
  // Token counts of the grep result before and after compression, as the engine itself reported
  // them.
  std::uint64_t grep_original = 0;
  std::uint64_t grep_compressed = 0;
  std::string strategy;  // the healing strategy suggested for the blocked call
};

// A JSON array result that compresses well: forty records of one shape.
std::string build_listing() {
  std::string listing = "[";
  // The comma goes before every record but the first, giving
  // [{"id":0,"name":"file0.txt"},{"id":1,…},…].
  for (int i = 0; i < 40; ++i) listing += fmt::format("{}{{\"id\":{},\"name\":\"file{}.txt\"}}", i ? "," : "", i, i);
  return listing + "]";
}

// Two requests as the proxy would run them on one engine: a grep whose result
// is compressed, three reads of the same file and a fourth that is blocked;
// then, in the next request, the healing suggestion is taken, the agent reads
// another file (allowed), and the suggestion is recorded as a success after an
// earlier failure of another strategy.
Script run_script(pipeline::Pipeline& engine) {
  // Tool counts come to grep 1 and read_file 5, six calls in all. The three output-less reads
  // reach the default limit of 3 repeats, so the fourth identical read is blocked. Only that
  // blocked call carries tokens for read_file (40 characters, 10 tokens). The read of b.txt has
  // different arguments and is allowed.
  Script script;
  std::string listing = build_listing();
  auto grep = engine.process_tool_call(ToolCallInput{"grep", R"({"pattern":"file"})", listing});
  EXPECT_EQ(grep.verdict, Verdict::Allow);
  EXPECT_EQ(grep.outputs.size(), 1u);
  if (grep.outputs.size() == 1) {
    script.grep_original = grep.outputs[0].original_tokens;
    script.grep_compressed = grep.outputs[0].compressed_tokens;
  }
  for (int i = 0; i < 3; ++i) {
    auto read = engine.process_tool_call(ToolCallInput{"read_file", R"({"path":"a.txt"})", std::nullopt});
    EXPECT_NE(read.verdict, Verdict::BlockRetry) << i;
  }
  std::string forty(40, 'x');  // 10 tokens
  auto blocked = engine.process_tool_call(ToolCallInput{"read_file", R"({"path":"a.txt"})", forty});
  EXPECT_EQ(blocked.verdict, Verdict::BlockRetry);

  // Draining empties the pending list, and the blocked call must have left exactly one suggestion,
  // for read_file.
  auto pending = engine.healing_memory().drain_pending_suggestions();
  EXPECT_EQ(pending.size(), 1u);
  if (pending.size() == 1) {
    EXPECT_EQ(pending[0].tool, "read_file");
    script.strategy = pending[0].strategy;
  }
  auto next = engine.process_tool_call(ToolCallInput{"read_file", R"({"path":"b.txt"})", std::nullopt});
  EXPECT_EQ(next.verdict, Verdict::Allow);
  auto now = std::chrono::steady_clock::now();
  // One failed "rephrase" and one successful suggested strategy give 2 attempts, 1 success and a
  // rate of 0.5, with the suggested strategy reported as best.
  engine.healing_memory().record_attempt({"read_file", "rephrase", std::nullopt, std::nullopt, now, false});
  engine.healing_memory().record_attempt({"read_file", script.strategy, std::nullopt, std::nullopt, now, true});
  return script;
}

class AdminRoutes : public ::testing::Test {
 protected:
  AdminRoutes() : state_(make_app_state()), server_(proxy_routes(state_)) {}

  pipeline::Pipeline& shared_engine() {
    // Tests touch the engine only while no request is in flight.
    return *run_to_completion(engine_pointer());
  }

  // The guard returned by lock() lives only inside this coroutine. The pointer handed back is
  // therefore used without the lock held.
  boost::asio::awaitable<pipeline::Pipeline*> engine_pointer() {
    auto engine = co_await state_->pipeline->lock();
    co_return engine->get();
  }

  std::shared_ptr<AppState> state_;
  RouteServer server_;
};

TEST_F(AdminRoutes, ReadingsAfterAScriptedConversation) {
  Script script = run_script(shared_engine());
  // The expected rows below list grep before read_file. They are checked only where grep's savings
  // (o − c) exceed the blocked call's 10 tokens.
  ASSERT_GT(script.grep_original, script.grep_compressed + 10) << "the log should save more than the blocked call";
  const std::uint64_t o = script.grep_original;
  const std::uint64_t c = script.grep_compressed;
  // For example, o = 400 and c = 100 give 1 − 0.25 = 0.75, written through number() so its digits
  // match the server's.
  const double grep_ratio = 1.0 - static_cast<double>(c) / static_cast<double>(o);

  // read_file has 5 calls and 1 blocked. Its 10 processed and 10 saved tokens are the blocked
  // call's alone, and its ratio is null since none of its output was compressed.
  std::string rows = fmt::format(
      R"([{{"blocked_count":0,"call_count":1,"compression_ratio":{},"error_count":0,"tokens_processed":{},)"
      R"("tokens_saved":{},"tool":"grep"}},)"
      R"({{"blocked_count":1,"call_count":5,"compression_ratio":null,"error_count":0,"tokens_processed":10,)"
      R"("tokens_saved":10,"tool":"read_file"}}])",
      number(grep_ratio), o, o - c);
  // The loop savings of 10 come from the blocked call. The compression figures come from grep
  // alone.
  EXPECT_EQ(get_json(server_.port(), "/admin/stats"),
            fmt::format(R"({{"config":{{"max_repeats":3,"session_count":0}},)"
                        R"("loop_state":{{"tool_counts":{{"grep":1,"read_file":5}},"total_calls":6}},)"
                        R"("savings":{{"blocked_by_tool":{},"total_calls_blocked":1,"total_compressed_tokens":{},)"
                        R"("total_compression_savings_tokens":{},"total_loop_savings_tokens":10,)"
                        R"("total_original_tokens":{}}}}})",
                        rows, c, o - c, o));

  // The block leaves the loop state at "Detected". tool_count is the two distinct tools over 6
  // tracked calls.
  auto health = parsed(get_json(server_.port(), "/health"));
  EXPECT_EQ(json::to_compact(health.at("pipeline")),
            R"({"current_loop_state":"Detected","max_repeats":3,"tool_count":2,"total_calls_tracked":6})");

  auto attribution = parsed(get_json(server_.port(), "/admin/attribution"));
  const auto& a = attribution.as_object();
  std::vector<std::string> keys;
  for (const auto& member : a) keys.emplace_back(member.key());
  std::sort(keys.begin(), keys.end());
  // Keys are sorted before comparing, so only the set of keys is checked here. The full body, in
  // order, is compared with the engine's summary further down.
  EXPECT_EQ(keys, (std::vector<std::string>{"blocked_calls", "cache_hits", "compression_ratio", "error_calls",
                                            "estimated_cost_processed_usd", "estimated_cost_saved_usd", "per_tool",
                                            "savings_ratio", "total_cache_hits", "total_cache_saved_tokens",
                                            "total_calls", "total_compression_savings", "total_loop_savings",
                                            "total_tokens_processed", "total_tokens_saved", "uptime_seconds",
                                            "waste"}));
  EXPECT_EQ(a.at("total_calls").to_number<std::uint64_t>(), 6u);
  EXPECT_EQ(a.at("blocked_calls").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(a.at("error_calls").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(a.at("total_loop_savings").to_number<std::uint64_t>(), 10u);
  EXPECT_EQ(a.at("total_compression_savings").to_number<std::uint64_t>(), o - c);
  // o + 10 is grep's original tokens plus the blocked call's 10. Tokens saved add the same 10 to
  // grep's o − c.
  EXPECT_EQ(a.at("total_tokens_processed").to_number<std::uint64_t>(), o + 10);
  EXPECT_EQ(a.at("total_tokens_saved").to_number<std::uint64_t>(), o - c + 10);
  EXPECT_EQ(json::to_compact(a.at("per_tool")), rows);
  EXPECT_EQ(a.at("waste").at("blocked_saved_tokens").to_number<std::uint64_t>(), 10u);
  EXPECT_EQ(a.at("waste").at("blocked_call_count").to_number<std::uint64_t>(), 1u);
  // The reply is the engine's own summary, written whole.
  boost::json::object expected = savings_summary_to_json(shared_engine().savings_summary());
  // Uptime is copied from the reply because the engine's summary cannot know the server's value at
  // reply time.
  expected["uptime_seconds"] = a.at("uptime_seconds");
  EXPECT_EQ(json::to_compact(attribution), json::to_compact(expected));

  // best_strategy is whatever strategy the engine suggested, as taken from the drained suggestion.
  EXPECT_EQ(get_json(server_.port(), "/admin/learning"),
            fmt::format(R"({{"note":"Learning memory uses in-memory HealingMemory with args_hash matching.",)"
                        R"("stats":{{"by_tool":[{{"best_strategy":"{}","success_rate":0.5,"successes":1,)"
                        R"("tool_name":"read_file","total_attempts":2}}],"success_rate":0.5,"total_attempts":2,)"
                        R"("total_successes":1}}}})",
                        script.strategy));
}

// bash has 1 success in 3 attempts, written as 0.3333333333333333, and search has 1 in 1, written
// as 1.0. Together that is 2 of 4 attempts, a rate of 0.5. The by_tool entries are sorted here
// because their order is not checked.
TEST_F(AdminRoutes, LearningListsEveryToolAndAddsThemUp) {
  auto& memory = shared_engine().healing_memory();
  auto now = std::chrono::steady_clock::now();
  for (bool success : {true, false, false}) memory.record_attempt({"bash", "rephrase", {}, {}, now, success});
  memory.record_attempt({"search", "tool_substitution", {}, {}, now, true});
  auto learning = parsed(get_json(server_.port(), "/admin/learning"));
  const auto& stats = learning.at("stats");
  EXPECT_EQ(stats.at("total_attempts").to_number<std::uint64_t>(), 4u);
  EXPECT_EQ(stats.at("total_successes").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(stats.at("success_rate").as_double(), 0.5);
  std::vector<std::string> tools;
  for (const auto& entry : stats.at("by_tool").as_array()) tools.push_back(json::to_compact(entry));
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{
                       R"({"best_strategy":"rephrase","success_rate":0.3333333333333333,"successes":1,)"
                       R"("tool_name":"bash","total_attempts":3})",
                       R"({"best_strategy":"tool_substitution","success_rate":1.0,"successes":1,)"
                       R"("tool_name":"search","total_attempts":1})"}));
}

// Both enabled flags are false, yet the rules are still listed, in configuration order. The second
// rule gives no confidence and is shown with 0.8. Conditions and actions do not appear in the
// reply.
TEST(AdminInstincts, ListsTheRulesInConfigurationOrderEvenWhenSwitchedOff) {
  auto config = parse_config_yaml(
      "self_healing:\n"
      "  enabled: false\n"
      "  instincts:\n"
      "    enabled: false\n"
      "    rules:\n"
      "      - {tool: bash, condition: Always, action: think first, confidence: 0.9}\n"
      "      - {tool: \"*\", condition: OnError, action: read the error}\n");
  ASSERT_TRUE(config.ok()) << config.error();
  auto state = make_app_state(config.value());
  RouteServer server(proxy_routes(state));
  EXPECT_EQ(get_json(server.port(), "/admin/instincts"),
            R"({"note":"Instincts are loaded from config and are in-memory only.",)"
            R"("rules":[{"confidence":0.9,"tool_name":"bash"},{"confidence":0.8,"tool_name":"*"}],"total":2})");

  // A state built without configuration has no rules at all.
  auto none = make_app_state();
  RouteServer plain(proxy_routes(none));
  EXPECT_EQ(get_json(plain.port(), "/admin/instincts"),
            R"({"note":"Instincts are loaded from config and are in-memory only.","rules":[],"total":0})");
}

// session_count counts the two inserted session engines. loop_state comes from the shared engine,
// which they leave untouched.
TEST_F(AdminRoutes, StatsCountSessionEnginesAndReadTheCurrentConfiguration) {
  for (const char* id : {"s1", "s2"}) {
    state_->sessions->insert(id, std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(TolvarkConfig{})));
  }
  TolvarkConfig changed;
  changed.loop_detection.max_repeats = 9;  // the stats read the configuration, not the engine
  state_->config->store(std::make_shared<const TolvarkConfig>(std::move(changed)));
  auto stats = parsed(get_json(server_.port(), "/admin/stats"));
  EXPECT_EQ(json::to_compact(stats.at("config")), R"({"max_repeats":9,"session_count":2})");
  EXPECT_EQ(json::to_compact(stats.at("loop_state")), R"({"tool_counts":{},"total_calls":0})");
  auto health = parsed(get_json(server_.port(), "/health"));
  // /health reads the shared engine's own limit, still the default 3. /admin/stats reads the
  // stored configuration, which now says 9.
  EXPECT_EQ(health.at("pipeline").at("max_repeats").to_number<std::uint64_t>(), 3u);
}

// Each read-only admin route refuses POST with 405 and an Allow header of GET,HEAD.
// /admin/runtime-env, in turn, refuses GET, and /admin on its own is no route at all, so it gives
// 404.
TEST_F(AdminRoutes, AdminRoutesTakeOnlyGetAndHead) {
  for (const char* path : {"/health", "/admin/stats", "/admin/attribution", "/admin/learning", "/admin/instincts",
                           "/admin/events", "/admin/events/stream"}) {
    auto reply = send_raw(server_.port(), post_request(path, "application/json", "{}"));
    EXPECT_EQ(reply.status, 405) << path;
    EXPECT_EQ(reply.headers["allow"], "GET,HEAD") << path;
  }
  EXPECT_EQ(send_raw(server_.port(), get_request("/admin/runtime-env")).status, 405);
  EXPECT_EQ(send_raw(server_.port(), get_request("/admin")).status, 404);
}

}  // namespace
}  // namespace tolvark::proxy::testing
