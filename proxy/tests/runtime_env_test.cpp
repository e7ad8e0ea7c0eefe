// POST /admin/runtime-env over the real route table: the body forms, the
// rejections, what changes and what does not, and the log line.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "handlers/runtime_env.h"
#include "handlers/runtime_env_update.h"
#include "http_client.h"
#include "routes.h"
#include "tolvark/pipeline.h"

namespace tolvark::proxy::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* kUpdated = R"({"message":"Configuration updated. Changes apply to new requests.","status":"ok"})";
constexpr const char* kWrongShape = "Failed to deserialize the JSON body into the target type: ";

// What a test can see of the settings and the shared engine.
struct Seen {
  UpstreamSettings upstream;
  std::uint32_t config_max_repeats = 0;
  const pipeline::Pipeline* engine = nullptr;
  std::uint32_t engine_max_repeats = 0;
  std::uint64_t engine_calls = 0;
};

asio::awaitable<Seen> look(std::shared_ptr<AppState> state) {
  Seen seen;
  seen.upstream = *state->upstream->load();
  seen.config_max_repeats = state->config->load()->loop_detection.max_repeats;
  auto engine = co_await state->pipeline->lock();
  seen.engine = engine->get();
  seen.engine_max_repeats = (*engine)->config().loop_detection.max_repeats;
  seen.engine_calls = (*engine)->loop_state_snapshot().total_calls;
  co_return seen;
}

asio::awaitable<int> add_calls(std::shared_ptr<LockedEngine> engine, int calls) {
  auto locked = co_await engine->lock();
  for (int i = 0; i < calls; ++i) (*locked)->process_tool_call({"ls", std::to_string(i), std::nullopt});
  co_return 0;
}

class RuntimeEnv : public ::testing::Test {
 protected:
  RuntimeEnv() : state_(make_app_state()), server_(proxy_routes(state_)) {}

  RawReply post(const std::string& body, const std::string& content_type = "application/json") {
    return send_raw(server_.port(), post_request("/admin/runtime-env", content_type, body));
  }
  Seen seen() { return run_to_completion(look(state_)); }

  std::shared_ptr<AppState> state_;
  RouteServer server_;
};

TEST_F(RuntimeEnv, ObjectAndArrayFormsReplaceWhatTheyCarry) {
  auto reply = post("{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.body, kUpdated);
  Seen fresh = seen();
  EXPECT_EQ(fresh.upstream.openai_base_url, "https://api.openai.com");
  EXPECT_TRUE(fresh.upstream.force_sse);

  EXPECT_EQ(post(R"({"force_sse":false})").body, kUpdated);
  Seen after = seen();
  EXPECT_FALSE(after.upstream.force_sse);
  EXPECT_EQ(after.upstream.openai_base_url, fresh.upstream.openai_base_url);
  EXPECT_EQ(after.engine, fresh.engine) << "no repeat limit, no new engine";

  EXPECT_EQ(post(R"({"openai_base_url":"http://o.test","anthropic_base_url":"http://a.test","api_key":"k1",)"
                 R"("force_sse":null,"shadow":true,"other":[1,{"x":1,"x":2}]})")
                .body,
            kUpdated);
  after = seen();
  EXPECT_EQ(after.upstream.openai_base_url, "http://o.test");
  EXPECT_EQ(after.upstream.anthropic_base_url, "http://a.test");
  EXPECT_EQ(after.upstream.api_key, "k1");
  EXPECT_FALSE(after.upstream.force_sse) << "null changes nothing";
  EXPECT_FALSE(after.upstream.shadow) << "shadow is not a setting of this endpoint";

  EXPECT_EQ(post(R"({"api_key":null})").status, 200);
  EXPECT_EQ(seen().upstream.api_key, "k1") << "a key cannot be removed";

  EXPECT_EQ(post(R"([null,"http://o2.test",null,"k2",true])").body, kUpdated);
  after = seen();
  EXPECT_EQ(after.upstream.openai_base_url, "http://o2.test");
  EXPECT_EQ(after.upstream.anthropic_base_url, "http://a.test");
  EXPECT_EQ(after.upstream.api_key, "k2");
  EXPECT_TRUE(after.upstream.force_sse);

  EXPECT_EQ(post("[4294967295,null,null,null,null]").status, 200);
  EXPECT_EQ(seen().config_max_repeats, 4294967295u);
  EXPECT_EQ(post(R"({"max_repeats":0})").status, 200);
  EXPECT_EQ(seen().config_max_repeats, 0u);
}

TEST_F(RuntimeEnv, WrongShapesAre422AndChangeNothing) {
  ASSERT_EQ(post(R"({"api_key":"kept","max_repeats":4})").status, 200);
  Seen before = seen();
  struct Case {
    const char* body;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"max_repeats":-1})", "max_repeats: invalid value: integer `-1`, expected u32"},
      {R"({"max_repeats":4294967296})", "max_repeats: invalid value: integer `4294967296`, expected u32"},
      {R"({"max_repeats":"5"})", R"(max_repeats: invalid type: string "5", expected u32)"},
      {R"({"max_repeats":5.0})", "max_repeats: invalid type: floating point `5.0`, expected u32"},
      {R"({"max_repeats":true})", "max_repeats: invalid type: boolean `true`, expected u32"},
      {R"({"openai_base_url":["x"]})", "openai_base_url: invalid type: sequence, expected a string"},
      {R"({"anthropic_base_url":{}})", "anthropic_base_url: invalid type: map, expected a string"},
      {R"({"api_key":5})", "api_key: invalid type: integer `5`, expected a string"},
      {R"({"force_sse":"false"})", R"(force_sse: invalid type: string "false", expected a boolean)"},
      {R"({"force_sse":0})", "force_sse: invalid type: integer `0`, expected a boolean"},
      // The first value is valid, so only the repeat shows the fault.
      {R"({"force_sse":true,"force_sse":false})", "duplicate field `force_sse`"},
      {R"({"max_repeats":null,"max_repeats":5})", "duplicate field `max_repeats`"},
      {"[1,2,3]", "invalid length 3, expected struct RuntimeEnvUpdate with 5 elements"},
      {"[]", "invalid length 0, expected struct RuntimeEnvUpdate with 5 elements"},
      {"[null,null,null,null,null,null]", "invalid length 6, expected struct RuntimeEnvUpdate with 5 elements"},
      {R"([null,null,null,null,"yes"])", R"(force_sse: invalid type: string "yes", expected a boolean)"},
      {"5", "invalid type: integer `5`, expected struct RuntimeEnvUpdate"},
      {R"("max_repeats")", R"(invalid type: string "max_repeats", expected struct RuntimeEnvUpdate)"},
      {"null", "invalid type: null, expected struct RuntimeEnvUpdate"},
      {"false", "invalid type: boolean `false`, expected struct RuntimeEnvUpdate"},
  };
  for (const Case& c : cases) {
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, 422) << c.body;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(reply.body, std::string(kWrongShape) + c.reason) << c.body;
  }
  // The checks of any JSON body come first.
  EXPECT_EQ(post(R"({"force_sse":false})", "text/plain").status, 415);
  EXPECT_EQ(post(R"({"force_sse":false)").status, 400);
  EXPECT_EQ(post(R"({"force_sse":false,"pad":")" + std::string(2'100'000, 'x') + "\"}").status, 413);

  Seen after = seen();
  EXPECT_EQ(after.engine, before.engine);
  EXPECT_EQ(after.config_max_repeats, 4u);
  EXPECT_EQ(after.upstream.api_key, "kept");
  EXPECT_TRUE(after.upstream.force_sse);
}

TEST_F(RuntimeEnv, RepeatLimitRebuildsOnlyTheSharedEngine) {
  auto session = std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(TolvarkConfig{}));
  state_->sessions->insert("s1", session);
  run_to_completion(add_calls(session, 2));
  run_to_completion(add_calls(state_->pipeline, 3));
  Seen before = seen();
  ASSERT_EQ(before.engine_calls, 3u);

  EXPECT_EQ(post(R"({"max_repeats":5})").body, kUpdated);
  Seen after = seen();
  EXPECT_EQ(after.config_max_repeats, 5u);
  EXPECT_EQ(after.engine_max_repeats, 5u);
  EXPECT_EQ(after.engine_calls, 0u);
  EXPECT_NE(after.engine, before.engine);

  auto stats = send_raw(server_.port(), get_request("/admin/stats"));
  auto value = json::parse_json(stats.body);
  ASSERT_TRUE(value.ok()) << stats.body;
  EXPECT_EQ(json::to_compact(value.value().at("config")), R"({"max_repeats":5,"session_count":1})");
  auto health = json::parse_json(send_raw(server_.port(), get_request("/health")).body);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(json::to_compact(health.value().at("pipeline")),
            R"({"current_loop_state":"None","max_repeats":5,"tool_count":0,"total_calls_tracked":0})");

  // The session's engine keeps its configuration and history.
  auto session_view = run_to_completion([](std::shared_ptr<LockedEngine> s) -> asio::awaitable<std::pair<int, int>> {
    auto locked = co_await s->lock();
    co_return std::pair<int, int>(static_cast<int>((*locked)->config().loop_detection.max_repeats),
                                  static_cast<int>((*locked)->loop_state_snapshot().total_calls));
  }(session));
  EXPECT_EQ(session_view, (std::pair<int, int>(3, 2)));

  // The same value again still starts a new, empty engine.
  run_to_completion(add_calls(state_->pipeline, 2));
  EXPECT_EQ(post(R"([5,null,null,null,null])").status, 200);
  EXPECT_EQ(seen().engine_calls, 0u);
}

TEST_F(RuntimeEnv, LogLineNeverShowsTheKeyOrUrlCredentials) {
  LogCapture capture;
  ASSERT_EQ(post(R"({"api_key":"sk-secret-123","openai_base_url":"https://bob:hunter2@gw.test:8443/v1?key=sk-secret-9",)"
                 R"("anthropic_base_url":"http://a.test/\"q\"","force_sse":true,"max_repeats":7})")
                .status,
            200);
  ASSERT_EQ(post("{}").status, 200);
  std::vector<std::string> applied;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    if (line.starts_with("INFO Runtime config update applied: ")) applied.push_back(line.substr(5));
  }
  EXPECT_EQ(applied,
            (std::vector<std::string>{
                R"(Runtime config update applied: RuntimeEnvUpdate { max_repeats: Some(7), )"
                R"(openai_base_url: Some("https://[REDACTED]@gw.test:8443/v1?key=[REDACTED]"), )"
                R"(anthropic_base_url: Some("http://a.test/\"q\""), api_key: Some("[REDACTED]"), )"
                R"(force_sse: Some(true) })",
                "Runtime config update applied: RuntimeEnvUpdate { max_repeats: None, openai_base_url: None, "
                "anthropic_base_url: None, api_key: None, force_sse: None }"}));
  // The settings themselves keep the URL as given.
  EXPECT_EQ(seen().upstream.openai_base_url, "https://bob:hunter2@gw.test:8443/v1?key=sk-secret-9");
}

TEST(RedactUrlSecrets, ReplacesTheUserInformationAndQueryValues) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://api.example.test", "https://api.example.test"},
      {"https://user:pass@host.test/v1", "https://[REDACTED]@host.test/v1"},
      {"https://token@host.test", "https://[REDACTED]@host.test"},
      {"http://u:p@ss@host.test:80?x=1", "http://[REDACTED]@host.test:80?x=[REDACTED]"},
      {"https://host.test/path@not-credentials", "https://host.test/path@not-credentials"},
      {"https://host.test?to=a@b", "https://host.test?to=[REDACTED]"},
      {"user:pw@host.test", "[REDACTED]@host.test"},
      {"", ""},
      {"https://gw.test/v1?key=sk-123&region=eu", "https://gw.test/v1?key=[REDACTED]&region=[REDACTED]"},
      {"https://gw.test/v1?sk-123", "https://gw.test/v1?[REDACTED]"},
      {"https://gw.test/v1?a=&b=c=d&", "https://gw.test/v1?a=&b=[REDACTED]&"},
      {"https://gw.test/v1?key=s#part", "https://gw.test/v1?key=[REDACTED]#part"},
      {"https://gw.test/v1#k=v", "https://gw.test/v1#k=v"},
      {"https://u@gw.test?key=s", "https://[REDACTED]@gw.test?key=[REDACTED]"},
      {"https://gw.test?", "https://gw.test?"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_secrets(c.url), c.shown) << c.url;
}

// Updates from several threads at once, each changing its own field: none is
// lost to another's (each writer finds its own value in place after every
// update), and the configuration and the shared engine end up with the same
// repeat limit.
TEST(RuntimeEnvUpdates, ConcurrentUpdatesLoseNothingAndKeepTheEngineWithItsConfiguration) {
  auto state = make_app_state();
  constexpr int kRounds = 300;
  std::atomic<int> lost{0};
  auto writer = [state, &lost](int field) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      RuntimeEnvUpdate update;
      std::string value = "http://f" + std::to_string(field) + "-" + std::to_string(i) + ".test";
      if (field == 0) update.openai_base_url = value;
      if (field == 1) update.anthropic_base_url = value;
      if (field == 2) update.api_key = value;
      if (field == 3) update.max_repeats = static_cast<std::uint32_t>(i + 1);
      co_await apply_runtime_env(state, std::move(update));
      std::shared_ptr<const UpstreamSettings> now = state->upstream->load();
      bool kept = field == 0   ? now->openai_base_url == value
                  : field == 1 ? now->anthropic_base_url == value
                  : field == 2 ? now->api_key == value
                               : state->config->load()->loop_detection.max_repeats == static_cast<std::uint32_t>(i + 1);
      if (!kept) ++lost;
    }
  };
  asio::io_context io;
  for (int field = 0; field < 4; ++field) asio::co_spawn(io, writer(field), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(lost.load(), 0);
  Seen last = run_to_completion(look(state));
  auto final_value = [](int field) { return "http://f" + std::to_string(field) + "-" + std::to_string(kRounds - 1) + ".test"; };
  EXPECT_EQ(last.upstream.openai_base_url, final_value(0));
  EXPECT_EQ(last.upstream.anthropic_base_url, final_value(1));
  EXPECT_EQ(last.upstream.api_key, final_value(2));
  EXPECT_EQ(last.config_max_repeats, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(last.engine_max_repeats, static_cast<std::uint32_t>(kRounds));
}

}  // namespace
}  // namespace tolvark::proxy::testing
