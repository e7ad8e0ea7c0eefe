// The admin endpoints of the real tolvark-proxy program.
#include <signal.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "http_client.h"
#include "proxy_process.h"

namespace tolvark::proxy::testing {
namespace {

using namespace tolvark::testing;

// A proxy started in `dir` (also its HOME) and stopped with Ctrl-C.
class RunningProxy {
 public:
  // The port given is 0, and the port actually in use is read back through http_port(). The
  // constructor does not fail when the "listening" line never shows. It only records that in
  // started_, so each test asserts started() and prints the process's output and error text when
  // start-up went wrong.
  explicit RunningProxy(const TempDir& dir) : process_(dir, {"--port", "0", "--no-connect"}) {
    started_ = process_.wait_for_out("HTTP API server listening");
  }
  // SIGINT is the signal Ctrl-C sends. Waiting for exit keeps the process from outliving the test.
  // Each test declares its TempDir before the RunningProxy, so the proxy is stopped before the
  // directory's own destructor runs.
  ~RunningProxy() {
    process_.signal(SIGINT);
    process_.wait_exit();
  }
  bool started() const { return started_; }
  std::uint16_t port() const { return process_.http_port(); }
  ProxyProcess& process() { return process_; }

 private:
  ProxyProcess process_;
  bool started_ = false;
};

// A body that does not parse is a non-fatal failure that shows the body. It then yields a null
// value instead of stopping the test.
boost::json::value json_of(const RawReply& reply) {
  auto value = json::parse_json(reply.body);
  EXPECT_TRUE(value.ok()) << reply.body;
  return value.ok() ? value.value() : boost::json::value();
}

// Every reading of a fresh proxy is zero or empty. uptime_seconds depends on how long start-up
// took, so it is read from the reply and put back into the expected text. The rest must match byte
// for byte, with keys in alphabetical order.
TEST(AdminProgram, FreshProxyReadings) {
  TempDir dir;
  RunningProxy proxy(dir);
  ASSERT_TRUE(proxy.started()) << proxy.process().out() << proxy.process().err();

  auto health = send_raw(proxy.port(), get_request("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers["content-type"], "application/json");
  auto uptime = json_of(health).at("uptime_seconds").to_number<std::uint64_t>();
  EXPECT_EQ(health.body, fmt::format(R"({{"pipeline":{{"current_loop_state":"None","max_repeats":3,"tool_count":0,)"
                                     R"("total_calls_tracked":0}},"service":"tolvark-proxy","status":"ok",)"
                                     R"("uptime_seconds":{}}})",
                                     uptime));

  EXPECT_EQ(send_raw(proxy.port(), get_request("/admin/stats")).body,
            R"({"config":{"max_repeats":3,"session_count":0},"loop_state":{"tool_counts":{},"total_calls":0},)"
            R"("savings":{"blocked_by_tool":[],"total_calls_blocked":0,"total_compressed_tokens":0,)"
            R"("total_compression_savings_tokens":0,"total_loop_savings_tokens":0,"total_original_tokens":0}})");
  EXPECT_EQ(send_raw(proxy.port(), get_request("/admin/learning")).body,
            R"({"note":"Learning memory uses in-memory HealingMemory with args_hash matching.",)"
            R"("stats":{"by_tool":[],"success_rate":0.0,"total_attempts":0,"total_successes":0}})");
  EXPECT_EQ(send_raw(proxy.port(), get_request("/admin/instincts")).body,
            R"({"note":"Instincts are loaded from config and are in-memory only.","rules":[],"total":0})");

  auto attribution = send_raw(proxy.port(), get_request("/admin/attribution"));
  auto summary_uptime = json_of(attribution).at("uptime_seconds").to_number<std::uint64_t>();
  EXPECT_EQ(attribution.body,
            fmt::format(R"({{"blocked_calls":0,"cache_hits":0,"compression_ratio":0.0,"error_calls":0,)"
                        R"("estimated_cost_processed_usd":0.0,"estimated_cost_saved_usd":0.0,"per_tool":[],)"
                        R"("savings_ratio":0.0,"total_cache_hits":0,"total_cache_saved_tokens":0,"total_calls":0,)"
                        R"("total_compression_savings":0,"total_loop_savings":0,"total_tokens_processed":0,)"
                        R"("total_tokens_saved":0,"uptime_seconds":{},"waste":{{"blocked_call_count":0,)"
                        R"("blocked_saved_tokens":0,"error_call_count":0,"error_waste_tokens":0,)"
                        R"("uncompressible_call_count":0,"uncompressible_waste_tokens":0}}}})",
                        summary_uptime));
}

TEST(AdminProgram, RecentEventsFromTheFileNewestFirst) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".tolvark");
  // 150 lines; ten of the last hundred damaged in different ways.
  std::string lines;
  for (int n = 1; n <= 150; ++n) {
    if (n % 10 == 5 && n > 50) {
      lines += n % 20 == 5 ? "\n" : "{\"n\":" + std::to_string(n) + ",\n";
    } else {
      lines += "{\"n\":" + std::to_string(n) + ",\"verdict\":\"allow\"}\r\n";
    }
  }
  dir.write(".tolvark/events.ndjson", lines);
  RunningProxy proxy(dir);
  ASSERT_TRUE(proxy.started()) << proxy.process().out() << proxy.process().err();

  auto reply = send_raw(proxy.port(), get_request("/admin/events"));
  EXPECT_EQ(reply.status, 200);
  auto body = json_of(reply);
  EXPECT_EQ(body.at("returned").to_number<std::uint64_t>(), 90u);
  // total_events counts only what this process judged, not what the file holds.
  EXPECT_EQ(body.at("total_events").to_number<std::uint64_t>(), 0u) << "nothing judged since start-up";
  EXPECT_EQ(body.at("file_path").as_string(), dir / ".tolvark/events.ndjson");
  const auto& events = body.at("events").as_array();
  ASSERT_EQ(events.size(), 90u);
  EXPECT_EQ(json::to_compact(events.front()), R"({"n":150,"verdict":"allow"})");
  EXPECT_EQ(json::to_compact(events.back()), R"({"n":51,"verdict":"allow"})");
  // The start value is one above the newest line, so the first event, 150, passes the
  // strictly-falling check.
  std::int64_t previous = 151;
  for (const auto& event : events) {
    std::int64_t n = event.at("n").to_number<std::int64_t>();
    EXPECT_LT(n, previous);
    EXPECT_NE(n % 10, 5) << "damaged line " << n << " was returned";
    previous = n;
  }
}

TEST(AdminProgram, RuntimeSettings) {
  TempDir dir;
  RunningProxy proxy(dir);
  ASSERT_TRUE(proxy.started()) << proxy.process().out() << proxy.process().err();
  auto post = [&](const std::string& body) {
    return send_raw(proxy.port(), post_request("/admin/runtime-env", "application/json", body));
  };

  // The expected error texts are the endpoint's exact wording. A negative number for max_repeats
  // is refused with 422.
  auto refused = post(R"({"max_repeats":-1})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body,
            "Failed to deserialize the JSON body into the target type: max_repeats: invalid value: integer `-1`, "
            "expected u32");
  // A number sent as a string is refused the same way.
  EXPECT_EQ(post(R"({"max_repeats":"5"})").status, 422);
  // An array is taken as the update's fields in order, five of them, so a two-element array fails
  // on its length.
  EXPECT_EQ(post("[1,2]").body,
            "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
            "RuntimeEnvUpdate with 5 elements");
  // An empty content type gives 415, even with the otherwise acceptable body {}.
  EXPECT_EQ(send_raw(proxy.port(), post_request("/admin/runtime-env", "", "{}")).status, 415);

  // After the update, both /admin/stats and /health show 5. So a runtime update reaches the
  // engine's own setting as well as the configuration.
  auto applied = post(R"({"max_repeats":5,"api_key":"sk-live-abc"})");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.body, R"({"message":"Configuration updated. Changes apply to new requests.","status":"ok"})");
  auto stats = json_of(send_raw(proxy.port(), get_request("/admin/stats")));
  EXPECT_EQ(json::to_compact(stats.at("config")), R"({"max_repeats":5,"session_count":0})");
  auto health = json_of(send_raw(proxy.port(), get_request("/health")));
  EXPECT_EQ(health.at("pipeline").at("max_repeats").to_number<std::uint64_t>(), 5u);

  // The log line comes from the proxy's output stream, so the test waits for it before reading
  // out().
  ASSERT_TRUE(proxy.process().wait_for_out("Runtime config update applied: "));
  std::string out = proxy.process().out();
  EXPECT_NE(out.find("Runtime config update applied: RuntimeEnvUpdate { max_repeats: Some(5), openai_base_url: None, "
                     "anthropic_base_url: None, api_key: Some(\"[REDACTED]\"), force_sse: None }"),
            std::string::npos)
      << out;
  // The key appears only as "[REDACTED]" in the logged update and nowhere else in the output.
  EXPECT_EQ(out.find("sk-live-abc"), std::string::npos);
  // An update with max_repeats None would be logged from a refused body. The 415 post of {} would
  // log exactly that, so no such line may exist.
  EXPECT_EQ(out.find("Runtime config update applied: RuntimeEnvUpdate { max_repeats: None"), std::string::npos)
      << "refused bodies are not applied";
}

}  // namespace
}  // namespace tolvark::proxy::testing
